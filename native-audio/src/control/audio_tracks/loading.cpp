// Takes read back for playback: the loader thread reads and resamples them,
// the control thread installs them in the clip player within its memory
// budget, starts their clips and follows which takes the loop document names.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>
#include <tuple>
#include <utility>

#include "base/src/thread_name.h"
#include "core/src/loop_format/sanitize.h"
#include "native-audio/src/audio_input/resample.h"
#include "native-audio/src/audio_input/wav.h"
#include "native-audio/src/control/audio_tracks/audio_tracks.h"

namespace vorn_native_audio::control::audio_tracks {

namespace {

namespace clips = audio_input::clips;
namespace json = vorn_base::json;

constexpr std::uint64_t start_lead = 512;  // frames a waiting clip needs ahead of now
// A side file is a few hundred bytes; anything far larger is not one.
constexpr std::uintmax_t side_file_limit = 1 << 20;

// Clamps to the largest value on overflow, so a huge request compares as over the budget instead
// of wrapping round to a small sum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// Converting an out-of-range double to an integer is undefined, so NaN becomes 0 and both ends are
// clamped first. The upper test is >= because the double there is 2^63, one more than the largest
// int64.
std::int64_t rounded_i64(double v) noexcept {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::round(v));
}

// A missing, oversized, unreadable or unparsable file gives an empty object, so callers see absent
// fields and use their defaults; a take still loads without its side file.
json::Value read_side(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > side_file_limit) return json::Value::object();
  std::ifstream in(path, std::ios::binary);
  if (!in) return json::Value::object();
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto parsed = json::parse(text);
  return parsed ? std::move(*parsed) : json::Value::object();
}

// The player's books: bytes held by slots in use or being released, and of
// those being released.
struct Tally {
  std::uint64_t used = 0;
  std::uint64_t releasing = 0;
  std::uint64_t releasing_count = 0;
};

// Walks every slot of the player. Bytes being released count in both used and releasing, because
// they still occupy the budget until the release is done.
Tally tally(const clips::ClipControl& control) {
  Tally t;
  for (std::size_t i = 0; i < clips::slot_count; ++i) {
    const clips::Slot& s = control.slot(i);
    if (const auto* in = std::get_if<clips::slot::Installed>(&s)) t.used += in->bytes;
    if (const auto* r = std::get_if<clips::slot::Releasing>(&s)) {
      t.used += r->bytes;
      t.releasing += r->bytes;
      ++t.releasing_count;
    }
  }
  return t;
}

// Tells whether the releases in t, once finished, would lift the refusal. For a lack of slots one
// release is enough, whatever its size. Otherwise samples cost 4 bytes each: with 900 bytes used,
// a budget of 1000 and 50 samples, the need is 1100, so at least 100 bytes must be on their way
// out.
bool enough(clips::Refusal refusal, std::uint64_t samples, std::uint64_t budget, const Tally& t) {
  if (refusal == clips::Refusal::no_free_slot) return t.releasing_count >= 1;
  // The shift test comes first because 4 * samples would wrap for counts above a quarter of the
  // range.
  const std::uint64_t need = saturating_add(t.used, samples > (std::numeric_limits<std::uint64_t>::max() >> 2)
                                                        ? std::numeric_limits<std::uint64_t>::max()
                                                        : 4 * samples);
  const std::uint64_t excess = need > budget ? need - budget : 0;
  return excess <= t.releasing;
}

}  // namespace

std::string_view state_name(Take::State state) noexcept {
  switch (state) {
    case Take::State::Recording: return "recording";
    case Take::State::Loading: return "loading";
    case Take::State::Ready: return "ready";
    case Take::State::Missing: return "missing";
  }
  return "missing";
}

