// The fit driver: its refusals, its scratch folder, character-only fits, and
// a whole fit of a FluidSynth piano take in a room, written as a folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "instrument-lab/src/capture/fit/library.h"
#include "instrument-lab/src/render_phrase.h"
#include "instrument-lab/tests/capture/fit/fixtures.h"
#include "instrument-lab/tests/tools.h"
#include "instrument/src/chain/character.h"
#include "instrument/src/library/check.h"

using namespace fit_test;
namespace fs = std::filesystem;

namespace {

// Points TMPDIR at a fresh folder and hides XDG_RUNTIME_DIR while it lives.
class TempBase {
 public:
  TempBase() {
    if (const char* x = std::getenv("XDG_RUNTIME_DIR")) runtime_ = x;
    if (const char* t = std::getenv("TMPDIR")) tmp_ = t;
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~TempBase() {
    if (runtime_) ::setenv("XDG_RUNTIME_DIR", runtime_->c_str(), 1);
    if (tmp_)
      ::setenv("TMPDIR", tmp_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  fs::path path() const { return dir_.path(); }
  fs::path base() const { return dir_.path() / ("vorn-" + std::to_string(::getuid())); }

 private:
  lab_test::TempDir dir_;
  std::optional<std::string> runtime_, tmp_;
};

bool empty_folder(const fs::path& p) { return fs::is_directory(p) && fs::is_empty(p); }

// A report of nothing, with the descriptions an analysis always writes.
capture::CaptureReport blank() {
  capture::CaptureReport r;
  r.attitude.description = "Clean.";
  r.environment.description = "Dry.";
  return r;
}

capture::CaptureReport humming_report() {
  capture::CaptureReport r = blank();
  r.attitude.noise_floor.measured = true;
  r.attitude.noise_floor.hum = capture::noise::Hum{{}, 50, 50, -60, 20};
  return r;
}

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(Fit, RefusesAnUnusablePitchRangeBeforeAnyFolder) {
  const lab_test::TempDir dir;
  fit::FitOptions options;
  options.analysis.lowest_hz = 1500;
  options.analysis.highest_hz = 200;
  options.work = dir / "work";
  const auto out = fit::fit(capture::CaptureReport{}, wav::Audio{}, options);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), *options.analysis.check());
  EXPECT_FALSE(fs::exists(dir / "work"));
}

TEST(Fit, CharacterOnlyOfNothingNamesItsCharacters) {
  const TempBase base;
  fit::FitOptions options;
  const auto out = fit::fit_inner(blank(), wav::Audio{}, options, false);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->id, "captured");
  EXPECT_EQ(out->attitude["id"], "captured-attitude");
  EXPECT_EQ(out->attitude["name"], "Captured instrument attitude");
  EXPECT_EQ(out->environment["id"], "captured-environment");
  EXPECT_EQ(out->environment["name"], "Captured instrument room");
  EXPECT_STREQ(out->fit.room, "none");
  EXPECT_EQ(out->fit.probe, "the fit's probes (a pluck for the attitude, a chime for the room)");
  EXPECT_EQ(out->fit.could_not.back().why, "no notes were found, so there is no instrument; the character stands alone");
  EXPECT_FALSE(out->instrument || out->definition);
  EXPECT_TRUE(out->fit.rounds.empty());
  // The scratch folder is gone; its per-user base stays, private.
  EXPECT_TRUE(empty_folder(base.base()));
  struct stat st {};
  ASSERT_EQ(::lstat(base.base().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  options.probe = R"({"format":"vorn.instrument/1"})";
  EXPECT_EQ(fit::fit_inner(blank(), wav::Audio{}, options, false)->fit.probe, "the probe definition");
  options.probe = R"({"name":"Bell"})";
  EXPECT_EQ(fit::fit_inner(blank(), wav::Audio{}, options, false)->fit.probe, "'Bell'");
}

TEST(Fit, ScratchIsGoneAfterAFailureAndAWorkFolderStays) {
  const TempBase base;
  fit::FitOptions options;
  options.probe = "not json";
  const auto out = fit::fit_inner(humming_report(), wav::Audio{}, options, false);
  ASSERT_FALSE(out);
  EXPECT_TRUE(empty_folder(base.base()));
  const lab_test::TempDir dir;
  options.probe.reset();
  options.work = dir / "work";
  ASSERT_TRUE(fit::fit_inner(blank(), wav::Audio{}, options, false));
  EXPECT_TRUE(fs::is_directory(dir / "work" / "samples"));
}

TEST(Fit, PlantedScratchPathsAreNeverUsed) {
  const TempBase base;
  const lab_test::TempDir trap;
  // The predictable names of the shared temporary folder, planted as links.
  for (int n = 0; n < 64; ++n)
    fs::create_directory_symlink(trap.path(),
                                 base.path() / ("vorn-fit-" + std::to_string(::getpid()) + "-" + std::to_string(n)));
  ASSERT_TRUE(fit::fit_inner(blank(), wav::Audio{}, {}, false));
  EXPECT_TRUE(empty_folder(trap.path()));
  // A per-user base that is a link, or open to others, is refused.
  fs::remove_all(base.base());
  fs::create_directory_symlink(trap.path(), base.base());
  auto out = fit::fit_inner(blank(), wav::Audio{}, {}, false);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with(base.base().string() + ": ")) << out.error();
  fs::remove(base.base());
  fs::create_directory(base.base());
  fs::permissions(base.base(), fs::perms::all);
  EXPECT_FALSE(fit::fit_inner(blank(), wav::Audio{}, {}, false));
  EXPECT_TRUE(empty_folder(trap.path()));
  EXPECT_TRUE(empty_folder(base.base()));
}

TEST(Fit, ChordTakeGivesCharactersAlone) {
  std::vector<capture_test::FluidNote> played;
  // Six piano triads from C3 to B3, each a chord.
  double t = 1.5;
  for (int root : {48, 53, 55, 57, 59, 50}) {
    for (int step : {0, 4, 7}) played.push_back({root + step, 100, t, 1.2});
    t += 1.8;
  }
  const auto take = capture_test::fluid(0, played, t + 1.5);
  ASSERT_TRUE(take);
  const auto report = capture::analyze(*take, {});
  ASSERT_STREQ(report.instrument.kind, "chords");
  const TempBase base;
  fit::FitOptions options;
  options.rounds = 1;
  const auto out = fit::fit_inner(report, *take, options, false);
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(out->instrument || out->definition);
  EXPECT_STREQ(out->fit.room, "none");
  EXPECT_EQ(out->fit.could_not.back().why, "a strum, chords or a mix: the notes overlap, so there are no clean samples "
                                           "and no instrument; the character stands alone");
  EXPECT_TRUE(vorn_instrument::chain::compile_character_value(out->attitude));
  EXPECT_TRUE(vorn_instrument::chain::compile_character_value(out->environment));
  const lab_test::TempDir dir;
  const auto folder = fit::library::write_library(*out, dir.path());
  ASSERT_TRUE(folder) << folder.error();
  for (const char* name : {"attitude.json", "environment.json", "capture.json", "summary.txt"})
    EXPECT_TRUE(fs::exists(*folder / name)) << name;
  EXPECT_FALSE(fs::exists(*folder / "definition.json"));
  // The instrument fit itself refuses chords.
  fit::report::FitReport r;
  EXPECT_FALSE(*fit::fit_instrument(report, *take, options, "x", {}, {}, out->environment, dir.path(), r));
  EXPECT_TRUE(r.could_not.back().why.starts_with("a strum or chords: the notes overlap")) << r.could_not.back().why;
}

TEST(Fit, PianoTakeBecomesACheckedFolder) {
  const auto take = piano_take();
  ASSERT_TRUE(take);
  const auto report = capture::analyze(*take, {});
  ASSERT_STREQ(report.instrument.kind, "single_notes");
  const TempBase base;
  fit::FitOptions options;
  options.id = "Fitted Piano";
  options.name = "Fitted piano";
  options.impulse = true;
  const auto out = fit::fit(report, *take, options);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(empty_folder(base.base()));
  ASSERT_TRUE(out->instrument && out->definition && out->impulse);
  EXPECT_EQ(out->id, "fitted-piano");
  EXPECT_EQ(out->instrument->zones.size(), 9u);

  // Written while inotify watches: the definition moves in last.
  const lab_test::TempDir dir;
  const fs::path folder = dir / out->id;
  fs::create_directories(folder / "samples");
  const auto events = dir / "events.txt", ready = dir / "ready.txt", pid = dir / "pid.txt";
  ASSERT_EQ(std::system(("inotifywait -m -r -e moved_to --format '%w%f' " + folder.string() + " > " + events.string() +
                         " 2> " + ready.string() + " & echo $! > " + pid.string())
                            .c_str()),
            0);
  for (int i = 0; i < 200 && read_text(ready).find("Watches established") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto written = fit::library::write_library(*out, dir.path());
  ASSERT_TRUE(written) << written.error();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto watcher = read_text(pid);
  ASSERT_FALSE(watcher.empty());
  ::kill(std::stoi(watcher), SIGTERM);
  std::vector<std::string> moved;
  {
    std::istringstream lines(read_text(events));
    for (std::string line; std::getline(lines, line);) moved.push_back(fs::relative(line, folder).string());
  }
  std::vector<std::string> want;
  for (const auto& z : out->instrument->zones) want.push_back(z.file);
  for (const char* name : {"room-ir.wav", "attitude.json", "environment.json", "capture.json", "summary.txt",
                           "definition.json"})
    want.push_back(name);
  EXPECT_EQ(moved, want);

  // The library accepts it, and its definition renders.
  const auto playable = vorn_instrument::library::check::check_folder(folder, vorn_instrument::library::check::maker_budget, 48000);
  ASSERT_TRUE(playable) << playable.error().text();
  vorn_instrument_lab::render::Definition what;
  what.what = read_text(folder / "definition.json");
  vorn_instrument_lab::phrase::Phrase phrase;
  phrase.notes = {{60, 0.8, 0.1, 0.5}};
  phrase.tail = 0.5;
  const auto played = vorn_instrument_lab::render_phrase(what, phrase, {options.samples, folder});
  ASSERT_TRUE(played) << played.error();
  EXPECT_EQ(played->report.refused_notes, 0u);

  const auto keys = lab_test::run("jq -c keys_unsorted " + (folder / "capture.json").string());
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, "[\"format\",\"version\",\"id\",\"files\",\"analysis\",\"fit\"]\n");
  for (const auto& name : want) {
    if (!name.ends_with(".wav")) continue;
    const auto codec = lab_test::run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " +
                                     (folder / name).string());
    ASSERT_TRUE(codec) << name;
    EXPECT_EQ(*codec, "pcm_f32le\n") << name;
  }

