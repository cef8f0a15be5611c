/*
 * Carries out the audio track commands and passes over every other command without a word.
 * `audio_control` first filters by type, then asks the host for its audio tracks and gives up
 * quietly if there are none. `run` maps the command to calls on the tracks, or on the host for a
 * track's kind, and an error it returns ends up in the tracks' own `refuse`.
 */
#include <type_traits>

#include "native-audio/src/audio_input/writer.h"
#include "native-window/src/session/refuse.h"

namespace vorn_native_window::session {

namespace {

using vorn_base::Result;
namespace audio_tracks = vorn_native_audio::control::audio_tracks;
namespace writer = vorn_native_audio::audio_input::writer;

namespace {

// The view's source as the capture writer takes it.
std::optional<writer::Source> writer_source(const std::optional<view::input::Source>& source) {
  // No source stays no source; only Mono carries a channel across.
  if (!source) return std::nullopt;
  if (std::holds_alternative<view::input::Stereo>(*source)) return writer::Stereo{};
  return writer::Mono{std::get<view::input::Mono>(*source).channel};
}

}  // namespace

Result<> run(audio_tracks::TracksView host, audio_tracks::AudioTracks& tracks, Command& command) {
  return std::visit(
      [&](auto& cmd) -> Result<> {
        using C = std::decay_t<decltype(cmd)>;
        namespace k = command;
        if constexpr (std::is_same_v<C, k::TrackKind>) {
          return vorn_base::without_value(host.set_track_kind(cmd.track, cmd.kind));
        } else if constexpr (std::is_same_v<C, k::AudioInput>) {
          // The steps run in the order pair, source, gain. The first error stops the rest and
          // nothing here undoes the earlier steps, so a refused gain leaves the new source set.
          if (cmd.first_channel) {
            if (auto paired = tracks.set_input_pair(cmd.track, *cmd.first_channel); !paired) return paired;
          }
          if (auto set = tracks.set_audio_input(cmd.track, writer_source(cmd.source), cmd.monitor); !set) return set;
          if (cmd.gain_db) return tracks.set_gain(cmd.track, *cmd.gain_db);
          return {};
        } else if constexpr (std::is_same_v<C, k::AudioClearClip>) {
          return tracks.clear_clip(cmd.track);
        } else if constexpr (std::is_same_v<C, k::AudioArm>) {
          return tracks.arm(cmd.armed);
        } else if constexpr (std::is_same_v<C, k::AudioDevice>) {
          return tracks.select_device(cmd.device);
        } else if constexpr (std::is_same_v<C, k::AudioRefresh>) {
          // Gives no result to pass on, so the command counts as done.
          tracks.refresh_devices();
          return {};
        } else if constexpr (std::is_same_v<C, k::AudioOffset>) {
          return tracks.set_offset(cmd.offset);
        } else {
          // Needed because std::visit compiles this lambda for every command type; the types that
          // `audio_command` admits do not get here.
          return {};
        }
      },
      command);
}

// Must name the same types as the branches of `run`: one left out here is dropped before it
// reaches its branch.
bool audio_command(const Command& command) {
  return std::holds_alternative<command::TrackKind>(command) || std::holds_alternative<command::AudioInput>(command) ||
         std::holds_alternative<command::AudioClearClip>(command) ||
         std::holds_alternative<command::AudioArm>(command) || std::holds_alternative<command::AudioDevice>(command) ||
         std::holds_alternative<command::AudioRefresh>(command) || std::holds_alternative<command::AudioOffset>(command);
}

}  // namespace

void audio_control(vorn_native_audio::control::audio_tracks::TracksView host, Command command) {
  if (!audio_command(command)) return;
  auto tracks = host.audio_tracks();
  if (!tracks) return;
  if (auto done = run(host, **tracks, command); !done) (*tracks)->refuse(std::move(done).error());
}

}  // namespace vorn_native_window::session
