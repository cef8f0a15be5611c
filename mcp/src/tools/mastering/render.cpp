// The worker side of the song master. It runs once per child process, on its
// one thread (the bounce has offline workers of its own), and keeps nothing:
// only the WAV outlives it, and a failure leaves that in the staged folder the
// parent removes.
#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>

#include "base/src/os_error.h"
#include "core/src/loop_format/sanitize.h"
#include "core/src/music_settings/music_settings.h"
#include "instrument-lab/src/analysis.h"
#include "instrument-lab/src/audio_file.h"
#include "mcp/src/post/post.h"
#include "mcp/src/tools/mastering/mastering.h"
#include "mcp/src/worker/kinds.h"
#include "native-audio/src/bounce/bounce.h"
#include "native-audio/src/bounce/file.h"
#include "native-audio/src/bounce/wav.h"

namespace vorn_mcp::tools::mastering {

namespace json = vorn_base::json;
namespace bounce = vorn_native_audio::bounce;
namespace fs = std::filesystem;

namespace {

using Failed = std::unexpected<std::string>;

// The two channels at 32 bits hold this many bytes per frame.
constexpr std::uint64_t frame_bytes = 8;
// Counted in frames, so a window lasts 4 s at 48 kHz and another length at another rate.
constexpr std::size_t peak_window = 192000;
// A true peak can lie between samples and is estimated from the neighbours on both sides. Without
// these extra frames a peak next to a window edge would be measured from half its surroundings.
constexpr std::size_t peak_context = 32;
// Frames per write, which bounds the interleaved copy that write_wav holds beside the full audio.
constexpr std::size_t write_piece = 8192;
// Doubles as the starting value of the maximum in true_peak, so no result falls below it.
constexpr double no_peak = -200.0;
constexpr double longest_fade = 600.0;

// Rounded half away from zero, saturating; negative and NaN give 0.
std::uint64_t frames_of(double x) {
  // Written as a negated comparison because NaN fails every comparison and so leaves here too;
  // converting it to an integer would be undefined.
  if (!(x > 0.0)) return 0;
  const double rounded = std::round(x);
  // The literal is 2^64, which a double holds exactly. A value at or above it, infinity included,
  // doesn't fit the cast below.
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

// Gives a reference into `object`, or to one shared null value when the key is absent, so callers
// can pass the result on without a test. The reference lives only as long as `object` does.
const Value& member_ref(const Value& object, std::string_view key) {
  static const Value null;
  const Value* found = json::find(object, key);
  return found != nullptr ? *found : null;
}

// `song` points into the job value that was read, so that value must outlive this struct.
struct Job {
  const Value* song = nullptr;
  double tempo = 0.0;
  std::string fallback;
  fs::path data;
  fs::path library;
  fs::path wav;
  std::uint64_t max_frames = 0;
  double target = 0.0;
  double ceiling = 0.0;
};

// Stops at the first missing field and names it. Only presence and type are checked here, not
// ranges.
std::expected<Job, std::string> read_job(const Value& job) {
  Job out;
  out.song = json::find(job, "song");
  // A job without a song binds to the shared null value, so the lookups below have an object to
  // work on either way.
  const Value& song = out.song != nullptr ? *out.song : member_ref(job, "song");
  const auto tempo = json::find_f64(song, "tempo");
  if (!tempo) return Failed("Missing song tempo.");
  out.tempo = *tempo;
  const auto fallback = json::find_str(song, "fallback");
  if (!fallback) return Failed("Missing song sound.");
  out.fallback = std::string(*fallback);
  const auto data = json::find_str(job, "data");
  if (!data) return Failed("Missing song data folder.");
  out.data = fs::path(std::string(*data));
  const auto library = json::find_str(job, "library");
  if (!library) return Failed("Missing instrument library.");
  out.library = fs::path(std::string(*library));
  const auto wav = json::find_str(job, "wav");
  if (!wav) return Failed("Missing export path.");
  out.wav = fs::path(std::string(*wav));
  const auto max_bytes = json::find_u64(job, "max_bytes");
  if (!max_bytes) return Failed("Missing export size bound.");
  // The division drops a remainder, so the bound stays within the bytes given: 100 bytes allow 12
  // frames. It counts frames as held in memory, not the smaller 24-bit frames of the file.
  out.max_frames = *max_bytes / frame_bytes;
  const auto target = json::find_f64(job, "target_lufs");
  if (!target) return Failed("Missing loudness target.");
  out.target = *target;
  const auto ceiling = json::find_f64(job, "ceiling_dbtp");
  if (!ceiling) return Failed("Missing true-peak ceiling.");
  out.ceiling = *ceiling;
  return out;
}

}  // namespace

std::expected<vorn_core::music_settings::MusicSettings, std::string> default_settings() {
  return bounce::song::default_settings();
}

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// The faded mix brought up (or down) by `gain` dB, limited under the ceiling
// when the gain would push its peaks there.
std::expected<Audio, std::string> master(const Audio& mix, double gain, double mix_peak, double ceiling) {
  // Works on a copy because finish may call this a second time with another gain, and that pass
  // must start from the same unprocessed mix.
  Audio out = mix;
  Value description = Value::object();
  description["makeup_db"] = gain;
  // With a ceiling of -1, a gain of 6 and a mix peak of -3 predict a peak of 3, above -1.04, so
  // the limiter goes in. A gain of 2 on a peak of -4 predicts -2, and the mix only gets the gain.
  // The limiter aims 0.02 dB lower than the level at which finish starts to trim.
  if (gain + mix_peak > ceiling - 0.04) {
    Value limiter = Value::object();
    limiter["ceiling_db"] = ceiling - 0.04;
    limiter["release"] = 0.1;
    description["limiter"] = std::move(limiter);
  }
  if (auto applied = post::apply(out, description); !applied) return Failed(std::move(applied).error());
  return out;
}

// Success means the file was finished, synced and closed: each of these can fail, and a failure of
// the close is handed back as well.
std::expected<void, std::string> write_wav(const fs::path& path, const Audio& audio) {
  auto created = bounce::File::create_new(path, O_WRONLY, 0666);
  if (!created) return Failed(vorn_base::os_error_text(created.error()));
  auto writer = bounce::wav::WavFile::create(std::move(*created), false, rate);
  if (!writer) return Failed(std::move(writer).error());
  std::vector<vorn_base::Frame> piece;
  piece.reserve(write_piece);
  const std::size_t count = audio.left.size();
  // Interleaves the two channels piece by piece: 20000 frames go out as 8192, 8192 and 3616.
  // Clearing the vector keeps its storage, so it is allocated once.
  for (std::size_t at = 0; at < count; at += write_piece) {
    const std::size_t end = std::min(count, at + write_piece);
    piece.clear();
    for (std::size_t i = at; i < end; ++i) piece.push_back({audio.left[i], audio.right[i]});
    if (auto written = writer->write(piece); !written) return Failed(std::move(written).error());
  }
  auto file = std::move(*writer).finish();
  if (!file) return Failed(std::move(file).error());
  if (auto synced = file->sync(); !synced) return Failed(std::move(synced).error());
  return file->close();
}

}  // namespace

// The drums strip is changed in the document, the tracks in the mixer settings. Within an entry
// only the values given are set; a mix that is not an array changes nothing.
std::expected<void, std::string> apply_mix(bounce::song::Song& song, const Value& mix) {
  if (!json::is_array(mix)) return {};
  std::vector<std::string> seen;
  const std::size_t tracks = song.document.tracks.value_or(bounce::song::track_count);
  for (const Value& entry : mix) {
    const auto strip = json::find_str(entry, "strip");
    if (!strip) return Failed("Missing mixer strip.");
    const std::string name(*strip);
    // A repeated name is refused instead of letting the later entry win.
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) return Failed(name + " occurs twice in mix.");
    seen.push_back(name);
    const auto level = json::find_f64(entry, "level_db");
    const auto pan = json::find_f64(entry, "pan");
    if (!level && !pan) return Failed("Specify level_db or pan for " + name + ".");
    if (name == "drums") {
      if (!song.document.drums) return Failed("This song has no drums strip.");
      if (level) song.document.drums->strip.level = *level;
      if (pan) song.document.drums->strip.pan = *pan;
      continue;
    }
    std::string_view digits = std::string_view(name);
    if (!digits.starts_with("track")) return Failed("Unknown mixer strip.");
    digits.remove_prefix(5);
    // One leading plus sign is accepted, so "track+3" gives index 3.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t index = 0;
    bool fits = !digits.empty();
    for (const char c : digits) {
      // The bound is tested before the multiplication, so index * 10 + 9 still fits in 64 bits and
      // an overlong number is refused instead of wrapping round to a valid track.
      if (c < '0' || c > '9' || index > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
        fits = false;
        break;
      }
      index = index * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!fits) return Failed("Unknown mixer strip.");
    // Indexes start at zero: with 8 tracks, track7 is the last one accepted.
    if (index >= tracks) return Failed("The captured song has no " + name + ".");
    vorn_core::mixer::StripValues values;
    values.level = level;
    values.pan = pan;
    // The strip is addressed by the mixer's own name for this index, not by the text of the job.
    auto set = song.settings.mixer.set(song.settings.mixer.shape().name(static_cast<std::uint32_t>(index)), values);
    if (!set) return Failed("Mixer: " + vorn_core::mixer::debug_text(set.error()));
  }
  return {};
}