  // What the fit reproduced.
  std::size_t peaks = 0, hisses = 0;
  for (const auto& e : out->fit.entries) {
    const std::string q = e.quantity;
    const auto status = fit::report::status_word(e.status);
    if (e.field == std::string("instrument") && q.ends_with(".peak_db")) {
      ++peaks;
      EXPECT_STREQ(status, "reproduced") << q << " error " << e.error.value_or(NAN);
    }
    // The replay blends each note with its neighbouring layer, as the written
    // instrument plays it: a soft C5 mixed with its loud layer reads a few
    // cents off its own sample, more than the 3-cent tolerance, and no zone
    // tuning can take that back.
    if (e.field == std::string("instrument") && q.ends_with(".pitch_cents_re_a4")) {
      ASSERT_TRUE(e.error) << q;
      EXPECT_LE(std::abs(*e.error), 5) << q;
    }
    if (e.field == std::string("environment") && q == "rt60_s") {
      ASSERT_TRUE(e.error) << q;
      EXPECT_LE(std::abs(*e.error), 12) << q;
    }
    // The replay keeps every note's tail down to the floor.
    if (q == "replay.rt60_s") {
      ASSERT_TRUE(e.error) << q;
      EXPECT_LE(std::abs(*e.error), 15) << q;
      EXPECT_STREQ(status, "reproduced") << q;
    }
    // Both hiss entries are there: the probe holds the written floor on, as
    // the recording's floor was.
    if (q == "hiss_db" || q == "floor.hiss_db") {
      ++hisses;
      EXPECT_STREQ(status, "reproduced") << q;
      ASSERT_TRUE(e.error) << q;
      EXPECT_LE(std::abs(*e.error), 1.5) << q;
    }
  }
  EXPECT_GE(peaks, 8u);
  EXPECT_EQ(hisses, 2u) << "the attitude's and the instrument floor's hiss entries";
  std::cerr << out->fit.summary();

