/*
 * Reads single elements of list settings into the records of the signal chain, turning shape and
 * mode words into small indices. The band readers use map rather than object, so members other
 * than the ones they look up pass without an error here.
 */
#include "instrument/src/json_bands.h"

#include "instrument/src/compile/param.h"

namespace vorn_instrument::json {

Result<vorn_dsp::chain::EqBand> eq_band(Node element) {
  auto band = element.map();
  if (!band) return std::unexpected(std::move(band.error()));
  auto shape_member = band->req("shape");
  if (!shape_member) return std::unexpected(std::move(shape_member.error()));
  static constexpr std::string_view shapes[] = {"highpass", "lowpass", "low_shelf", "high_shelf", "peak", "bandpass"};
  auto shape = shape_member->node().choice(shapes);
  if (!shape) return std::unexpected(std::move(shape.error()));
  // The stored shape is the word's place in shapes, so the order of that table is part of the
  // result: peak gives 4. The search needs no bound because choice has already matched one of
  // these words.
  std::uint8_t index = 0;
  while (shapes[index] != *shape) ++index;
  vorn_dsp::chain::EqBand out;
  out.shape = index;
  out.slope = 12;
  if (const auto slope = band->get("slope")) {
    // Places 0 and 1 are highpass and lowpass, so this test depends on the order of shapes.
    if (index > 1) {
      return std::unexpected(slope->node().error(ErrorKind::UnknownField, "only high-pass and low-pass bands have a slope"));
    }
    auto value = slope->node().integer(12, 24);
    if (!value) return std::unexpected(std::move(value.error()));
    // The range test lets through everything from 12 to 24, so 18 gets this far and is refused
    // here.
    if (*value != 12 && *value != 24) {
      return std::unexpected(slope->node().error(ErrorKind::Range, "slope is 12 or 24 (dB per octave)"));
    }
    out.slope = static_cast<std::uint8_t>(*value);
  }
  return out;
}

Result<vorn_dsp::chain::DynamicBand> dynamic_band(Node element) {
  auto band = element.map();
  if (!band) return std::unexpected(std::move(band.error()));
  auto shape_member = band->req("shape");
  if (!shape_member) return std::unexpected(std::move(shape_member.error()));
  static constexpr std::string_view shapes[] = {"peak", "low_shelf", "high_shelf"};
  auto shape = shape_member->node().choice(shapes);
  if (!shape) return std::unexpected(std::move(shape.error()));
  // The search counts up from the shape of a default-built band, so it relies on that default
  // being 0.
  vorn_dsp::chain::DynamicBand out;
  while (shapes[out.shape] != *shape) ++out.shape;
  // Without a mode member the band keeps the mode it was built with.
  if (const auto mode = band->get("mode")) {
    auto word = mode->node().choice({"compress", "expand"});
    if (!word) return std::unexpected(std::move(word.error()));
    out.mode = *word == "expand" ? 1 : 0;
  }
  return out;
}

Result<float> impulse_sample(Node element) {
  auto value = compile::number_in(element, -16.0, 16.0);
  if (!value) return std::unexpected(std::move(value.error()));
  return static_cast<float>(*value);
}

}  // namespace vorn_instrument::json