// Both lengths are checked before a sample is touched, so a refusal leaves the audio as it was.
std::expected<std::pair<double, double>, std::string> apply_fades(Audio& audio, const Value& job) {
  double seconds[2] = {0.0, 0.0};
  const char* names[2] = {"fade_in_seconds", "fade_out_seconds"};
  for (int i = 0; i < 2; ++i) {
    const Value* given = json::find(job, names[i]);
    // An absent or null fade counts as 0 seconds, which gives no frames and leaves that end alone.
    if (given == nullptr || json::is_null(*given)) continue;
    const auto number = json::as_f64(*given);
    if (!number || !(*number >= 0.0 && *number <= longest_fade))
      return Failed(std::string(names[i]) + " must be between 0 and 600 seconds.");
    seconds[i] = *number;
  }
  const std::uint64_t in_frames = frames_of(static_cast<double>(audio.rate) * seconds[0]);
  const std::uint64_t out_frames = frames_of(static_cast<double>(audio.rate) * seconds[1]);
  const std::uint64_t count = audio.left.size();
  // The first test keeps the subtraction in the second from wrapping below zero. In 100 frames, a
  // fade-in of 60 leaves room for a fade-out of 40 but not 41.
  if (in_frames > count || out_frames > count - in_frames)
    return Failed("The two fades must fit inside the bounce without overlapping.");
  // A raised cosine from 0 to 1 with both ends reached: five frames get 0, 0.146, 0.5, 0.854 and
  // 1. A fade of one frame would divide by zero, so it takes 1 as the divisor and that frame
  // becomes silent.
  const auto curve = [](std::uint64_t k, std::uint64_t n) {
    const double d = n == 1 ? 1.0 : static_cast<double>(n - 1);
    return static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(k) / d));
  };
  for (std::uint64_t k = 0; k < in_frames; ++k) {
    const float gain = curve(k, in_frames);
    audio.left[k] *= gain;
    audio.right[k] *= gain;
  }
  // The same curve counted from the end: j = 0 is the last frame, which becomes silent.
  for (std::uint64_t j = 0; j < out_frames; ++j) {
    const float gain = curve(j, out_frames);
    audio.left[count - 1 - j] *= gain;
    audio.right[count - 1 - j] *= gain;
  }
  return std::pair{seconds[0], seconds[1]};
}

