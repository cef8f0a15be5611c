// Reads the bytes as a JSON text and completes a region clip from it. A clip
// that comes out is valid, its placement limits hold, and it writes and
// reads back (and completes again) to an equal clip.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/src/json.h"
#include "core/fuzz/input.h"
#include "core/src/looper/region_clip/clip.h"

namespace {

namespace json = vorn_base::json;
namespace rc = vorn_core::looper::region_clip;
using vorn_core::fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t tracks = data[0] % 8;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto value = json::parse(text);
  if (!value) return 0;
  (void)rc::read(*value);
  const auto clip = rc::complete_from_value(*value, tracks);
  if (!clip) return 0;
  require(rc::valid(*clip, tracks), "a completed clip is not valid");
  if (const auto limits = rc::placement_limits(*clip)) {
    require(limits->first >= 0 && limits->first <= limits->second && limits->second <= 4096, "placement limits out of range");
  }
  const json::Value written = rc::to_value(*clip);
  const auto back = rc::read(written);
  require(back.has_value() && *back == *clip, "a written clip does not read back equal");
  const auto again = json::parse(json::dump(written));
  require(again.has_value(), "a written clip is no JSON text");
  const auto completed = rc::complete_from_value(*again, tracks);
  require(completed.has_value() && *completed == *clip, "a written clip does not complete again");
  return 0;
}
