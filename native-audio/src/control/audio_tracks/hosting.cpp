// The audio tracks as the host offers them: attached once to a host with a
// looper, kept in step with the looper's publication, answering the
// looper's audio effects and the session's audio-track commands.
#include <algorithm>
#include <cmath>
#include <utility>

#include "native-audio/src/control/host.h"
#include "native-audio/src/control/loop_host/effects.h"

namespace vorn_native_audio::control {

namespace lp = vorn_core::looper;
namespace at = audio_tracks;
using at::take_id;

namespace {

Result<> unavailable() { return std::unexpected(std::string(at::text::not_available_here)); }

}  // namespace

// Needs a looper and works once: a second call is refused while the first tracks exist.
Result<> Host::attach_audio_tracks(render::TrackPort port,
                                   std::shared_ptr<vorn_platform::audio_input::Backend> inputs) {
  if (!loop_ || audio_tracks_) return std::unexpected(std::string(at::text::one_interactive_host));
  const std::uint32_t rate = sample_rate_;
  auto shared = port_.shared();
  // Read on each call rather than copied once, so a latency that changes after attaching is picked
  // up when instants are computed.
  auto latency = [shared] { return shared->monitor_latency.load(std::memory_order_relaxed); };
  VORN_TRY(made, at::AudioTracks::create({std::move(port), rate, std::move(inputs), latency, {}, {}}));
  audio_tracks_ = std::move(made);
  // The looper may already hold audio tracks, so they are followed at once instead of at its next
  // change.
  return sync_audio_tracks();
}

// The pointer is borrowed; the host keeps ownership.
Result<at::AudioTracks*> Host::audio_tracks() {
  if (!audio_tracks_) return std::unexpected(std::string(at::text::not_available_here));
  return audio_tracks_.get();
}

// Without a looper, a publication or audio tracks there is nothing to follow, and that counts as
// success so callers need not check first.
Result<> Host::sync_audio_tracks() {
  if (!loop_ || !loop_->publication || !audio_tracks_) return {};
  const std::vector<std::size_t> fresh = audio_tracks_->follow_loop(*loop_->publication, loop_->document.get());
  // Tracks reported as fresh must be activated in the mixer before they can be used there. The
  // first send that fails ends the loop and becomes the result.
  for (std::size_t track : fresh) {
    if (auto sent = send_mixer(vorn_audio_render::mixing::ActivateTrack{vorn_base::TrackIndex{track}}); !sent) return sent;
  }
  return {};
}

// The kind belongs to the looper, so the change goes through its command path and not straight to
// the audio tracks. The result is true only if the looper answers with a set flag; another kind of
// answer counts as false.
Result<bool> Host::set_track_kind(vorn_base::TrackIndex track, vorn_core::loop_format::TrackKind kind) {
  if (!audio_tracks_) return std::unexpected(std::string(at::text::not_available_here));
  VORN_TRY(ran, loop_command(lp::Command::SetKind{static_cast<double>(track.value), kind}));
  const auto* flag = std::get_if<lp::Response::Flag>(&ran.response.kind);
  return flag != nullptr && flag->value;
}

Result<> Host::set_audio_input(vorn_base::TrackIndex track, std::optional<at::Source> source, std::optional<bool> monitor) {
  if (!audio_tracks_) return unavailable();
  return audio_tracks_->set_audio_input(track.value, std::move(source), monitor);
}

Result<> Host::set_audio_input_pair(vorn_base::TrackIndex track, std::uint32_t channel) {
  if (!audio_tracks_) return unavailable();
  return audio_tracks_->set_input_pair(track.value, channel);
}

Result<> Host::set_audio_gain(vorn_base::TrackIndex track, double db) {
  if (!audio_tracks_) return unavailable();
  return audio_tracks_->set_gain(track.value, db);
}

// A missing track is passed on as missing, not as track 0.
Result<> Host::clear_audio_clip(std::optional<vorn_base::TrackIndex> track) {
  if (!audio_tracks_) return unavailable();
  return audio_tracks_->clear_clip(track ? std::optional<std::size_t>(track->value) : std::nullopt);
}

Result<> Host::set_audio_offset(double ms) {
  if (!audio_tracks_) return unavailable();
  return audio_tracks_->set_offset(ms);
}

Result<> Host::select_audio_input(std::optional<std::string> id) {
  if (!audio_tracks_) return unavailable();
  return audio_tracks_->select_device(std::move(id));
}

Result<> Host::refresh_audio_inputs() {
  if (!audio_tracks_) return unavailable();
  audio_tracks_->refresh_devices();
  return {};
}

Result<> Host::arm_audio(bool on) {
  if (!audio_tracks_) return unavailable();
  return audio_tracks_->arm(on);
}

Result<> Host::set_audio_directory(std::filesystem::path folder) {
  if (!audio_tracks_) return unavailable();
  return audio_tracks_->set_directory(std::move(folder));
}

Result<> Host::set_audio_clip_budget(std::uint64_t bytes) {
  if (!audio_tracks_) return unavailable();
  audio_tracks_->set_clip_budget(bytes);
  return {};
}

Result<> Host::load_only_playing_takes() {
  if (!audio_tracks_) return unavailable();
  audio_tracks_->load_only_playing();
  return {};
}

std::optional<at::Peaks> Host::audio_peaks(const std::string& id) const {
  if (!audio_tracks_) return std::nullopt;
  // The page may name a take as the loop's layers do, by its bare number.
  return audio_tracks_->peaks(take_id(id));
}

std::optional<at::AudioTracksSnapshot> Host::audio_tracks_snapshot() const {
  if (!audio_tracks_) return std::nullopt;
  return audio_tracks_->snapshot();
}

// Goes through audio_tracks() so the caller gets the same error text as the other commands.
Result<> Host::set_recording_song_source(std::function<std::optional<std::string>()> source) {
  auto tracks = audio_tracks();
  if (!tracks) return std::unexpected(std::move(tracks.error()));
  (*tracks)->set_song_source(std::move(source));
  return {};
}

// Puts recovered takes back into the loop and returns true only if the looper accepted the new
// document. The looper is handed a changed copy, so a refused load leaves its own document alone.
Result<bool> Host::place_recovered_takes_after_restore(bool restored) {
  if (!audio_tracks_) return false;
  at::AudioTracks& a = *audio_tracks_;
  const std::vector<at::RecoveredTake> pending = a.pending_recovered();
  if (pending.empty()) return false;
  // With no restored loop to place them in, the takes are settled without a track, so they do not
  // stay pending.
  if (!loop_ || !loop_->snapshot || !restored) {
    for (const at::RecoveredTake& r : pending) a.settle_recovered(r.id, std::nullopt);
    return false;
  }
  const lp::Phase phase = loop_->snapshot->publication.phase;
  // In other phases a load would break into what the looper is doing. The takes are left pending,
  // so a later call can try again.
  if (phase != lp::Phase::Empty && phase != lp::Phase::Paused && phase != lp::Phase::Playing) return false;
  // Four beats serve as the bar when the click gives no usable number. A reply of 3.0 makes the
  // bar 3; 0.5 is ignored.
  double bar = 4.0;
  if (auto meter = run_click(vorn_core::click_controller::command::Meter{})) {
    if (const auto* n = std::get_if<vorn_core::click_controller::reply::Number>(&*meter); n && n->value >= 1.0) {
      bar = std::round(n->value);
    }
  }
  std::optional<lp::Document> document = loop_->snapshot->document ? *loop_->snapshot->document : std::nullopt;
  at::AudioTracks::Placement placement = a.place_recovered(pending, std::move(document), bar);
  // This return also guards the dereference of placement.document below.
  if (placement.placed.empty()) return false;
  VORN_TRY(ran, loop_command(lp::Command::Load{std::move(*placement.document), std::string()}));
  const auto* flag = std::get_if<lp::Response::Flag>(&ran.response.kind);
  const bool taken = flag != nullptr && flag->value;
  // Settled only after the looper has answered, because the track is recorded only if the load was
  // taken; otherwise each take is settled without one.
  for (const auto& [id, track] : placement.placed)
    a.settle_recovered(id, taken ? std::optional<std::size_t>(track) : std::nullopt);
  return taken;
}

// A recording that cannot start is not an error here: record() shows its own message and returns
// 0, which is passed on as the number. Only missing audio tracks give an error.
Result<lp::Reply> Host::loop_record_audio(vorn_base::TrackIndex track, double beat, double when) {
  const double position =
      loop_host::record_position(loop_ ? loop_->publication : std::optional<lp::Publication>{}, beat);
  const double tempo = loop_ ? loop_->tempo : 0.0;
  if (!audio_tracks_) return std::unexpected(std::string("Audio input is not available here."));
  // Clamped before narrowing, so a huge value cannot wrap to a valid track. It lands on
  // at::tracks, one past the last index, which record() rejects.
  const std::size_t index = static_cast<std::size_t>(std::min<std::uint64_t>(track.value, at::tracks));
  const double take = audio_tracks_->record(index, when);
  // Only a started take has a number of 1 or more, so a failed one leaves no start position
  // behind.
  if (take >= 1.0) audio_tracks_->note_start(index, take, position, tempo);
  return lp::Reply::Number{take};
}

// The looper may ask for this on a host without audio tracks; that is a quiet success, as it is
// for playing and cutting clips.
Result<> Host::loop_stop_audio(double when) {
  if (!audio_tracks_) return {};
  return audio_tracks_->stop(when);
}

// The id may be the bare number used in the loop's layers, so take_id() converts it first. The
// track is clamped as in loop_record_audio().
Result<> Host::loop_play_clip(const std::string& id, vorn_base::TrackIndex track, double when, double offset, double until) {
  if (!audio_tracks_) return {};
  const std::size_t index = static_cast<std::size_t>(std::min<std::uint64_t>(track.value, at::tracks));
  return audio_tracks_->clip(index, take_id(id), when, offset, until);
}

void Host::loop_cut_clips(double from) {
  if (audio_tracks_) audio_tracks_->cancel(from);
}

void Host::loop_ran() {
  if (audio_tracks_) audio_tracks_->flush();
}

// Only Record commands can be held back. Without a publication or audio tracks there is nothing to
// judge by, so the command passes.
bool Host::audio_record_allowed(const lp::Command& command) {
  if (!std::holds_alternative<lp::Command::Record>(command.kind)) return true;
  if (!loop_ || !loop_->publication || !audio_tracks_) return true;
  return audio_tracks_->allows_record(*loop_->publication);
}

// The take stays empty if the looper is gone, disposed, fails the query or names none.
// follow_take() is still called then, so the tracks learn that no take is current.
Result<> Host::follow_audio_take() {
  if (!audio_tracks_) return {};
  std::optional<std::string> current;
  if (loop_ && !loop_->disposed) {
    auto asked = run_loop(lp::Command::Query{lp::Query{lp::Query::Kind::AudioTake, 0}});
    if (asked) {
      if (const auto* take = std::get_if<lp::Response::Take>(&asked->kind); take != nullptr && take->id) {
        current = take_id(*take->id);
      }
    }
  }
  return audio_tracks_->follow_take(current, now());
}

}  // namespace vorn_native_audio::control