  // The fit measured the instrument it wrote, its floor held on as the
  // recording's was and nothing else changed: replayed so, every note reads
  // as the report says. Each soft note blends with its loud layer as it
  // plays; sounding its own layer alone it would read 4 to 7 dB louder.
  json::Value held = *out->definition;
  held["attitude"]["chain"][0]["follow"] = 0.0;
  vorn_instrument_lab::render::Definition replayed;
  replayed.what = json::dump(held);
  const auto replay = fit::instrument::replay(report, take->rate, true, 1.5);
  const auto heard = vorn_instrument_lab::render_phrase(replayed, replay, {options.samples, folder});
  ASSERT_TRUE(heard) << heard.error();
  const auto reread = capture::analyze(heard->audio, options.analysis);
  std::size_t checked = 0;
  for (const auto& e : out->fit.entries) {
    const std::string q = e.quantity;
    if (!q.starts_with("note.") || !q.ends_with(".peak_db")) continue;
    const auto index = std::stoull(q.substr(5));
    const auto& recorded = report.instrument.notes.at(index);
    const capture::notes::Note* nearest = nullptr;
    for (const auto& n : reread.instrument.notes)
      if (!nearest || std::abs(n.onset_s - recorded.onset_s) < std::abs(nearest->onset_s - recorded.onset_s)) nearest = &n;
    ASSERT_TRUE(nearest && e.remeasured) << q;
    EXPECT_NEAR(nearest->peak_db, *e.remeasured, 0.1) << q;
    ++checked;
  }
  EXPECT_EQ(checked, 9u);

