// Any bytes as a panel request, an alert request and dropped paths: decoding,
// cleaning and the page call never crash; the cleaned texts are UTF-8 within
// their limits, and the page call's record is JSON with at most 32 names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/src/json.h"
#include "base/src/unicode.h"
#include "desktop/src/alerts/alert.h"
#include "desktop/src/drop/drop.h"
#include "desktop/src/panels/panels.h"

namespace {

namespace unicode = vorn_base::unicode;

// Aborts by itself rather than through assert, so the checks still run when NDEBUG is defined.
void check(bool holds) {
  if (!holds) std::abort();
}

// The limit counts Unicode scalars, not bytes. The byte loop can look for control characters
// without decoding, since every byte of a multi-byte UTF-8 sequence is 0x80 or above; the unsigned
// cast keeps those from comparing as negative.
void check_text(std::string_view text, std::size_t limit, bool line_feeds) {
  check(unicode::is_valid_utf8(text));
  check(unicode::scalar_count(text) <= limit);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    check(byte >= 0x20 || (line_feeds && byte == '\n'));
  }
}

void titles(std::string_view text) {
  const std::string panel = vorn_desktop::panels::title(text);
  const std::string dialog = vorn_desktop::panels::dialog_title(text);
  // The panel title may run to 55 scalars, and only the dialog title has to be non-empty.
  check_text(panel, 48 + 7, false);
  check_text(dialog, 48, false);
  check(!dialog.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  titles(bytes);
  // 24 and 400 are also the limits that a checked alert's confirm and message are held to below.
  for (const std::size_t limit : {std::size_t{1}, std::size_t{24}, std::size_t{400}}) {
    check_text(vorn_desktop::alert::clean(bytes, limit), limit, true);
  }
  if (auto value = vorn_base::json::parse(bytes)) {
    if (auto panel = vorn_desktop::panels::read_request(*value)) {
      if (const auto* open = std::get_if<vorn_desktop::panels::request::Open>(&*panel)) {
        titles(open->title);
        (void)vorn_desktop::panels::label(open->panel);
        if (open->bounds) (void)open->bounds->valid();
      }
    }
    // The same value is tried as an alert whether or not it was read as a panel request.
    if (auto alert = vorn_desktop::alert::Request::read(*value)) {
      if (auto checked = alert->checked_with_confirm()) {
        check(!checked->message.empty());
        check_text(checked->message, 400, true);
        check_text(checked->detail, 1000, true);
        if (checked->confirm) check_text(*checked->confirm, 24, false);
      }
    }
  }
  // The bytes as paths, split at line feeds.
  vorn_desktop::drop::Paths paths;
  std::size_t from = 0;
  // The bound is inclusive, so empty input still gives one empty path, and "a\n" gives "a" and
  // then "".
  while (from <= bytes.size()) {
    const std::size_t to = std::min(bytes.find('\n', from), bytes.size());
    paths.emplace_back(std::string(bytes.substr(from, to - from)));
    from = to + 1;
  }
  const std::string call = vorn_desktop::drop::page_call("drop", vorn_desktop::drop::Position{1, 2}, paths,
                                                         paths.size(), std::uint8_t{3});
  const std::string head = "window.VornDesktop&&window.VornDesktop.fileDrag&&window.VornDesktop.fileDrag(";
  check(call.starts_with(head) && call.ends_with(");"));
  // The head ends in "(", so it cannot overlap the closing ");" and the length here never wraps
  // below zero.
  const auto record = vorn_base::json::parse(std::string_view(call).substr(head.size(), call.size() - head.size() - 2));
  check(record.has_value());
  // Empty and repeated paths count too: 40 paths give 32 names, 3 give 3.
  check((*record)["names"].size() == std::min<std::size_t>(paths.size(), 32));
  return 0;
}