std::expected<double, std::string> loudness(const Audio& audio) {
  const auto lufs =
      vorn_instrument_lab::analysis::integrated_loudness(audio.left, audio.right, static_cast<double>(audio.rate));
  if (!lufs) return Failed(silent_text);
  return *lufs;
}

double true_peak(const Audio& audio) {
  const std::size_t count = audio.left.size();
  double peak = no_peak;
  // For 400000 frames the windows start at 0, 192000 and 384000; the second reads frames 191968 up
  // to 384032. Frames read twice do no harm because only the maximum is kept.
  for (std::size_t start = 0; start < count; start += peak_window) {
    // The comparison keeps the unsigned subtraction from wrapping in the first window.
    const std::size_t from = start > peak_context ? start - peak_context : 0;
    const std::size_t to = std::min(count, start + peak_window + peak_context);
    const double value = vorn_instrument_lab::analysis::true_peak_db(
        std::span(audio.left).subspan(from, to - from), std::span(audio.right).subspan(from, to - from));
    if (!std::isnan(value)) peak = std::max(peak, value);
  }
  return peak;
}

std::expected<SongJob, std::string> song_job(const Value& job,
                                             const vorn_core::music_settings::MusicSettings& defaults) {
  auto read = read_job(job);
  if (!read) return Failed(std::move(read).error());
  const Value& song_json = *read->song;

  auto loop = vorn_core::loop_format::sanitize_audio(member_ref(song_json, "document"),
                                                     bounce::song::track_count);
  if (!loop) return Failed("The captured song is unreadable.");
  vorn_core::looper::Document document(std::move(*loop));

  auto settings = vorn_core::music_settings::MusicSettings::read(member_ref(song_json, "preferences"), defaults);
  if (!settings) return Failed(std::move(settings).error());
  auto choice = bounce::song::Choice::from_id(read->fallback);
  if (!choice) return Failed("Unknown selected sound.");

  bounce::song::Song song{std::move(document), std::nullopt, std::move(*settings), std::move(*choice), read->tempo};
  // The saved mix goes on before the job's own changes, so where both set a value the job's
  // stands.
  song = std::move(song).with_saved_mix(member_ref(song_json, "song_mix"));
  if (auto mixed = apply_mix(song, member_ref(job, "mix")); !mixed) return Failed(std::move(mixed).error());

  // 64 beats at tempo 120 last 32 s, which is 1536000 frames. This has to be worked out before the
  // song is moved into the result.
  const std::uint64_t music_frames = frames_of(song.music_beats() * 60.0 / read->tempo * rate);
  // Refuses an overlong song before any rendering. bounce_mix applies the bound again to the
  // frames that really arrive.
  if (music_frames > read->max_frames) return Failed(too_long_text);

  bounce::song::Setup setup;
  setup.library = bounce::song::library_under(read->library);
  setup.audio = read->data / "audio";
  setup.clip_budget = json::find_u64(song_json, "clip_budget");
  setup.sample_rate = rate;
  return SongJob{std::move(song), std::move(setup), read->wav, read->max_frames, music_frames, read->target,
                 read->ceiling};
}

