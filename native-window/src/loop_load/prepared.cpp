/*
 * Turns a song document into a Prepared load on the asking thread and translates piano keys and
 * receipts between the host's records and this module's own. Prepared::read unwraps the view's
 * instrument set and hands over to read_prepared, which checks tempo, then size, then content, and
 * only then asks the host which samples are needed. The first failing check ends the read with its
 * error text.
 */
#include <cmath>
#include <string>
#include <utility>

#include "core/src/loop_format/sanitize.h"
#include "native-window/src/loop_load/prepared.h"
#include "native-window/src/view/convert/choice.h"
#include "native-window/src/view/held_instruments.h"

namespace vorn_native_window::loop_load {

namespace {
constexpr std::size_t tracks = 6;
}

vorn_base::Result<Prepared> Prepared::read(const vorn_base::json::Value& value, const view::Choice& choice,
                                           std::uint32_t sample_rate, const view::InstrumentSet& instruments,
                                           double tempo, bool suite_adopted) {
  return read_prepared(value, choice, sample_rate, view::held(instruments), tempo, suite_adopted);
}

std::vector<vorn_dsp::piano::Key> host_keys(std::span<const PianoKey> keys) {
  std::vector<vorn_dsp::piano::Key> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back({k.root, k.layer});
  return out;
}

std::vector<PianoKey> own_keys(std::span<const vorn_dsp::piano::Key> keys) {
  std::vector<PianoKey> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back({k.root, k.layer});
  return out;
}

LoopLoadReceipt own(vorn_native_audio::control::loop_host::LoopLoadReceipt receipt) {
  return {.revision = receipt.revision,
          .settings_revision = receipt.settings_revision,
          .tempo = receipt.tempo,
          .notice = std::move(receipt.notice)};
}

vorn_base::Result<Prepared> read_prepared(const vorn_base::json::Value& value, const view::Choice& choice,
                                          std::uint32_t sample_rate,
                                          const vorn_native_audio::control::custom_host::Instruments& instruments,
                                          double tempo, bool suite_adopted) {
  // NaN compares false with both limits, so the range tests alone would let it through. 40 and 220
  // themselves are accepted.
  if (!std::isfinite(tempo) || tempo < lowest_tempo || tempo > highest_tempo) {
    return std::unexpected(std::string(invalid_tempo));
  }
  std::string compact;
  try {
    // The limit applies to the document written out again by dump, not to the text it was read
    // from, so spacing in a source file does not count. Exactly 16,777,216 bytes still passes.
    compact = value.dump();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (compact.size() > largest_document) return std::unexpected(std::string(too_large));
  auto loop = vorn_core::loop_format::sanitize_audio(value, tracks);
  if (!loop) return std::unexpected(std::string(invalid_document));
  Prepared out;
  // The document moves into `out` before the key lookup, which reads it from there; `loop` is
  // moved-from after this.
  out.document.emplace(std::move(*loop));
  auto keys =
      vorn_native_audio::control::loop_host::load_sample_keys(*out.document, view::host_of(choice), sample_rate, instruments,
                                                               suite_adopted);
  if (!keys) return std::unexpected(std::move(keys).error());
  out.keys = own_keys(*keys);
  out.tempo = tempo;
  return out;
}

}  // namespace vorn_native_window::loop_load
