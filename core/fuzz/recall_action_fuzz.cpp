// Reads the bytes as a recall action. Whatever is accepted names one of the
// eight kinds and shows as text; a view built from the bytes writes JSON whose
// keys come in their fixed order.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/src/json.h"
#include "core/fuzz/input.h"
#include "core/src/recall/records.h"

namespace {
namespace json = vorn_base::json;
namespace recall = vorn_core::recall;
using vorn_core::fuzz::require;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = json::parse(text);
  if (!value) return 0;
  const auto action = recall::read_action(*value);
  if (action) {
    require(action->kind.index() < 8, "an action is one of eight kinds");
    require(!recall::debug_text(*action).empty(), "an action has a text form");
  }
  recall::RecallView view;
  view.token = static_cast<std::uint32_t>(size);
  view.range = static_cast<recall::RecallRange>(size % 3);
  // Instrument names come from the catalog as whole UTF-8; a cut byte string would not be one.
  for (const char c : text.substr(0, 16))
    view.instrument.push_back(static_cast<char>('a' + static_cast<std::uint8_t>(c) % 26));
  if (size % 2) view.track = size;
  for (std::size_t i = 0; i + 2 < size && i < 48; i += 3) view.marks.push_back({double(data[i]), double(data[i + 1]) / 3, double(data[i + 2])});
  const auto written = json::parse(recall::write_view(view));
  require(written.has_value() && json::is_object(*written), "a view writes a JSON object");
  static constexpr std::string_view keys[] = {"token", "range", "instrument", "count", "seconds", "track", "at", "marks"};
  std::size_t k = 0;
  for (const auto& [key, member] : written->items()) {
    (void)member;
    require(k < 8 && key == keys[k++], "view keys in their order");
  }
  require(k == 8, "a view writes all eight keys");
  return 0;
}