// Runs song_job, bounce_mix and finish in turn and ends with the text of the first failure. `made`
// has to stay alive to the end: bounce_mix moves only its song out, and finish still reads the
// frame counts, path, target and ceiling.
std::expected<Value, std::string> render(const Value& job, const Progress& progress) {
  // Checked first, before the process gives up the recorded piano.
  if (auto read = read_job(job); !read) return Failed(std::move(read).error());
  bounce::song::synthesized_pianos_only();
  auto defaults = default_settings();
  if (!defaults) return Failed(std::move(defaults).error());
  auto made = song_job(job, *defaults);
  if (!made) return Failed(std::move(made).error());
  progress("rendering the open song through VORN's mixer");
  auto mix = bounce_mix(*made);
  if (!mix) return Failed(std::move(mix).error());
  return finish(std::move(*mix), *made, job, progress);
}

std::expected<Audio, std::string> bounce_mix(SongJob& read) {
  auto prepared = bounce::Bounce::prepare(std::move(read.song), read.setup);
  if (!prepared) return Failed(std::move(prepared).error());
  // A song with takes missing is refused with their names instead of being exported incomplete.
  if (!prepared->missing().empty())
    return Failed("Restore the missing audio takes before exporting: " + joined(prepared->missing()));
  Audio mix;
  mix.rate = rate;
  auto rendered = bounce::Bounce::render(
      std::move(*prepared),
      [&](vorn_base::ConstFrames frames) -> vorn_base::Result<void> {
        // Tested before the block is appended, so the mix never grows past the bound: with 96 of
        // 100 frames held, a block of 8 is refused whole.
        if (mix.left.size() + frames.size() > read.max_frames) return std::unexpected(std::string(too_long_text));
        for (const vorn_base::Frame& frame : frames) {
          mix.left.push_back(frame.left);
          mix.right.push_back(frame.right);
        }
        return {};
      },
      [](double) {});
  if (!rendered) return Failed(std::move(rendered).error());
  return mix;
}

