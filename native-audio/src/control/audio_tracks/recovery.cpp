// Takes a crash cut short: each take notes where it belongs in a start file
// when it begins; after a crash the take writer's recovery finishes the
// partial files and this side lists them with their start files.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "base/src/atomic_write.h"
#include "core/src/loop_format/queries.h"
#include "core/src/loop_format/sanitize.h"
#include "native-audio/src/control/audio_tracks/audio_tracks.h"

namespace vorn_native_audio::control::audio_tracks {

namespace {

namespace json = vorn_base::json;

constexpr std::string_view start_suffix = ".start.json";
// A start file over 65536 bytes is refused by its size alone, before read_start loads any of it
// into memory.
constexpr std::uintmax_t start_file_limit = 1 << 16;

std::filesystem::path start_path(const std::filesystem::path& folder, std::string_view id) {
  return folder / (std::string(id) + std::string(start_suffix));
}

// JSON has no way to write NaN or infinity, so such a number goes out as null and the rest of the
// start file stays parseable.
json::Value number_or_null(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(nullptr); }

// Whole milliseconds since 1970. The integer division drops the rest of the nanoseconds, so 5 s
// and 1,999,999 ns give 5001. A failed stat or a time before 1970 gives no value.
std::optional<double> modified_ms(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<double>(st.st_mtim.tv_sec) * 1000.0 + static_cast<double>(st.st_mtim.tv_nsec / 1'000'000);
}

std::uint64_t take_number(double n) noexcept {
  if (!(n > 0.0)) return 0;
  if (n >= 1.8446744073709552e19) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(n);
}

}  // namespace

namespace recovery {

// One bad field rejects the whole start. Version 1 carries no song and leaves it empty; version 2
// must name one.
std::optional<TakeStart> accept_start(const json::Value& value, std::string_view id) {
  if (!json::is_object(value)) return std::nullopt;
  const std::optional<std::uint64_t> version = json::find_u64(value, "version");
  if (!version || (*version != 1 && *version != 2)) return std::nullopt;
  const std::optional<std::string_view> named = json::find_str(value, "id");
  // The id inside must match the take asked for, so a start file renamed or copied to another
  // take's name is not believed.
  if (!named || *named != id) return std::nullopt;
  const std::optional<std::uint64_t> track = json::find_u64(value, "track");
  // with_part uses this number as an index into the track kinds without checking it again, so the
  // range has to hold from here on.
  if (!track || *track > 5) return std::nullopt;
  const std::optional<double> at = json::find_f64(value, "at");
  if (!at || !std::isfinite(*at)) return std::nullopt;
  const std::optional<double> bpm = json::find_f64(value, "bpm");
  if (!bpm || !std::isfinite(*bpm) || !(*bpm > 0.0)) return std::nullopt;
  TakeStart start{std::nullopt, *track, *at, *bpm};
  if (*version == 2) {
    const std::optional<std::string_view> song = json::find_str(value, "song");
    if (!song || song->empty()) return std::nullopt;
    start.song = std::string(*song);
  }
  return start;
}

// Each failure, from a missing file to a rejected field, ends as no value. recover_from still
// lists such a take, only without a place.
std::optional<TakeStart> read_start(const std::filesystem::path& folder, std::string_view id) {
  const std::filesystem::path path = start_path(folder, id);
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > start_file_limit) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  return accept_start(*parsed, id);
}

}  // namespace recovery

// The new source is asked once right away, so it must be ready to answer when it is set. An empty
// source clears the recording song too.
void AudioTracks::set_song_source(std::function<std::optional<std::string>()> source) {
  song_source_ = std::move(source);
  recording_song_ = song_source_ ? song_source_() : std::nullopt;
}

void AudioTracks::note_start(std::size_t track, double take, double at, double bpm) {
  auto folder = store();
  if (!folder) return;
  const std::string id = "take-" + std::to_string(take_number(take));
  json::Value v = json::Value::object();
  v["version"] = 1;
  v["id"] = id;
  v["track"] = static_cast<std::uint64_t>(track);
  v["at"] = number_or_null(at);
  v["bpm"] = number_or_null(bpm);
  // Having a source makes the file version 2 even when the source has no song to name; the field
  // is then null.
  if (song_source_) {
    v["version"] = 2;
    const std::optional<std::string> song = song_source_();
    v["song"] = song ? json::Value(*song) : json::Value(nullptr);
  }
  // Whole or not at all: a crash mid-write must not leave the take without its place.
  (void)vorn_base::write_file_atomically(start_path(*folder, id), json::dump(v));
}

// Finishes the partial files first, then lists their takes, and only then sweeps start files. The
// sweep relies on that order, because it keeps the start file of a take it finds listed and
// unsettled.
void AudioTracks::recover_from(const std::filesystem::path& folder) {
  // These takes are still being written by this process, so their partial files must not be
  // finished under them.
  std::vector<std::string> busy_ids;
  if (recording_) busy_ids.push_back(recording_->take);
  for (const Recording& r : finishing_) busy_ids.push_back(r.take);
  const std::vector<writer::TakeReport> reports = writer::recover_partials(folder, busy_ids);
  for (const writer::TakeReport& report : reports) {
    // A rate of 0 is replaced by 1 to keep the division defined. Normally 96000 frames at 48000
    // give 2 seconds.
    const double rate = report.rate == 0 ? 1.0 : static_cast<double>(report.rate);
    recovered_.push_back(RecoveredTake{modified_ms(report.path), std::nullopt, report.id,
                                       recovery::read_start(folder, report.id),
                                       static_cast<double>(report.frames) / rate, false});
  }
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder, ec);
  if (!ec) {
    // Paths are gathered first and removed after the walk, since whether an iterator sees changes
    // made to its directory meanwhile is unspecified.
    std::vector<std::filesystem::path> gone;
    for (const auto& entry : entries) {
      const std::string name = entry.path().filename().string();
      // 11 is the length of the suffix, so the substr below cannot underflow.
      if (name.size() < 11 || !name.ends_with(start_suffix)) continue;
      const std::string stem = name.substr(0, name.size() - start_suffix.size());
      const bool pending = std::any_of(recovered_.begin(), recovered_.end(),
                                       [&](const RecoveredTake& t) { return !t.settled && t.id == stem; });
      if (pending) continue;
      if (recording_ && recording_->take == stem) continue;
      std::error_code exists;
      // A partial file that is still there keeps its start file for a later recovery. When the
      // check itself fails, the start file is kept as well.
      if (std::filesystem::exists(folder / (stem + ".wav.partial"), exists) || exists) continue;
      gone.push_back(entry.path());
    }
    for (const auto& path : gone) std::filesystem::remove(path, ec);
  }
  if (!reports.empty()) ++revision_;
}

