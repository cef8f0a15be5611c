// The audio tracks as the host offers them: attached once to a host with a
// looper, kept in step with the looper's publication, answering the
// looper's audio effects and the session's audio-track commands.
#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "native-audio/src/control/host.h"
#include "native-audio/src/control/loop_host/effects.h"

namespace vorn_native_audio::control {

namespace lp = vorn_core::looper;
namespace at = audio_tracks;

namespace {

Result<> unavailable() { return std::unexpected(std::string(at::text::not_available_here)); }

bool capturing(lp::Phase p) noexcept {
  return p == lp::Phase::CountIn || p == lp::Phase::Waiting || p == lp::Phase::Recording ||
         p == lp::Phase::Overdubbing;
}

// The looper names a take by its bare number while its files carry the
// take id; a recovered take is already placed under its id.
std::string take_id(const std::string& looper_id) {
  const bool number = !looper_id.empty() && std::all_of(looper_id.begin(), looper_id.end(),
                                                        [](char c) { return c >= '0' && c <= '9'; });
  return number ? "take-" + looper_id : looper_id;
}

}  // namespace

Result<> Host::attach_audio_tracks(render::TrackPort port,
                                   std::shared_ptr<vorn_platform::audio_input::Backend> inputs) {
  if (!loop_ || audio_tracks_) return std::unexpected(std::string(at::text::one_interactive_host));
  const std::uint32_t rate = sample_rate_;
  auto shared = port_.shared();
  auto latency = [shared] { return shared->monitor_latency.load(std::memory_order_relaxed); };
  VORN_TRY(made, at::AudioTracks::create({std::move(port), rate, std::move(inputs), latency, {}, {}}));
  audio_tracks_ = std::move(made);
  return sync_audio_tracks();
}

Result<at::AudioTracks*> Host::audio_tracks() {
  if (!audio_tracks_) return std::unexpected(std::string(at::text::not_available_here));
  return audio_tracks_.get();
}

Result<> Host::sync_audio_tracks() {
  if (!loop_ || !loop_->publication || !audio_tracks_) return {};
  at::AudioTracks& a = *audio_tracks_;
  const lp::Publication& p = *loop_->publication;
  const std::size_t published = std::min(p.tracks.size(), at::tracks);
  const bool any_solo = std::any_of(p.tracks.begin(), p.tracks.begin() + static_cast<std::ptrdiff_t>(published),
                                    [](const lp::TrackInfo& t) { return t.soloed; });
  std::array<bool, at::tracks> audio{};
  std::array<bool, at::tracks> heard{};
  for (std::size_t i = 0; i < published; ++i) {
    audio[i] = p.tracks[i].kind == vorn_core::loop_format::TrackKind::Audio;
    heard[i] = any_solo ? p.tracks[i].soloed && !p.tracks[i].muted : !p.tracks[i].muted;
  }
  const std::size_t selected = static_cast<std::size_t>(std::min<std::uint64_t>(p.with_audio.value_or(p.armed), 5));
  a.set_track_count(p.tracks.empty() ? at::tracks : published);
  a.follow(audio, heard, selected, capturing(p.phase));
  const std::vector<std::size_t> fresh = a.unrouted();
  if (!fresh.empty() && a.devices().empty()) a.refresh_devices();
  std::set<std::string> active;
  std::set<std::string> all;
  if (loop_->document && loop_->document->has_value()) {
    for (const auto& layer : (*loop_->document)->layers) {
      if (!layer.audio) continue;
      all.insert(take_id(layer.audio->id));
      if (layer.active != false) active.insert(take_id(layer.audio->id));
    }
  }
  a.follow_document(active, all);
  for (std::size_t track : fresh) {
    if (auto sent = send_mixer(vorn_audio_render::mixing::ActivateTrack{vorn_base::TrackIndex{track}}); !sent) return sent;
  }
  return {};
}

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

Result<> Host::set_recording_song_source(std::function<std::optional<std::string>()> source) {
  auto tracks = audio_tracks();
  if (!tracks) return std::unexpected(std::move(tracks.error()));
  (*tracks)->set_song_source(std::move(source));
  return {};
}

Result<bool> Host::place_recovered_takes_after_restore(bool restored) {
  if (!audio_tracks_) return false;
  at::AudioTracks& a = *audio_tracks_;
  a.recover_late();
  std::vector<at::RecoveredTake> pending;
  for (const at::RecoveredTake& r : a.recovered()) {
    if (!r.settled) pending.push_back(r);
  }
  if (pending.empty()) return false;
  const std::optional<std::string> song_now = a.song_source() ? a.song_source()() : std::nullopt;
  const std::optional<std::string> recording_song = a.recording_song();
  if (!loop_ || !loop_->snapshot || !restored) {
    for (const at::RecoveredTake& r : pending) a.settle_recovered(r.id, std::nullopt);
    return false;
  }
  const lp::Phase phase = loop_->snapshot->publication.phase;
  if (phase != lp::Phase::Empty && phase != lp::Phase::Paused && phase != lp::Phase::Playing) return false;
  double bar = 4.0;
  if (auto meter = run_click(vorn_core::click_controller::command::Meter{})) {
    if (const auto* n = std::get_if<vorn_core::click_controller::reply::Number>(&*meter); n && n->value >= 1.0) {
      bar = std::round(n->value);
    }
  }
  std::optional<lp::Document> document = loop_->snapshot->document ? *loop_->snapshot->document : std::nullopt;
  std::vector<std::pair<std::string, std::size_t>> placed;
  for (const at::RecoveredTake& r : pending) {
    std::optional<std::size_t> on_layer;
    if (document) {
      for (const auto& layer : document->layers) {
        if (layer.audio && take_id(layer.audio->id) == r.id) {
          on_layer = layer.track > 0.0 ? static_cast<std::size_t>(std::min(layer.track, 1.8e19)) : 0;
          break;
        }
      }
    }
    if (on_layer) {
      a.settle_recovered(r.id, on_layer);
      continue;
    }
    if (!r.start) {
      a.settle_recovered(r.id, std::nullopt);
      continue;
    }
    // A take belongs to the song its start file names; one from before songs
    // were named only when the song is the same one as when recording began.
    const bool may = r.start->song ? song_now == r.start->song
                                   : !a.song_source() || (song_now && recording_song && *song_now == *recording_song);
    if (!may) {
      a.settle_recovered(r.id, std::nullopt);
      continue;
    }
    if (auto with = at::recovery::with_part(document, r.id, *r.start, r.seconds, bar)) {
      document = std::move(*with);
      placed.emplace_back(r.id, static_cast<std::size_t>(r.start->track));
    } else {
      a.settle_recovered(r.id, std::nullopt);
    }
  }
  if (placed.empty()) return false;
  VORN_TRY(ran, loop_command(lp::Command::Load{std::move(*document), std::string()}));
  const auto* flag = std::get_if<lp::Response::Flag>(&ran.response.kind);
  const bool taken = flag != nullptr && flag->value;
  for (const auto& [id, track] : placed) a.settle_recovered(id, taken ? std::optional<std::size_t>(track) : std::nullopt);
  return taken;
}

Result<lp::Reply> Host::loop_record_audio(vorn_base::TrackIndex track, double beat, double when) {
  const double position =
      loop_host::record_position(loop_ ? loop_->publication : std::optional<lp::Publication>{}, beat);
  const double tempo = loop_ ? loop_->tempo : 0.0;
  if (!audio_tracks_) return std::unexpected(std::string("Audio input is not available here."));
  const std::size_t index = static_cast<std::size_t>(std::min<std::uint64_t>(track.value, at::tracks));
  const double take = audio_tracks_->record(index, when);
  if (take >= 1.0) audio_tracks_->note_start(index, take, position, tempo);
  return lp::Reply::Number{take};
}

Result<> Host::loop_stop_audio(double when) {
  if (!audio_tracks_) return {};
  return audio_tracks_->stop(when);
}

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

bool Host::audio_record_allowed(const lp::Command& command) {
  if (!std::holds_alternative<lp::Command::Record>(command.kind)) return true;
  if (!loop_ || !loop_->publication || !audio_tracks_) return true;
  const lp::Publication& p = *loop_->publication;
  if (p.phase != lp::Phase::Empty && p.phase != lp::Phase::Paused && p.phase != lp::Phase::Playing) return true;
  const bool armed_audio =
      p.armed < p.tracks.size() && p.tracks[p.armed].kind == vorn_core::loop_format::TrackKind::Audio;
  if (!p.with_audio && !armed_audio) return true;
  return audio_tracks_->open_for_record();
}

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
