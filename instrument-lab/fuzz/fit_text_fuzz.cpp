// Feeds arbitrary bytes to the fit's text helpers and its probe preparation.
// An id comes out valid, words and shortened text come out as valid UTF-8
// within their limits, and a probe text is either refused with a sentence
// or staged into JSON whose trim keeps its balance at or under 24 dB.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/src/unicode.h"
#include "instrument-lab/src/capture/fit/mod.h"
#include "instrument/src/set/ids.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

namespace fit = vorn_instrument_lab::capture::fit;
namespace json = vorn_base::json;
namespace unicode = vorn_base::unicode;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string id = fit::id_part(text);
  check(vorn_instrument::set::valid_id(id) && id.size() <= 64);

  if (unicode::is_valid_utf8(text)) {
    const std::string cut = fit::short_text(text);
    check(unicode::is_valid_utf8(cut) && unicode::scalar_count(cut) <= 280);
    if (unicode::scalar_count(text) <= 280) check(cut == text);
  }
  std::vector<std::string> list;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    list.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  const auto words = fit::words(list, "room");
  check(!words.empty() && words.size() <= 8);
  for (const auto& w : words) check(unicode::is_valid_utf8(w) && !w.empty() && w.size() <= 24);

  double needed = 0;
  if (size >= sizeof needed) std::memcpy(&needed, data, sizeof needed);
  const auto dry = fit::probe_without_room(text);
  if (!dry) return 0;
  const auto staged = fit::probe_with_gain(*dry, needed);
  if (!staged) {
    check(staged.error() == "the probe has no bus" || staged.error() == "the probe's bus has no trim");
    return 0;
  }
  const auto back = json::parse(*staged);
  check(back.has_value());
  const json::Value* bus = json::find_array(*back, "bus");
  check(bus != nullptr);
  for (const auto& block : *bus) {
    const auto type = json::find_str(block, "type");
    if (!type || *type != "trim") continue;
    const auto balance = json::find_f64(block, "balance_db");
    check(balance && *balance <= 24 && *balance >= -24);
    break;
  }
  return 0;
}
