/*
 * Answers each start request, voice command and render command with the status byte that to_status
 * makes from Error::InvalidParameter. These methods read none of their arguments and change no
 * engine state, so a caller gets a refusal and no voice. strike_percussion_at has no status to
 * return and does nothing. Only bus_burst looks at the engine: it reads bursts_ and lends out what
 * it finds there.
 */
#include "dsp/src/engine.h"

namespace vorn_dsp {

std::uint8_t InstrumentEngine::start_tine(std::uint32_t, const VoiceParams&, const rhodes::TineProfile&,
                                          std::uint64_t, std::uint64_t) noexcept {
  return to_status(Error::InvalidParameter);
}
std::uint8_t InstrumentEngine::start_profile(std::uint32_t, const VoiceParams&, const instrument::InstrumentProfile&,
                                             std::uint64_t, std::uint64_t) noexcept {
  return to_status(Error::InvalidParameter);
}
std::uint8_t InstrumentEngine::start_sampled(std::uint32_t, const VoiceParams&, const piano::SampledProfile&, bool,
                                             std::uint64_t, std::uint64_t) noexcept {
  return to_status(Error::InvalidParameter);
}
std::uint8_t InstrumentEngine::start_strings(std::uint32_t, const VoiceParams&, const instrument::InstrumentProfile&,
                                             const ice::StringProfile&, std::uint64_t, std::uint64_t) noexcept {
  return to_status(Error::InvalidParameter);
}
std::uint8_t InstrumentEngine::start_resonator(std::uint32_t, const VoiceParams&,
                                               const resonator_voice::ResonatorProfile&, const resonator_piano::Tables&,
                                               std::uint64_t, std::uint64_t) noexcept {
  return to_status(Error::InvalidParameter);
}
std::uint8_t InstrumentEngine::start_percussion(std::uint32_t, const VoiceParams&,
                                                const percussion_voice::PercussionProfile&, std::uint64_t,
                                                std::uint64_t) noexcept {
  return to_status(Error::InvalidParameter);
}
std::uint8_t InstrumentEngine::start_organ_profile(std::uint32_t, const VoiceParams&,
                                                   const instrument::InstrumentProfile&, bool, std::uint32_t,
                                                   std::uint64_t, std::uint64_t) noexcept {
  return to_status(Error::InvalidParameter);
}
void InstrumentEngine::strike_percussion_at(std::uint64_t) noexcept {}
std::uint8_t InstrumentEngine::command(const VoiceCommand&) noexcept { return to_status(Error::InvalidParameter); }
std::uint8_t InstrumentEngine::render_command(std::uint32_t, const RenderCommand&) noexcept {
  return to_status(Error::InvalidParameter);
}
// Null means that the bus holds no burst. Otherwise the pointer is borrowed from the engine, so it
// must not be used once that entry is reset or replaced. The index is not checked here: bus must
// be below the size of bursts_.
const blocks::PreparedBurst* InstrumentEngine::bus_burst(std::size_t bus) const noexcept {
  return bursts_[bus] ? &*bursts_[bus] : nullptr;
}

}  // namespace vorn_dsp
