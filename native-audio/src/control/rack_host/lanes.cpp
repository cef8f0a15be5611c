// Volume automation and mute gains reach the mixer, each only when it
// changed: the host keeps copies of what it sent and compares first, so a
// steady tick sends nothing.
#include <charconv>
#include <memory>
#include <string>
#include <string_view>

#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

namespace lf = vorn_core::loop_format;
namespace mixing = vorn_audio_render::mixing;

namespace {

// "drums" 6, "master" 7, "track" and 0 to 5 (a leading plus allowed) that lane.
std::optional<std::size_t> lane_of(std::string_view key) {
  if (key == "drums") return rack_host::drums_place;
  if (key == "master") return rack_host::master_place;
  if (!key.starts_with("track")) return std::nullopt;
  std::string_view number = key.substr(5);
  // std::from_chars accepts no plus sign, so one is removed by hand: "track+3" gives 3.
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The whole rest must be digits and below six. "track3x" and "track6" give none, the latter
  // because 6 is the drums' lane.
  if (error != std::errc{} || end != number.data() + number.size() || value >= rack_host::track_places)
    return std::nullopt;
  return static_cast<std::size_t>(value);
}

}  // namespace

Result<> Host::sync_volume_lanes() {
  const lf::SongRacks* racks = song_racks();
  std::optional<vorn_core::looper::VolumeClock> clock;
  if (racks != nullptr && !stopped() && !racks->volume.empty()) {
    clock = loop_->looper.volume_clock(sample_rate_, racks_.clock_restart, loop_->tempo);
    // The restart request stays set until a clock that really advances was obtained.
    if (clock && clock->per_frame > 0) racks_.clock_restart = false;
  }
  auto& commands = port_.commands();
  if (!clock) {
    // The record is dropped only once the removal was accepted; until then each call tries again.
    if (racks_.program && commands.volume_program(nullptr)) {
      racks_.program.reset();
      racks_.program_points.clear();
    }
  } else if (!(racks_.program == clock && racks_.program_points == racks->volume)) {
    auto program = std::make_unique<vorn_dsp::mixer::VolumeProgram>();
    for (const auto& [key, points] : racks->volume) {
      const auto lane = lane_of(key);
      // A key that names no lane, such as "track7", is left out without failing the other lanes.
      if (!lane) continue;
      auto& out = program->lanes[*lane];
      out.clear();
      out.reserve(points.size());
      for (const auto& [beat, gain] : points) out.push_back({beat, gain});
    }
    program->origin = clock->frame0;
    program->scale = clock->per_frame;
    program->start = clock->base;
    program->loop_length = clock->span;
    // The fade lasts 0.008 seconds, converted from frames to the clock's own unit: at 48000 frames
    // a second it is 384 frames times `per_frame`.
    program->fade = static_cast<double>(sample_rate_) * clock->per_frame * 0.008;
    // The copies are updated only when the program was accepted. Otherwise the comparison above
    // still differs and the next call builds it again.
    if (commands.volume_program(std::move(program))) {
      racks_.program = clock;
      racks_.program_points = racks->volume;
    }
  }

  // Gains start at 1 and a muted lane gets 0. Without a song they all stay 1, which lifts mutes
  // left from an earlier one.
  std::array<float, vorn_dsp::mixer::lane_count> gains{1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  if (has_song() && !stopped()) {
    const vorn_core::looper::MixerMutes mutes = loop_->looper.mixer_mutes();
    for (std::size_t i = 0; i < mutes.size(); ++i)
      if (mutes[i]) gains[i] = 0.0f;
  }
  if (gains != racks_.lanes) {
    // A full ring sends them again on the next call.
    if (send_mixer(mixing::VolumeLanes{gains})) racks_.lanes = gains;
  }
  return {};
}

}  // namespace vorn_native_audio::control