// Turns seconds into frames: 0.5 s at 48000 Hz is frame 24000. Times before zero give frame 0, and
// times past the range give the largest frame.
std::uint64_t frame_at(double t, std::uint32_t rate) noexcept {
  const double v = std::round(t * static_cast<double>(rate));
  // Written as a negated comparison so that NaN also ends up here.
  if (!(v > 0.0)) return 0;
  if (v >= 1.8446744073709552e19) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::filesystem::path take_path(const std::filesystem::path& folder, std::string_view id) {
  return folder / (std::string(id) + ".wav");
}

// Accepts a drift only when it differs from 1 by more than 2e-6 and less than 0.001. So 1.0005 is
// used, while 1.000001 and 1.002 both count as 1.0, which lets load_take skip resampling when the
// rates match too.
double usable_drift(const json::Value& side) noexcept {
  const std::optional<double> drift = json::find_f64(side, "drift");
  if (!drift || !std::isfinite(*drift)) return 1.0;
  const double off = std::abs(*drift - 1.0);
  return off > 2e-6 && off < 0.001 ? *drift : 1.0;
}

// Runs on the loader thread and touches no AudioTracks state; everything it finds goes back in the
// result. Channels, sample_rate and frames describe the file as recorded, while samples are at
// target_rate.
vorn_base::Result<LoadedTake> load_take(const std::filesystem::path& wav_path, const std::filesystem::path& side_path,
                                        std::uint32_t target_rate) {
  auto wav = audio_input::wav::read_wav(wav_path);
  if (!wav) return std::unexpected(std::move(wav.error()));
  if (wav->channels != 1 && wav->channels != 2) return std::unexpected(std::string("Audio takes are mono or stereo."));
  // Before peaks or resampling: a rate far outside what any input records
  // would size both by itself (a 1 Hz take asks 48,000 times its length).
  if (wav->sample_rate < 8'000 || wav->sample_rate > 384'000) {
    return std::unexpected(std::string("Audio takes are recorded at 8 to 384 kHz."));
  }
  const json::Value side = read_side(side_path);
  const double drift = usable_drift(side);
  LoadedTake out;
  out.truncated = json::find_bool(side, "truncated").value_or(false);
  if (const auto e = json::find_str(side, "error")) out.error = std::string(*e);
  out.channels = wav->channels;
  out.sample_rate = wav->sample_rate;
  out.frames = wav->frames;
  // Must come before the samples are moved out below; the peaks are taken at the file's own rate.
  out.peaks = peaks(wav->samples, wav->channels, wav->sample_rate);
  // Output frames per input frame. A 44100 Hz file with drift 1.0001 played at 48000 Hz gives
  // about 1.08854. The exact 1.0 is chosen by case, so the test below can compare doubles
  // directly.
  const double ratio = drift == 1.0 && target_rate == wav->sample_rate
                           ? 1.0
                           : drift * static_cast<double>(target_rate) / static_cast<double>(wav->sample_rate);
  if (ratio != 1.0) {
    out.samples = audio_input::resample::resample_offline(wav->samples, wav->channels, ratio);
    // Empty output from a take that had samples is a failure; a take that was empty to begin with
    // passes.
    if (out.samples.empty() && !wav->samples.empty()) {
      return std::unexpected(std::string("The take could not be resampled for playback."));
    }
  } else {
    out.samples = std::move(wav->samples);
  }
  out.samples.shrink_to_fit();
  return out;
}

// Requests are closed before the join because the thread may be waiting in receive, and joining
// first could wait forever. The null check covers a Loader that has been moved from, whose
// pointers are empty.
AudioTracks::Loader::~Loader() {
  if (requests) requests->close();
  if (thread.joinable()) thread.join();
}

// The thread captures its own shared pointers to both channels, not the Loader, because the Loader
// is moved out to the caller while the thread already runs.
vorn_base::Result<AudioTracks::Loader> AudioTracks::spawn_loader() {
  Loader loader;
  loader.requests = std::make_shared<vorn_platform::Channel<LoadRequest>>();
  loader.results = std::make_shared<vorn_platform::Channel<Loaded>>();
  try {
    loader.thread = std::thread([requests = loader.requests, results = loader.results] {
      vorn_base::set_current_thread_name("vorn-audio-load");
      // Takes one request at a time and answers each, failed loads included, since install must
      // hear of a failure to mark the take Missing. The loop ends when receive yields nothing or
      // the results can no longer be sent.
      while (auto request = requests->receive()) {
        const std::filesystem::path wav = take_path(request->folder, request->id);
        const std::filesystem::path side = request->folder / (request->id + ".json");
        if (!results->send(Loaded{request->id, load_take(wav, side, request->rate)})) return;
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected("Audio take loader: " + std::string(e.what()));
  }
  return loader;
}

// Queues a read of the take and creates its entry if there is none. The answer arrives later
// through take_results. A bad id, no folder or a stopped loader marks the take Missing at once.
void AudioTracks::request_load(const std::string& id) {
  auto [it, made] = takes_.try_emplace(id);
  Take& take = it->second;
  if (made) take.sample_rate = sample_rate_;
  // A new request gives a take refused for memory another try.
  if (std::holds_alternative<residency::OverBudget>(take.residency)) take.residency = residency::NotResident{};
  // Checked before sending, because the loader builds file names from the id.
  if (!vorn_core::loop_format::valid_audio_id(id)) {
    take.state = Take::State::Missing;
    ++revision_;
    return;
  }
  std::optional<std::string> problem;
  if (auto folder = store(); !folder) {
    problem = std::move(folder.error());
  } else if (!loader_.requests->send({id, *folder, sample_rate_})) {
    problem = "The audio take loader stopped.";
  }
  if (problem) {
    take.state = Take::State::Missing;
    set_message("A take could not be loaded: " + *problem);
  } else if (!take.resident()) {
    take.residency = residency::Requested{};
  }
  ++revision_;
}

// Plays the clip now if its take is in the player, otherwise parks it in waiting_ until install
// deals with the take. A clip of a Missing take is dropped without a message.
void AudioTracks::start_clip(ClipRequest request) {
  const auto it = takes_.find(request.id);
  if (it == takes_.end()) {
    request_load(request.id);
    waiting_.push_back(std::move(request));
    return;
  }
  Take& take = it->second;
  switch (take.state) {
    case Take::State::Recording: waiting_.push_back(std::move(request)); return;
    case Take::State::Missing: return;
    case Take::State::Loading:
    case Take::State::Ready: break;
  }
  // A load is already under way, so the clip only waits and no second request is sent.
  if (std::holds_alternative<residency::Requested>(take.residency)) {
    waiting_.push_back(std::move(request));
    return;
  }
  if (const auto* r = std::get_if<residency::Resident>(&take.residency)) {
    // make_room evicts the takes with the lowest last_used first, so starting a clip protects its
    // take longest.
    take.last_used = tick_;
    const std::uint64_t voice = next_voice_++;
    if (auto played = clips_.play(r->handle, voice, request.track, request.offset, request.start, request.end);
        !played) {
      set_message("A take could not start: " + played.error());
      ++revision_;
      return;
    }
    voices_.push_back(
        Voice{std::nullopt, request.id, voice, request.track, request.offset, request.start, request.end});
    return;
  }
  // Here the take is known but not in the player, either evicted or refused for memory, so it is
  // read from disk again.
  request_load(request.id);
  waiting_.push_back(std::move(request));
}

// Turns times in seconds into frames. At 48000 Hz a start of 2.0 and an origin of 1.5 give an
// offset of 24000 frames; an origin after the start gives a negative offset.
vorn_base::Result<> AudioTracks::clip(std::size_t track, const std::string& id, double start, double origin,
                                      double end) {
  if (!std::isfinite(start) || !std::isfinite(origin) || !std::isfinite(end) || track >= tracks) {
    return std::unexpected(std::string("Invalid audio clip."));
  }
  const double r = static_cast<double>(sample_rate_);
  const std::int64_t offset = rounded_i64((start - origin) * r);
  const std::uint64_t first = frame_at(start, sample_rate_);
  const std::uint64_t last = frame_at(end, sample_rate_);
  // A clip that rounds to no frames is not an error; there is just nothing to play.
  if (first >= last) return {};
  // Wide, so that offsets at the ends of their range do not overflow.
  const auto near = [](auto a, auto b) {
    const Instant d = static_cast<Instant>(a) - static_cast<Instant>(b);
    return d >= -1 && d <= 1;
  };
  for (Voice& v : voices_) {
    // Offset and end may differ by one frame, since the same times can round differently when
    // asked again. The start is not compared, because install may have moved it later for a clip
    // that waited.
    if (v.track == track && v.id == id && near(v.offset, offset) && near(v.end, last)) {
      // The same clip asked again: it keeps playing, and a cut a cancel set is withdrawn.
      v.stop_at.reset();
      return {};
    }
  }
  start_clip({id, track, offset, first, last});
  return {};
}

// Looks only at releases already under way and starts none; install asks this before it evicts
// anything.
bool AudioTracks::room_coming(clips::Refusal refusal, std::uint64_t samples) const {
  return enough(refusal, samples, clips_.budget(), tally(clips_));
}

// Evicts resident takes, least recently used first, until the releases would cover the refusal.
// True means wait for them to finish. False means they would not suffice, though some takes may
// have been evicted all the same.
bool AudioTracks::make_room(const std::string& id, std::uint64_t samples) {
  const clips::Refusal refusal = clips_.refusal(samples);
  Tally t = tally(clips_);
  std::vector<std::tuple<std::uint64_t, std::string>> candidates;
  for (const auto& [key, take] : takes_) {
    // The take being loaded, takes active in the document, and takes that are playing or waited
    // for are never evicted.
    if (key == id || !take.resident() || active_takes_.contains(key)) continue;
    if (std::any_of(voices_.begin(), voices_.end(), [&](const Voice& v) { return v.id == key; })) continue;
    if (std::any_of(waiting_.begin(), waiting_.end(), [&](const ClipRequest& w) { return w.id == key; })) continue;
    candidates.emplace_back(take.last_used, key);
  }
  // Sorts by last use, with the id breaking ties, so the order is the same each time.
  std::sort(candidates.begin(), candidates.end());
  for (const auto& [used, key] : candidates) {
    Take& take = takes_.at(key);
    // Copied out first, because the assignment below destroys the Resident that holds it.
    const clips::ClipHandle handle = std::get<residency::Resident>(take.residency).handle;
    take.residency = residency::NotResident{};
    release(handle);
    t.releasing = saturating_add(t.releasing, std::uint64_t{take.channels} * take.frames * 4);
    ++t.releasing_count;
    if (enough(refusal, samples, clips_.budget(), t)) return true;
  }
  return false;
}

// False means the result cannot be dealt with yet and must be offered again, with its samples
// untouched. True means it is finished with, whether it was installed, refused or failed.
bool AudioTracks::install(Loaded& result, std::uint64_t now_frame) {
  const auto it = takes_.find(result.id);
  // The document dropped this take while it was being read, so the result is thrown away.
  if (it == takes_.end()) return true;
  Take& take = it->second;
  if (!result.result) {
    if (std::holds_alternative<residency::Requested>(take.residency)) take.residency = residency::NotResident{};
    take.state = Take::State::Missing;
  } else {
    LoadedTake& loaded = *result.result;
    const std::uint64_t samples = loaded.samples.size();
    clips::Refusal answer = clips_.refusal(samples);
    if (answer == clips::Refusal::busy) return false;
    if (answer == clips::Refusal::no_free_slot || answer == clips::Refusal::over_budget) {
      // Waiting for releases already under way comes before make_room; otherwise each retry would
      // evict more takes than needed.
      if (room_coming(answer, samples)) return false;
      if (make_room(result.id, samples)) return false;
      answer = clips_.refusal(samples);
    }
    // Ready says the file was read, not that it is in the player: a take refused for memory still
    // gets its length and peaks.
    take.state = Take::State::Ready;
    take.channels = loaded.channels;
    take.sample_rate = loaded.sample_rate;
    take.frames = loaded.frames;
    take.truncated = loaded.truncated;
    take.error = loaded.error;
    take.peaks = loaded.peaks;
    ++take.peaks_revision;
    std::optional<clips::ClipHandle> old;
    // Kept aside because residency is overwritten next; the old copy is released only after the
    // new one has had its turn.
    if (const auto* r = std::get_if<residency::Resident>(&take.residency)) old = r->handle;
    take.residency = residency::NotResident{};
    if (answer != clips::Refusal::accepted) {
      take.residency = residency::OverBudget{};
      set_message("There is too much recorded audio loaded to play every take. Remove some takes to make room.");
      loaded.samples = {};
    } else if (auto installed = clips_.install(std::move(loaded.samples), loaded.channels); installed) {
      take.residency = residency::Resident{*installed};
    } else {
      set_message("A take could not load: " + installed.error());
    }
    if (old) release(*old);
  }
  ++revision_;
  const std::uint64_t earliest = saturating_add(now_frame, start_lead);
  std::vector<ClipRequest> ready;
  // Every clip waiting for this take leaves the list. It starts only if the take is resident and
  // the clip ends after the earliest possible frame. At frame 48000 that is 48512, so a clip from
  // 48100 to 96000 starts at 48512 and one ending at 48500 is dropped.
  std::erase_if(waiting_, [&](ClipRequest& w) {
    if (w.id != result.id) return false;
    if (take.resident() && earliest < w.end) {
      w.start = std::max(w.start, earliest);
      ready.push_back(std::move(w));
    }
    return true;
  });
  // Started only after the erase, because start_clip can append to waiting_ and must not do so
  // while the list is being walked.
  for (ClipRequest& w : ready) start_clip(std::move(w));
  return true;
}

// Moves arrived results into loaded_, which keeps them between calls, and installs them in order.
// The first one that must wait stops the loop, so later takes cannot grab the room it is waiting
// for.
void AudioTracks::take_results(double t) {
  const std::uint64_t now_frame = frame_at(t, sample_rate_);
  while (auto r = loader_.results->try_receive()) loaded_.push_back(std::move(*r));
  while (!loaded_.empty()) {
    if (!install(loaded_.front(), now_frame)) return;
    loaded_.pop_front();
  }
}

// Drops takes the document no longer names, then requests those it needs. Takes being recorded or
// finishing are kept, as the document may not name them yet.
void AudioTracks::follow_document(const std::set<std::string>& active, const std::set<std::string>& all) {
  std::vector<std::string> stale;
  for (const auto& [id, take] : takes_) {
    if (all.contains(id) || take.state == Take::State::Recording) continue;
    if (recording_ && recording_->take == id) continue;
    if (std::any_of(finishing_.begin(), finishing_.end(), [&](const Recording& r) { return r.take == id; })) continue;
    stale.push_back(id);
  }
  // Ids were collected first because erasing inside the loop over takes_ would invalidate its
  // iterator. The handle is copied out before the erase for the same reason.
  for (const std::string& id : stale) {
    const auto it = takes_.find(id);
    std::optional<clips::ClipHandle> handle;
    if (const auto* r = std::get_if<residency::Resident>(&it->second.residency)) handle = r->handle;
    takes_.erase(it);
    if (handle) release(*handle);
    std::erase_if(waiting_, [&](const ClipRequest& w) { return w.id == id; });
    // Results already queued go too, or they could fill a later entry with the same id.
    std::erase_if(loaded_, [&](const Loaded& l) { return l.id == id; });
  }
  // A changed set of takes may have made room, so those refused for memory may be tried again.
  if (!stale.empty() || active != active_takes_) {
    for (auto& [id, take] : takes_) {
      if (std::holds_alternative<residency::OverBudget>(take.residency)) take.residency = residency::NotResident{};
    }
    ++revision_;
  }
  for (const std::string& id : all) {
    const auto it = takes_.find(id);
    if (it == takes_.end()) {
      // With load_only_playing_ set, a take that is in the document but not active waits until it
      // becomes active or a clip asks for it.
      if (!load_only_playing_ || active.contains(id)) request_load(id);
    } else if (active.contains(id) && it->second.state == Take::State::Ready &&
               std::holds_alternative<residency::NotResident>(it->second.residency)) {
      request_load(id);
    }
  }
  // Set last, because the comparison above needs the previous set.
  active_takes_ = active;
}

// Stops a running recording when current is absent or names another take. stop_sent keeps the stop
// from being sent twice.
vorn_base::Result<> AudioTracks::follow_take(const std::optional<std::string>& current, double position) {
  if (!recording_ || recording_->stop_sent) return {};
  if (current && *current == recording_->take) return {};
  if (auto stopped = stop(position); !stopped) return stopped;
  set_message("Recording stopped after a problem. The take so far was kept.");
  return {};
}

// Prepares the folder and moves the take counter past every number found there, so new takes do
// not reuse a name. directory_ changes only once the scan could be opened.
vorn_base::Result<> AudioTracks::set_directory(std::filesystem::path folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected("Audio take folder: " + ec.message());
  recover_from(folder);
  directory_set_at_ = recovery_clock_->now_ns();
  std::filesystem::directory_iterator entries(folder, ec);
  if (ec) return std::unexpected(ec.message());
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("take-")) continue;
    std::string_view rest = std::string_view(name).substr(5);
    // Everything from the first dot on is ignored, so side files count as well: take-007.json
    // gives 7, and the next number is at least 8.
    rest = rest.substr(0, rest.find('.'));
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::uint64_t n = 0;
    bool overflow = false;
    for (char c : rest) {
      overflow = overflow || __builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n);
    }
    // A number too large for 64 bits is skipped rather than wrapped to a small one.
    if (overflow) continue;
    next_take_number_ = std::max(next_take_number_, saturating_add(n, 1));
  }
  directory_ = std::move(folder);
  return {};
}

void AudioTracks::set_sound_names(std::size_t track, std::optional<std::string> attitude,
                                  std::optional<std::string> environment) {
  if (track >= tracks) return;
  // Unchanged names leave the revision alone, so repeated calls do not look like changes.
  if (attitude_names_[track] == attitude && environment_names_[track] == environment) return;
  attitude_names_[track] = std::move(attitude);
  environment_names_[track] = std::move(environment);
  ++revision_;
}

}  // namespace vorn_native_audio::control::audio_tracks