  // The hiss is heard once under the samples: late in each, where the note
  // has decayed, the band of 8 to 12 kHz holds what the recording holds
  // there, not the samples' own hiss and the floor's together (3 dB more).
  const std::size_t n = 2048;
  const auto fft = capture::dsp::Fft::create(n);
  const auto window = capture::dsp::hann(n);
  const auto band_power = [&](const std::vector<float>& x, std::size_t at) {
    std::vector<double> re(n), im(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) re[i] = (at + i < x.size() ? x[at + i] : 0.0) * window[i];
    fft.run(re, im, false);
    double p = 0;
    for (std::size_t k = n * 8 / 48; k < n * 12 / 48; ++k) p += re[k] * re[k] + im[k] * im[k];
    return p;
  };
  for (const auto& note : report.instrument.notes) {
    if (!note.sample) continue;
    const double from = note.sample->start_s + 0.6 * (note.sample->end_s - note.sample->start_s);
    double replayed_power = 0, recorded_power = 0;
    for (double t = from; t + 0.05 < note.sample->end_s - 0.05; t += 0.01) {
      const auto at = static_cast<std::size_t>(t * take->rate);
      replayed_power += band_power(heard->audio.left, at) + band_power(heard->audio.right, at);
      recorded_power += band_power(take->left, at) + band_power(take->right, at);
    }
    ASSERT_GT(recorded_power, 0) << note.index;
    EXPECT_NEAR(10 * std::log10(replayed_power / recorded_power), 0, 1) << "note " << note.index;
  }
}