void AudioTracks::recover_late() {
  if (!directory_set_at_) return;
  const std::uint64_t now = recovery_clock_->now_ns();
  // The first test keeps the unsigned subtraction from wrapping. The division counts whole
  // seconds, so 3.9 s is 3 and still waits.
  if (now < *directory_set_at_ || (now - *directory_set_at_) / 1'000'000'000 < 4) return;
  // Cleared before the work, so later calls return at the top and the late recovery runs once for
  // each time this is set.
  directory_set_at_.reset();
  if (directory_) recover_from(*directory_);
}

// Settling is what makes snapshot() show the take. With a place its start file goes now; without
// one it stays, but a later sweep no longer counts the take as pending.
void AudioTracks::settle_recovered(const std::string& id, std::optional<std::size_t> placed) {
  const auto it = std::find_if(recovered_.begin(), recovered_.end(), [&](const RecoveredTake& t) { return t.id == id; });
  if (it == recovered_.end()) return;
  it->track = placed;
  it->settled = true;
  ++revision_;
  if (placed && directory_) {
    std::error_code ec;
    std::filesystem::remove(start_path(*directory_, id), ec);
  }
}

}  // namespace vorn_native_audio::control::audio_tracks

namespace vorn_native_audio::control::audio_tracks::recovery {

namespace {

template <class T>
std::optional<T> unboxed(const vorn_core::looper::Boxed<T>& b) {
  return b ? std::optional<T>(*b) : std::nullopt;
}

}  // namespace

// Works on a copy and returns it with the take added as an audio layer, or no value when the take
// does not fit. The caller's document is untouched either way.
std::optional<vorn_core::looper::Document> with_part(const std::optional<vorn_core::looper::Document>& document,
                                                     const std::string& id, const TakeStart& start, double seconds,
                                                     double beats_per_bar) {
  namespace lf = vorn_core::loop_format;
  vorn_core::looper::Document doc;
  if (document) {
    doc = *document;
    // A document may list fewer kinds than there are tracks; the missing ones are filled as MIDI
    // so that indexing by the take's track is valid.
    if (doc.kinds.size() < tracks) doc.kinds.resize(tracks, lf::TrackKind::Midi);
  } else {
    doc.kinds.assign(tracks, lf::TrackKind::Midi);
  }
  const double track = static_cast<double>(start.track);
  for (const lf::Layer& layer : doc.layers) {
    // A track that holds MIDI notes is not turned into an audio track. A layer without notes does
    // not stand in the way.
    if (layer.track == track && !layer.audio && !layer.notes.empty()) return std::nullopt;
  }
  // Seconds become beats: 10 s at 120 bpm from beat 4 end at 10 × 120 / 60 + 4 = 24.
  const double end = seconds * start.bpm / 60.0 + start.at;
  // A take that began before beat 0 shows from 0, while its clip keeps the negative start, so the
  // sound stays in time.
  const double begin = std::max(start.at, 0.0);
  // Spans under 1/64 beat are refused. Written as a negation, the test also refuses NaN.
  if (!(end - begin >= 1.0 / 64.0)) return std::nullopt;
  doc.kinds[start.track] = lf::TrackKind::Audio;
  lf::Layer layer;
  layer.track = track;
  layer.set_span(lf::Span{begin, end});
  layer.audio = lf::AudioClip{id, start.at};
  doc.layers.push_back(std::move(layer));
  if (end > doc.length) {
    const double bar = beats_per_bar;
    // Rounds up to whole bars: an end at 17 with 4 beats a bar gives 20. The small subtraction
    // keeps an end a hair past 16, left by rounding, from adding a bar.
    double length = std::ceil(end / bar - 0.000001) * bar;
    if (std::isnan(length) || length < bar) length = bar;
    doc.length = std::min(length, 4096.0);
  }
  std::size_t count = 0;
  // A stated track count only grows to take in this track, so 3 becomes 5 for track index 4.
  // Without one the count is worked out from the content.
  if (doc.tracks) {
    doc.tracks = std::max<std::size_t>(*doc.tracks, start.track + 1);
    count = *doc.tracks;
  } else {
    count = lf::inferred_tracks(doc.kinds, doc.layers, unboxed(doc.sound));
  }
  // Worked out last, because the version depends on the kinds, layers and count changed above.
  doc.version = lf::with_racks(lf::version_for(doc.kinds, doc.layers, unboxed(doc.sound), unboxed(doc.drums), count),
                               unboxed(doc.racks));
  return doc;
}

}  // namespace vorn_native_audio::control::audio_tracks::recovery
