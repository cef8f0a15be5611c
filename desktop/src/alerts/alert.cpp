/*
 * Turns a page's alert request into a native dialog, or into a trace line when a QA folder is
 * given. Request::read decodes the JSON, checked_with_confirm cleans and bounds the texts, and
 * desktop_alert then either appends the line or builds the dialog and waits for the answer through
 * ask. Both routes take the Checked form, so a trace holds the same texts that a dialog would
 * show.
 */
#include "desktop/src/alerts/alert.h"

#include <array>
#include <cstdio>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "base/src/unicode.h"
#include "core/src/strict/strict.h"
#include "desktop-protocol/src/state/state_change.h"
#include "desktop/src/panels/panels.h"

namespace vorn_desktop::alert {

namespace json = vorn_base::json;
namespace shell = vorn_platform::shell;
namespace strict = vorn_core::strict;
using vorn_base::Result;

// Decoding is strict: a value that is not an object and a stray key are refused before the fields
// are read. The numbers passed to f are positions in `fields`, so the two must be kept in step.
Result<Request> Request::read(const json::Value& value) {
  static constexpr std::array<std::string_view, 4> fields{"message", "detail", "kind", "confirm"};
  static constexpr std::array<std::string_view, 3> kinds{"info", "warning", "error"};
  if (!json::is_object(value)) return std::unexpected(strict::invalid_type(value, "struct Request"));
  if (auto stray = strict::unknown_key(value, fields, false)) return std::unexpected(std::move(*stray));
  strict::Fields f(value, fields, "struct Request");
  Request out;
  out.message = f.required<std::string>(0, strict::string);
  out.detail = f.optional<std::string>(1, strict::string);
  // The position in `kinds` is cast straight to Kind, so the names must stay in the enum's order:
  // "error" is at 2 and becomes Kind::error. When the field is absent the default, warning, stays.
  if (auto k = f.optional<std::size_t>(2, [](const json::Value& v) { return strict::unit_variant(v, kinds); })) {
    out.kind = static_cast<Kind>(*k);
  }
  out.confirm = f.optional<std::string>(3, strict::string);
  // Field failures are collected in f and looked at once here; `out` must not be used before this
  // test.
  if (auto e = f.error()) return std::unexpected(std::move(*e));
  return out;
}

// The limit counts characters, not bytes, and dropped control characters do not use it up: "a",
// tab, "b" with a limit of 2 gives "ab". With a limit of 3, two spaces and "abc" are cut to two
// spaces and "a", then trimmed to "a".
std::string clean(std::string_view text, std::size_t limit) {
  std::string kept;
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size() && count < limit) {
    const std::size_t at = pos;
    auto scalar = vorn_base::unicode::next_scalar(text, pos);
    if (!scalar) {
      // A byte that does not decode becomes one replacement character, and reading resumes just
      // after it, so the loop moves on whatever the input holds.
      pos = at + 1;
      scalar = U'\uFFFD';
    }
    const char32_t c = *scalar;
    if (c != U'\n' && (c < 0x20 || (c >= 0x7F && c <= 0x9F))) continue;
    vorn_base::unicode::append_utf8(kept, c);
    ++count;
  }
  return std::string(vorn_base::unicode::trim(kept));
}

// The confirm word is tested first, so its refusal wins when the message is empty too. An absent
// word is fine and means a plain notice; a word that is blank after cleaning is an error.
Result<Checked> Request::checked_with_confirm() const {
  Checked out;
  if (confirm) {
    std::string word(vorn_base::unicode::trim(panels::clean_title(*confirm, confirm_limit)));
    if (word.empty()) return std::unexpected(std::string("A decision needs its key's word."));
    out.confirm = std::move(word);
  }
  out.message = clean(message, message_limit);
  // Tested after cleaning, so a message made only of control characters is refused as well.
  if (out.message.empty()) return std::unexpected(std::string("An alert needs a message."));
  out.detail = clean(detail.value_or(""), detail_limit);
  out.kind = kind;
  return out;
}

std::string trace_line(std::string_view window, const Checked& alert) {
  json::Value line = json::Value::object();
  line["window"] = window;
  line["message"] = alert.message;
  line["detail"] = alert.detail;
  // Written as null when there is no confirm word, so the trace lines share the same four members.
  line["confirm"] = alert.confirm ? json::Value(*alert.confirm) : json::Value(nullptr);
  return json::dump(line);
}

namespace {

// One whole line per call, appended; a file that cannot be opened or written
// is passed over in silence.
void append_trace(const std::filesystem::path& folder, const std::string& line) {
  const std::filesystem::path file = folder / "alerts.jsonl";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // Text and line feed go out in a single write on an O_APPEND descriptor, which keeps another
  // writer's line from landing between them.
  const std::string whole = line + "\n";
  (void)!::write(fd, whole.data(), whole.size());
  ::close(fd);
}

// Warning is also the answer for a value outside the enum.
shell::Level level(Kind kind) {
  switch (kind) {
    case Kind::info: return shell::Level::info;
    case Kind::error: return shell::Level::error;
    case Kind::warning: break;
  }
  return shell::Level::warning;
}

}  // namespace

shell::MessageDialog dialog(shell::Shell& shell, std::string_view caller, const Checked& checked) {
  shell::MessageDialog out;
  out.title = checked.message;
  out.message = checked.detail;
  out.level = level(checked.kind);
  // The confirm word must stay first, because ask takes button 0 as the yes.
  if (checked.confirm) out.buttons = {*checked.confirm, "Cancel"};
  if (shell.window(caller)) out.parent = std::string(caller);
  return out;
}

namespace {

// The dialog is moved into the blocking call, but the shell is only referenced and must outlive
// the job.
vorn_platform::tasks::Job<Result<bool>> ask(vorn_platform::tasks::Runtime& runtime, shell::Shell& shell,
                                            shell::MessageDialog dialog) {
  // A named wait: g++ 12 destroys a temporary awaitable that owns values twice.
  auto show = runtime.blocking([&shell, dialog = std::move(dialog)] { return shell.message(dialog); });
  auto answer = co_await show;
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return *answer == shell::DialogAnswer(0);
}

}  // namespace

// The folder, caller and request are taken by value because the coroutine may outlive its caller's
// arguments; runtime and shell are references and must last until it ends.
vorn_platform::tasks::Job<Result<bool>> desktop_alert(vorn_platform::tasks::Runtime& runtime, shell::Shell& shell,
                                                      std::optional<std::filesystem::path> qa_folder,
                                                      std::string caller, std::uint32_t version, Request request) {
  if (version != vorn_desktop_protocol::bridge_version) {
    co_return std::unexpected(std::string(vorn_desktop_protocol::unsupported_bridge));
  }
  auto checked = request.checked_with_confirm();
  if (!checked) co_return std::unexpected(std::move(checked).error());
  // Comes after the checks, so a bad request fails in a QA run just as it does with a dialog.
  if (qa_folder) {
    append_trace(*qa_folder, trace_line(caller, *checked));
    co_return false;
  }
  co_return co_await ask(runtime, shell, dialog(shell, caller, *checked));
}

}  // namespace vorn_desktop::alert
