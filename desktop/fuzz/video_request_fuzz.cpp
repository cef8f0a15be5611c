// Reads the bytes as the video output's request: no input crashes, a refusal
// always says why, and accepted switches write back as the three keys in
// their order and read again as themselves.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "base/src/json.h"
#include "core/fuzz/input.h"
#include "desktop/src/video_out/video_out.h"

namespace {

void round_trip(const vorn_desktop::video_out::Options& options) {
  using vorn_core::fuzz::require;
  const auto written = vorn_desktop::video_out::to_json(options);
  require(written.size() == 3, "the switches write three keys");
  const auto again = vorn_desktop::video_out::read_options(written);
  require(again.has_value() && *again == options, "written switches read back as themselves");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vorn_core::fuzz::require;
  namespace video_out = vorn_desktop::video_out;
  const auto value = vorn_base::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  const auto request = video_out::read_request(*value);
  if (!request) {
    require(!request.error().empty(), "a refusal says why");
  } else if (const auto* start = std::get_if<video_out::request::Start>(&*request)) {
    round_trip(start->options);
  } else if (const auto* change = std::get_if<video_out::request::Change>(&*request)) {
    round_trip(change->options);
  }
  if (const auto options = video_out::read_options(*value)) {
    round_trip(*options);
  } else {
    require(!options.error().empty(), "a refusal says why");
  }
  return 0;
}
