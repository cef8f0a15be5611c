// The song master's worker side on songs rendered through the real bounce,
// measured again by libebur128, ffmpeg and ffprobe; and its pieces (fades,
// mix changes, the windowed true peak) on audio small enough to reason about.
#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/src/loop_format/sanitize.h"
#include "core/src/loop_format/write.h"
#include "instrument-lab/src/analysis.h"
#include "instrument-lab/src/audio_file.h"
#include "mcp/src/tools/mastering/mastering.h"
#include "mcp/src/worker/worker.h"
#include "native-audio/src/bounce/song.h"
#include "test-support/src/songs/songs.h"
#include "test-support/src/temp_folder.h"

namespace master_render_test {

namespace json = vorn_base::json;
namespace fs = std::filesystem;
namespace lf = vorn_core::loop_format;
namespace mastering = vorn_mcp::tools::mastering;
namespace songs = vorn_test::songs;
using json::Value;

// Drums, and drums with notes on two tracks: the two songs every loudness
// target is tried on.
lf::LoopData drums_and_notes() {
  // Slot 1 gets the synth sound and the added layer is made with the same 1 as its first argument,
  // so the two edits belong together.
  lf::LoopData loop = songs::drum_pattern();
  loop.instruments[1] = songs::synth_instrument;
  loop.layers.push_back(songs::notes(1, 48, 4));
  return loop;
}

// The keys are the ones the worker looks up by name. The Refusals cases erase or spoil some of
// them, so renaming a key here changes which message those cases get.
Value capture(const lf::LoopData& loop, const fs::path& library) {
  Value song = Value::object();
  song["document"] = lf::to_value(loop);
  song["preferences"] = Value::object();
  song["song_mix"] = nullptr;
  // At 120 BPM a beat lasts 0.5 s, or 24000 frames at 48000 Hz. The 96000 frames expected by
  // FadeOutCutsAtTheMusicalEnd are four such beats, so a new tempo here needs a new count there.
  song["tempo"] = 120;
  song["library"] = library.string();
  song["fallback"] = songs::synth_instrument;
  song["clip_budget"] = nullptr;
  return song;
}

// Each case makes its own pair of folders, so a master.wav left by one case can neither satisfy
// nor upset the file checks of the next. The object has to live until the meters have read the
// file.
struct Folders {
  vorn_test::TempFolder data;
  vorn_test::TempFolder library;
  Folders() {
    for (const char* sub : {"instruments", "characters", "chains"}) fs::create_directories(library / sub);
  }
  fs::path wav() const { return data / "master.wav"; }
};

// A complete request that the worker accepts as it stands. Tests start from it and then change
// single members, so a refusal can be put down to the one member that was changed.
Value job(const Folders& at, const lf::LoopData& loop, double target = -14.0, double ceiling = -1.0) {
  Value out = Value::object();
  out["job"] = "master";
  out["song"] = capture(loop, at.library.path);
  out["mix"] = nullptr;
  out["fade_in_seconds"] = nullptr;
  out["fade_out_seconds"] = nullptr;
  out["target_lufs"] = target;
  out["ceiling_dbtp"] = ceiling;
  out["data"] = at.data.path.string();
  out["library"] = at.library.path.string();
  // The braces keep this an unsigned 64-bit integer in the JSON. A fractional bound is refused, as
  // the 1.5 case in Refusals shows.
  out["max_bytes"] = std::uint64_t{536870912};
  out["wav"] = at.wav().string();
  return out;
}

// The request is dumped to text first, so the worker parses it from a string and nothing but what
// survives JSON reaches it. A refusal comes back as the error string.
std::expected<Value, std::string> run(const Value& job) { return vorn_mcp::worker::dispatch(json::dump(job)); }

// An absent level or pan leaves its key out instead of writing null. With neither given, the entry
// holds only the strip name, which is what the "only a strip" case sends.
Value mix_entry(std::string_view strip, std::optional<double> level, std::optional<double> pan = std::nullopt) {
  Value entry = Value::object();
  entry["strip"] = std::string(strip);
  if (level) entry["level_db"] = *level;
  if (pan) entry["pan"] = *pan;
  return entry;
}

// A missing or non-numeric member becomes NaN. Comparisons with NaN are false, so EXPECT_LE,
// EXPECT_GE and EXPECT_NEAR fail on it instead of passing unnoticed.
double number(const Value& answer, std::string_view key) { return json::find_f64(answer, key).value_or(NAN); }

// Returns what the command wrote to standard output and drops its exit status. A tool that fails
// or isn't installed gives empty or short text, and the callers' searches in that text then fail.
std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Both readings start as NaN, so a meter that could not be read fails the comparisons made with
// it.
struct Meter {
  double lufs = NAN;
  double true_peak = NAN;
};

Meter libebur128(const fs::path& wav) {
  auto audio = vorn_instrument_lab::audio_file::read(wav);
  EXPECT_TRUE(audio);
  if (!audio) return {};
  // libebur128 computes only what is asked for here: the integrated loudness needs MODE_I and the
  // peak query needs MODE_TRUE_PEAK.
  ebur128_state* state = ebur128_init(2, audio->rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
  // The library takes interleaved samples, left then right for each frame. The buffer therefore
  // holds twice as many floats as there are frames, while the call below is given the number of
  // frames.
  std::vector<float> frames(2 * audio->left.size());
  for (std::size_t i = 0; i < audio->left.size(); ++i) {
    frames[2 * i] = audio->left[i];
    frames[2 * i + 1] = audio->right[i];
  }
  ebur128_add_frames_float(state, frames.data(), audio->left.size());
  Meter out;
  ebur128_loudness_global(state, &out.lufs);
  double left = 0, right = 0;
  ebur128_true_peak(state, 0, &left);
  ebur128_true_peak(state, 1, &right);
  // The library reports true peak as a linear amplitude for each channel. The louder channel is
  // turned into decibels: 1.0 gives 0 dBTP and 0.5 gives about -6.02.
  out.true_peak = 20 * std::log10(std::max(left, right));
  ebur128_destroy(&state);
  return out;
}

// ffmpeg's own summary: "I: -14.0 LUFS" and "Peak: -1.2 dBFS" under "True peak".
Meter ffmpeg(const fs::path& wav) {
  // ffmpeg logs to standard error, and shell() reads only standard output, hence the 2>&1. The
  // null muxer discards the audio, so only the log is left.
  const std::string text =
      shell("ffmpeg -hide_banner -nostats -i '" + wav.string() + "' -af ebur128=peak=true -f null - 2>&1");
  Meter out;
  // The filter can also log running readings that contain "I:", so the search starts at the last
  // summary. Without a summary both readings stay NaN.
  const std::size_t summary = text.rfind("Summary:");
  if (summary == std::string::npos) return out;
  // Skipping two characters passes "I:", and std::stod then ignores the padding and stops at the
  // unit, so "I:  -14.0 LUFS" gives -14.0.
  if (const std::size_t at = text.find("I:", summary); at != std::string::npos) out.lufs = std::stod(text.substr(at + 2));
  // The heading is found first and the value after it. "Peak:" has a capital P and so does not
  // match the heading itself. If the heading is absent, the inner find gives npos, the outer one
  // starts there and finds nothing, and the peak stays NaN.
  if (const std::size_t at = text.find("Peak:", text.find("True peak", summary)); at != std::string::npos)
    out.true_peak = std::stod(text.substr(at + 5));
  return out;
}

// The loudness targets on both songs: the outside meters agree with the
// answer, the file is what it says, and the ceiling holds.
TEST(MasterRender, TargetsOnTwoSongsAgreeWithOutsideMeters) {
  struct Song {
    const char* name;
    lf::LoopData loop;
  };
  const Song songs_tried[] = {{"drums", songs::drums_only()}, {"drums and notes", drums_and_notes()}};
  for (const Song& song : songs_tried) {
    for (const double target : {-23.0, -14.0, -9.0}) {
      SCOPED_TRACE(std::string(song.name) + " at " + std::to_string(target));
      Folders at;
      auto answer = run(job(at, song.loop, target, -1.0));
      ASSERT_TRUE(answer) << answer.error();
      const double lufs = number(*answer, "integrated_lufs");
      const Meter outside = libebur128(at.wav());
      EXPECT_NEAR(outside.lufs, lufs, 0.1);
      // Of the three targets only -9 comes here. It need not be reached, but the answer must say
      // truthfully whether it was: an outside reading of -9.4 calls for true, one of -9.7 for
      // false.
      if (target > -10.0) {
        EXPECT_EQ(json::find_bool(*answer, "target_reached"), std::abs(outside.lufs - target) <= 0.5);
      } else {
        EXPECT_NEAR(outside.lufs, target, 0.5);
        EXPECT_EQ(json::find_bool(*answer, "target_reached"), true);
      }
      EXPECT_LE(outside.true_peak, -1.0 + 0.1);
      // The worker's own reading gets no tolerance. The two outside meters get 0.1 dB, as true
      // peak is an estimate that depends on the interpolation filter.
      EXPECT_LE(number(*answer, "true_peak_dbtp"), -1.0);
      const Meter second = ffmpeg(at.wav());
      // ffmpeg prints loudness to one decimal, and that rounding alone can move the reading by
      // 0.05. The margin here is wider than libebur128's by that much.
      EXPECT_NEAR(second.lufs, lufs, 0.15);
      EXPECT_LE(second.true_peak, -1.0 + 0.1);

      const std::uint64_t frames = json::find_u64(*answer, "frames").value_or(0);
      const std::string probe = shell(
          "ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels,duration_ts "
          "-of default=noprint_wrappers=1 '" + at.wav().string() + "'");
      EXPECT_NE(probe.find("codec_name=pcm_s24le"), std::string::npos) << probe;
      EXPECT_NE(probe.find("sample_rate=48000"), std::string::npos) << probe;
      EXPECT_NE(probe.find("channels=2"), std::string::npos) << probe;
      // duration_ts counts in the stream's time base, which for this WAV is one frame. The newline
      // ends the number, so an expected 96000 does not match 960001.
      EXPECT_NE(probe.find("duration_ts=" + std::to_string(frames) + "\n"), std::string::npos) << probe;
      EXPECT_EQ(shell("soxi -s '" + at.wav().string() + "'"), std::to_string(frames) + "\n");
      auto back = vorn_instrument_lab::audio_file::read(at.wav());
      ASSERT_TRUE(back);
      EXPECT_EQ(back->left.size(), frames);
      EXPECT_DOUBLE_EQ(number(*answer, "seconds"), static_cast<double>(frames) / 48000.0);
    }
  }
}

// What each kind of song gets from the mastering passes, and the answer's
// order and copies.
TEST(MasterRender, GainLimiterSecondPassAndTrim) {
  // drums_db is sent as a mix change on the drums strip, which makes the same song loud or quiet
  // before mastering. check then reads the answer for that case.
  struct Case {
    const char* name;
    double drums_db;
    double target;
    std::function<void(const Value&)> check;
  };
  const Case cases[] = {
      {"a loud song comes down by its excess and no more", 6.0, -23.0,
       [](const Value& a) {
         const double gain = number(a, "gain_db");
         EXPECT_LT(gain, 0.0);
         // The gain must be the plain distance to the target. A mix at -11 LUFS needs -23 - (-11)
         // = -12 dB, and EXPECT_DOUBLE_EQ leaves no room for a further correction.
         EXPECT_DOUBLE_EQ(gain, -23.0 - number(a, "mix_lufs"));
         EXPECT_NEAR(number(a, "integrated_lufs"), -23.0, 0.1);
       }},
      {"a quiet, peaky song is limited and gets at most 3 dB more", -30.0, -8.0,
       [](const Value& a) {
         // The part of the gain beyond the plain distance to the target. With a mix at -40 LUFS
         // that distance is 32 dB, so a gain_db of 34 means 2 dB extra, inside the allowed range
         // above 0 and up to 3.
         const double extra = number(a, "gain_db") - (-8.0 - number(a, "mix_lufs"));
         EXPECT_GT(extra, 0.0);
         EXPECT_LE(extra, 3.0);
         EXPECT_LE(number(a, "true_peak_dbtp"), -1.0);
         // The trim takes the master to ceiling - 0.02 exactly, before the dither.
         if (number(a, "peak_trim_db") > 0.0) {
           EXPECT_NEAR(number(a, "true_peak_dbtp"), -1.02, 0.005);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folders at;
    Value sent = job(at, songs::drums_only(), c.target, -1.0);
    sent["mix"] = Value::array({mix_entry("drums", c.drums_db)});
    auto answer = run(sent);
    ASSERT_TRUE(answer) << answer.error();
    c.check(*answer);
    EXPECT_GE(number(*answer, "peak_trim_db"), 0.0);
    EXPECT_EQ((*answer)["mix"], sent["mix"]);
    std::vector<std::string> keys;
    // The keys are gathered in the answer's own order, so comparing the vectors catches a moved,
    // missing or additional member.
    for (const auto& [key, value] : answer->items()) keys.push_back(key);
    const std::vector<std::string> order = {
        "format",          "rate",         "frames",      "seconds",         "mix",
        "mix_lufs",        "mix_dbtp",     "fade_in_seconds", "fade_out_seconds", "target_lufs",
        "ceiling_dbtp",    "integrated_lufs", "true_peak_dbtp", "target_reached", "gain_db",
        "peak_trim_db"};
    EXPECT_EQ(keys, order);
    EXPECT_EQ(json::find_str(*answer, "format"), "24-bit stereo PCM WAV");
  }
}

// A fade-out cuts the effects tail at the musical end; none keeps it.
TEST(MasterRender, FadeOutCutsAtTheMusicalEnd) {
  const std::uint64_t music = 96000;  // four beats at 120 BPM
  Folders kept;
  auto whole = run(job(kept, songs::drums_only()));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_GT(json::find_u64(*whole, "frames").value_or(0), music);
  Folders cut;
  Value sent = job(cut, songs::drums_only());
  sent["fade_out_seconds"] = 0.5;
  auto faded = run(sent);
  ASSERT_TRUE(faded) << faded.error();
  // With a fade-out the length must be exact, whereas the run without one only has to be longer
  // than the music.
  EXPECT_EQ(json::find_u64(*faded, "frames"), music);
  EXPECT_EQ(number(*faded, "fade_out_seconds"), 0.5);
  // A fade that was sent as null is reported as 0.0 seconds, not as null.
  EXPECT_EQ(number(*faded, "fade_in_seconds"), 0.0);
}

// The refusals, each before anything is written.
TEST(MasterRender, Refusals) {
  struct Case {
    const char* name;
    std::function<void(Value&)> change;
    std::string error;
  };
  // The returned lambda outlives this call, so it captures the list by value; a reference would
  // dangle by the time the case runs.
  const auto mix = [](std::vector<Value> entries) {
    Value list = Value::array();
    for (Value& entry : entries) list.push_back(std::move(entry));
    return [list](Value& j) { j["mix"] = list; };
  };
  // The last two bounds are counted at 8 bytes a frame. 8 * 48000 holds one second of a two-second
  // song, so the music itself is too long. 8 * 96000 + 8 holds the music and one frame more, so
  // only the effects tail passes the bound.
  const Case cases[] = {
      {"no song", [](Value& j) { j.erase("song"); }, "Missing song tempo."},
      {"no sound", [](Value& j) { j["song"].erase("fallback"); }, "Missing song sound."},
      {"no data folder", [](Value& j) { j["data"] = 1; }, "Missing song data folder."},
      {"no library", [](Value& j) { j["library"] = nullptr; }, "Missing instrument library."},
      {"no path", [](Value& j) { j.erase("wav"); }, "Missing export path."},
      {"a bound that is no whole number", [](Value& j) { j["max_bytes"] = 1.5; }, "Missing export size bound."},
      {"no target", [](Value& j) { j.erase("target_lufs"); }, "Missing loudness target."},
      {"no ceiling", [](Value& j) { j["ceiling_dbtp"] = "x"; }, "Missing true-peak ceiling."},
      {"an unreadable song", [](Value& j) { j["song"]["document"] = "x"; }, "The captured song is unreadable."},
      {"an unknown sound", [](Value& j) { j["song"]["fallback"] = "no such sound!"; }, "Unknown selected sound."},
      {"only a strip", mix({mix_entry("track0", std::nullopt)}), "Specify level_db or pan for track0."},
      {"a strip twice", mix({mix_entry("track1", -3.0), mix_entry("track1", 0.0, 0.5)}), "track1 occurs twice in mix."},
      {"a track at the track count", mix({mix_entry("track6", -3.0)}), "The captured song has no track6."},
      {"a lone sign", mix({mix_entry("track+", -3.0)}), "Unknown mixer strip."},
      {"no number", mix({mix_entry("track", -3.0)}), "Unknown mixer strip."},
      {"too many digits", mix({mix_entry("track99999999999999999999", -3.0)}), "Unknown mixer strip."},
      {"no strip", mix({Value::object({{"level_db", 1.0}})}), "Missing mixer strip."},
      {"a fade too long", [](Value& j) { j["fade_in_seconds"] = 600.5; },
       "fade_in_seconds must be between 0 and 600 seconds."},
      {"a fade of the wrong type", [](Value& j) { j["fade_out_seconds"] = "1"; },
       "fade_out_seconds must be between 0 and 600 seconds."},
      {"a song over the size bound", [](Value& j) { j["max_bytes"] = 8 * 48000; },
       "The complete song exceeds the configured audio size limit."},
      {"a tail over the size bound", [](Value& j) { j["max_bytes"] = 8 * 96000 + 8; },
       "The complete song exceeds the configured audio size limit."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folders at;
    Value sent = job(at, songs::drums_only());
    c.change(sent);
    auto answer = run(sent);
    // This has to stop the case on success, because reading error() from an expected that holds a
    // value is undefined.
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_FALSE(fs::exists(at.wav()));
  }
}

// A sign before the number is accepted, so "track+1" names a strip, while "track+" alone is
// refused above. The second entry changes only the pan. A strip the song does not have is refused
// even though its name is valid.
TEST(MasterRender, MixChangesThatApply) {
  Folders at;
  Value sent = job(at, drums_and_notes());
  sent["mix"] = Value::array({mix_entry("track+1", -6.0, -1.0), mix_entry("drums", std::nullopt, 0.5)});
  ASSERT_TRUE(run(sent));
  Folders none;
  Value no_drums = job(none, songs::synth_track());
  no_drums["mix"] = Value::array({mix_entry("drums", -6.0)});
  EXPECT_EQ(run(no_drums).error(), "This song has no drums strip.");
}

TEST(MasterRender, ASilentSongWritesNothing) {
  Folders at;
  // It plays, but its one track is muted.
  lf::LoopData loop = songs::synth_track();
  // Muting the only track leaves a song with a length but no sound, so the refusal comes from
  // silence and not from an empty document.
  loop.muted[0] = true;
  auto answer = run(job(at, loop));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), mastering::silent_text);
  EXPECT_FALSE(fs::exists(at.wav()));
}

}  // namespace master_render_test