// Fades, measures, masters, corrects the gain at most once, trims, writes, then measures the file
// again. The order matters: each measurement must see the audio as the step before left it.
std::expected<Value, std::string> finish(Audio mix, const SongJob& read, const Value& job, const Progress& progress) {
  const std::uint64_t music_frames = read.music_frames;
  progress("measuring the mix and mastering the stereo output");
  std::uint64_t frames = mix.left.size();
  const Value& fade_out = member_ref(job, "fade_out_seconds");
  // With a fade-out the mix is cut at its musical end, so the fade finishes there and not on
  // whatever rings after it. Without one the whole bounce is kept. The minimum prevents the resize
  // from lengthening a shorter bounce.
  if (const auto out = json::as_f64(fade_out); out && *out > 0.0) {
    frames = std::min(frames, music_frames);
    mix.left.resize(frames);
    mix.right.resize(frames);
  }
  auto fades = apply_fades(mix, job);
  if (!fades) return Failed(std::move(fades).error());
  // Measured after the fades because they change the loudness the gain is derived from.
  auto mix_lufs = loudness(mix);
  if (!mix_lufs) return Failed(std::move(mix_lufs).error());
  const double mix_dbtp = true_peak(mix);

  // A mix at -20 LUFS with a target of -14 gets 6 dB.
  double gain = read.target - *mix_lufs;
  auto mastered = master(mix, gain, mix_dbtp, read.ceiling);
  if (!mastered) return Failed(std::move(mastered).error());
  auto first = loudness(*mastered);
  if (!first) return Failed(std::move(first).error());
  // Limiting can take back some of the loudness, so a shortfall over 0.2 is added to the gain and
  // the mix mastered afresh. A first result of -15 for a target of -14 raises a gain of 6 to 7; a
  // shortfall of 5 adds only 3. A result above the target is left alone.
  if (read.target - *first > 0.2) {
    gain += std::min(read.target - *first, 3.0);
    mastered = master(mix, gain, mix_dbtp, read.ceiling);
    if (!mastered) return Failed(std::move(mastered).error());
  }
  // With a ceiling of -1 and a measured peak of -0.9 the trim is 0.12 dB, a factor of about 0.986.
  // Both channels get the same factor, which keeps the stereo balance. The 0.02 dB leaves room for
  // the check of the encoded file against the full ceiling.
  const double trim = std::max(true_peak(*mastered) - (read.ceiling - 0.02), 0.0);
  if (trim > 0.0) {
    const float factor = std::pow(10.0f, -static_cast<float>(trim) / 20.0f);
    for (float& s : mastered->left) s *= factor;
    for (float& s : mastered->right) s *= factor;
  }

  progress("encoding and verifying the finished 24-bit WAV");
  worker::writing(read.wav);
  auto written = write_wav(read.wav, *mastered);
  // Cleared before the result is looked at, so a failed write doesn't leave the path marked as
  // being written.
  worker::writing(std::nullopt);
  if (!written) return Failed(std::move(written).error());
  // From here on the figures come from the file on disk, so the loudness and peak reported are
  // those of the encoded audio.
  auto back = vorn_instrument_lab::audio_file::read(read.wav);
  if (!back) return Failed(back.error().message);
  // `frames` was taken after the cut for the fade-out, so a file that lost or gained frames is
  // caught here.
  if (back->rate != rate || back->left.size() != frames) return Failed("The encoded master has unexpected timing.");
  auto final_lufs = loudness(*back);
  if (!final_lufs) return Failed(std::move(final_lufs).error());
  const double final_dbtp = true_peak(*back);
  if (final_dbtp > read.ceiling) {
    char text[96];
    std::snprintf(text, sizeof text, "The encoded true peak (%.3f dBTP) exceeds the requested ceiling.", final_dbtp);
    return Failed(std::string(text));
  }

  // The mix_ figures describe the faded mix before any gain. `gain_db` includes the correction of
  // the second pass, while the final trim is reported separately.
  Value answer = Value::object();
  answer["format"] = "24-bit stereo PCM WAV";
  answer["rate"] = rate;
  answer["frames"] = frames;
  answer["seconds"] = static_cast<double>(frames) / rate;
  const Value& mix_given = member_ref(job, "mix");
  answer["mix"] = json::is_array(mix_given) ? mix_given : Value::array();
  answer["mix_lufs"] = *mix_lufs;
  answer["mix_dbtp"] = mix_dbtp;
  answer["fade_in_seconds"] = fades->first;
  answer["fade_out_seconds"] = fades->second;
  answer["target_lufs"] = read.target;
  answer["ceiling_dbtp"] = read.ceiling;
  answer["integrated_lufs"] = *final_lufs;
  answer["true_peak_dbtp"] = final_dbtp;
  // Missing the target is reported, not treated as a failure: for -14, a file at -14.4 counts as
  // reached and one at -14.6 doesn't.
  answer["target_reached"] = std::abs(*final_lufs - read.target) <= 0.5;
  answer["gain_db"] = gain;
  answer["peak_trim_db"] = trim;
  return answer;
}

}  // namespace vorn_mcp::tools::mastering
