/*
 * Drives the maker in this process over real, broken and refused recordings, and checks the
 * sentence it answers, the steps it reports, what it prints to standard error and what it leaves
 * on disk. Most tests go through one helper that gathers the first three, then look at the folders
 * themselves. The setup decides how far a making can go: with paths alone it can publish but has
 * no library to ask, with a live library it runs to a playing instrument, and with a bare catalog
 * and a false clock the test plays the library's part. Makings that share a root also share its
 * names, so their order decides the ids they get.
 */
#include "desktop/src/make/make.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "base/src/atomic_write.h"
#include "base/src/json.h"
#include "desktop/src/make/character_only.h"
#include "desktop/tests/make/make_fixtures.h"
#include "test-support/src/folder_watch.h"
#include "test-support/src/hostile_files.h"

namespace {

namespace fs = std::filesystem;
namespace make = vorn_desktop::make;
namespace json = vorn_base::json;
namespace wav = vorn_audio_assets::wav;
namespace library = vorn_native_window::view::library::published;
namespace shelf = vorn_native_window::view::library;
using vorn_desktop_protocol::CaptureStep;
using make_test::takes;

// A making and what it reported.
struct Making {
  // The made instrument, or the sentence the user would read.
  vorn_base::Result<make::Made> result;
  std::vector<CaptureStep> steps;
  // Kept apart from the result because the sentence is for the user and this text is for the log;
  // several tests require it to be empty.
  std::string errors;  // standard error while it ran
};

// Standard error is captured around the call alone, so a failed check printed by the test never
// lands in `errors`. Captures don't nest: don't call this while another one is open.
Making run_make(const make::Setup& setup, const fs::path& path, std::string_view name) {
  // Starts as an error with no text, since the result has to hold something before the making has
  // run.
  Making out{std::unexpected(std::string()), {}, {}};
  testing::internal::CaptureStderr();
  out.result = make::make(setup, path, name, [&](CaptureStep s) { out.steps.push_back(s); });
  out.errors = testing::internal::GetCapturedStderr();
  return out;
}

// Names in `folder` that a making may leave only by mistake.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> out;
  // With an error code the iterator over an absent folder is simply empty instead of throwing, so
  // a making that never created the folder counts as having left nothing.
  std::error_code error;
  for (const auto& e : fs::directory_iterator(folder, error))
    if (e.path().filename().string().starts_with(".vorn-make-")) out.push_back(e.path().filename().string());
  return out;
}

// Answers 0 for an absent folder as well as for an empty one, so a count of 0 means no entries,
// not that the folder exists.
std::size_t count(const fs::path& folder) {
  std::error_code error;
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder, error)) ++n;
  return n;
}

// Both channels hold the same value throughout. The low default rate keeps long takes small: 200 s
// is 1.6 million frames a channel, where 48000 Hz would need 9.6 million.
wav::Audio constant(double seconds, float value, std::uint32_t rate = 8000) {
  wav::Audio a;
  a.rate = rate;
  a.left.assign(static_cast<std::size_t>(std::llround(seconds * rate)), value);
  a.right = a.left;
  return a;
}

// A setup with paths and nothing else: no library, clock or sleep is given. The root is a
// subfolder of the temporary one, so recordings written beside it stay outside the library's
// folders.
struct Offline : testing::Test {
  vorn_test::TempFolder root;
  make::Setup setup;
  void SetUp() override { setup.paths = vorn_native_window::view::library::Folders::under(root.path / "library"); }
};

// One refusal for each early check, from the cheapest to the one that needs the samples. All the
// files are written first and then run through the same table.
TEST_F(Offline, RefusalsBeforeAnyHeavyWork) {
  const fs::path in = root / "in";
  // A folder with a recording's name: the extension alone would let it through, so the refusal has
  // to come from what is on disk.
  fs::create_directories(in / "x.wav");
  // 512 MiB and one byte, sparse: refused from its size alone.
  {
    // Four real bytes, then the length is stretched past the limit by one. The start looks like a
    // WAV, so a check made after opening and decoding would give another sentence.
    vorn_test::write_file(in / "big.wav", "RIFF");
    fs::resize_file(in / "big.wav", make::largest_file + 1);
  }
  // A valid file with no frames gets its own sentence, distinct from a file that has frames but no
  // level.
  make_test::write_wav(in / "empty.wav", wav::Audio{{}, {}, 48000});
  // The sentence rounds to the nearest minute: 200 s is 3.33 min and reads as 3, 215 s is 3.58 min
  // and reads as 4. A take just over the limit is therefore told it is 3 min long against a limit
  // of 3.
  make_test::write_wav(in / "long200.wav", constant(200, 0.5f));
  make_test::write_wav(in / "long215.wav", constant(215, 0.5f));
  // Exactly on the limit, 1,440,000 frames at 8000 Hz. Being told it is silent and not too long
  // shows that the limit itself is allowed.
  make_test::write_wav(in / "exactly180.wav", constant(180.0, 0.0f));
  make_test::write_wav(in / "silence.wav", constant(2, 0.0f));
  // Not zero, but about 61 dB under full scale: silence is judged against a small threshold, which
  // lies above this peak.
  make_test::write_wav(in / "quiet.wav", constant(2, 0.0009f));
  // NaN only, and NaN with infinities: the shared reader refuses such samples;
  // the maker hears them as silence.
  make_test::write_wav(in / "nan.wav", constant(2, std::numeric_limits<float>::quiet_NaN()));
  {
    // The left channel is NaN throughout and every third sample on the right is minus infinity. An
    // infinity counted as a level would make this the loudest take of all.
    wav::Audio broken = constant(2, std::numeric_limits<float>::quiet_NaN());
    for (std::size_t i = 0; i < broken.left.size(); i += 3) broken.right[i] = -std::numeric_limits<float>::infinity();
    make_test::write_wav(in / "nan-inf.wav", broken);
  }

  const struct {
    const char* file;
    std::string text;
  } cases[] = {
      {"missing.wav", "Couldn't open Take."},
      {"x.wav", "VORN makes instruments from WAV, AIFF or FLAC recordings."},
      {"big.wav", "Take is too large to capture (over 512 MB)."},
      {"empty.wav", "Take holds no sound."},
      {"long200.wav", "Take is 3 min long; VORN captures up to 3 min. Trim it first."},
      {"long215.wav", "Take is 4 min long; VORN captures up to 3 min. Trim it first."},
      // Past the length check: only the silence stops it.
      {"exactly180.wav", "Take is silent."},
      {"silence.wav", "Take is silent."},
      {"quiet.wav", "Take is silent."},
      {"nan.wav", "Take is silent."},
      {"nan-inf.wav", "Take is silent."},
  };
  // Each runs under the name Take whatever its file is called, so the sentences must use the name
  // passed in and not the path.
  for (const auto& c : cases) {
    const Making r = run_make(setup, in / c.file, "Take");
    ASSERT_FALSE(r.result) << c.file;
    EXPECT_EQ(r.result.error(), c.text) << c.file;
    // Reading is the single step reported, which shows that the refusal came before any analysis
    // or fitting began.
    EXPECT_EQ(r.steps, std::vector<CaptureStep>{CaptureStep::Reading}) << c.file;
    // These refusals are ordinary answers to the user, so none of them writes to the log.
    EXPECT_EQ(r.errors, "") << c.file;
  }
  // Nothing was made for any of them.
  EXPECT_FALSE(fs::exists(setup.paths.instruments));
}

// The peak is the largest magnitude over both channels. A NaN must neither win nor wipe out the
// largest value found so far, wherever it stands in a channel.
TEST(MakePeak, NotANumberIsLeftOut) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // With nothing but NaN and zeros the answer is 0, which is why such a take is then refused as
  // silent.
  EXPECT_EQ(make::peak(wav::Audio{{nan, 0.0f, nan}, {0.0f, nan, 0.0f}, 8000}), 0.0f);
  // The left channel gives 0.25 and the right 0.5, each beside a NaN, so the answer is 0.5.
  EXPECT_EQ(make::peak(wav::Audio{{nan, -0.25f}, {0.5f, nan}, 8000}), 0.5f);
  // The channels may differ in length: an empty right one adds nothing and is not read past its
  // end.
  EXPECT_EQ(make::peak(wav::Audio{{0.0009f}, {}, 8000}), 0.0009f);
}

// Every kind sits behind a name with a good extension. Only the gigabyte file is refused for its
// size; the others get the same sentence as a folder does. A making that waited on such a file
// would never reach the checks.
TEST_F(Offline, HostileFilesAnswerAtOnce) {
  for (const auto kind : vorn_test::hostile_kinds) {
    const fs::path file = root / "x.wav";
    // The path is the same in each round, so placing a kind has to take the place of the one
    // before it.
    ASSERT_TRUE(vorn_test::place_hostile(file, kind)) << vorn_test::hostile_name(kind);
    const Making r = run_make(setup, file, "X");
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error(), kind == vorn_test::Hostile::gigabyte
                                    ? "X is too large to capture (over 512 MB)."
                                    : "VORN makes instruments from WAV, AIFF or FLAC recordings.")
        << vorn_test::hostile_name(kind);
  }
}

// Unlike the earlier refusals this file passes the checks on name and size and fails in the
// reader, so the user gets a different sentence and the log gets the detail.
TEST_F(Offline, ATextFileIsNotReadAsSound) {
  vorn_test::write_file(root / "x.wav", "these are words, not sound\n");
  const Making r = run_make(setup, root / "x.wav", "X");
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), "Couldn't read X. VORN reads WAV, AIFF and FLAC.");
  // One whole line of ours (the reader's converter may say more of its own).
  const std::string line = "VORN capture of " + (root / "x.wav").string() + ": ";
  // The line is checked in three ways: it starts the text or follows a line break, it occurs once,
  // and a line break ends it. Text from elsewhere may stand before or after it.
  const auto at = r.errors.find(line);
  ASSERT_NE(at, std::string::npos) << r.errors;
  EXPECT_TRUE(at == 0 || r.errors[at - 1] == '\n') << r.errors;
  EXPECT_EQ(r.errors.find(line, at + 1), std::string::npos) << r.errors;
  EXPECT_NE(r.errors.find('\n', at), std::string::npos);
}

// One second at a level of 0.5 is neither too long nor silent, so the failure comes from the
// folders. A plain file at the instruments path makes it impossible to create a folder there.
TEST_F(Offline, FoldersThatCannotBeMade) {
  make_test::write_wav(root / "take.wav", constant(1, 0.5f));
  fs::create_directories(setup.paths.root);
  vorn_test::write_file(setup.paths.instruments, "a file where the folder goes");
  const Making r = run_make(setup, root / "take.wav", "Take");
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), "Couldn't make an instrument from Take.");
  EXPECT_EQ(r.errors, "");
}

// The real pipeline, once per format, into the running library.
TEST(Making, EachFormatBecomesAPlayingInstrument) {
  const struct {
    fs::path file;
    const char* id;
  } formats[] = {{takes().wav, "take"},
                 {takes().aiff, "take-2"},
                 {takes().flac, "take-3"},
                 // NaN dropouts in a real take are gaps, not a refusal.
                 {takes().nan_dropouts, "take-4"}};
  // One library serves all four rounds. Each take is named Take, so each making must step past the
  // ids of the rounds before it, and changing the order of the table changes the expected ids.
  make_test::LiveLibrary live;
  ASSERT_TRUE(live.running);
  // Set up before the first making, because the watch reports only what happens after it starts.
  vorn_test::FolderWatch watch(live.paths.instruments, IN_MOVED_TO | IN_CREATE);
  const auto setup = live.setup();
  for (const auto& f : formats) {
    const Making r = run_make(setup, f.file, "Take");
    ASSERT_TRUE(r.result) << f.file << ": " << r.result.error() << "\n" << r.errors;
    EXPECT_EQ(r.result->id, f.id);
    EXPECT_EQ(r.result->builtin, std::nullopt);
    // The full order of steps for a making that succeeds. An extra, missing or repeated report
    // fails here.
    EXPECT_EQ(r.steps, (std::vector<CaptureStep>{CaptureStep::Reading, CaptureStep::Analysing, CaptureStep::Fitting,
                                                 CaptureStep::Writing, CaptureStep::Loading}));
    // Read once with no waiting: a making returns success only when the library already has the
    // instrument ready.
    const auto state = live.catalog().snapshot();
    const auto* entry = state.entry(f.id);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->status, shelf::Status::Ready);
    EXPECT_TRUE(entry->playing);
    EXPECT_EQ(entry->origin, "recording");

    const auto definition = json::parse(vorn_test::read_file(live.paths.instruments / f.id / "definition.json"));
    ASSERT_TRUE(definition);
    EXPECT_EQ(json::find_str(*definition, "origin"), "recording");
    const std::string description(json::find_str(*definition, "description").value_or(""));
    EXPECT_TRUE(description.starts_with("Made from " + f.file.filename().string() + ", sampled from ")) << description;
    EXPECT_TRUE(description.ends_with(" notes.")) << description;
    // The page's line carries what the summary warns of.
    const std::string summary = vorn_test::read_file(live.paths.instruments / f.id / "summary.txt");
    EXPECT_FALSE(r.result->warnings.empty()) << "the lowest C is stretched an octave down";
    // Each warning must stand in the summary as a whole list line, word for word, so the page and
    // the file can't drift apart.
    for (const auto& warning : r.result->warnings)
      EXPECT_NE(summary.find("  - " + warning + "\n"), std::string::npos) << warning;
    EXPECT_TRUE(leftovers(live.paths.instruments).empty());
    // No sample file carries a NaN the take held.
    for (const auto& e : fs::recursive_directory_iterator(live.paths.instruments / f.id)) {
      if (e.path().extension() != ".wav") continue;
      // The reader refuses samples that are not numbers, so decoding at all is the proof that the
      // dropouts were not copied through.
      const std::string bytes = vorn_test::read_file(e.path());
      EXPECT_TRUE(wav::decode(wav::bytes_of(bytes))) << e.path();
    }
  }
  // The names step on as the library fills: Take, Take 2, Take 3.
  const auto state = live.catalog().snapshot();
  EXPECT_EQ(state.entry("take-3")->name, "Take 3");
  // Each folder appeared by one move; nothing was created in place.
  std::vector<std::string> moved, created;
  (void)watch.wait(
      [&](std::uint32_t mask, std::string_view name) {
        ((mask & IN_MOVED_TO) != 0 ? moved : created).emplace_back(name);
        // Never satisfied, so the wait runs its full 200 ms and gathers the queued events instead
        // of stopping at the first.
        return false;
      },
      std::chrono::milliseconds(200));
  // An exact list in order, so a folder moved in twice would fail too.
  EXPECT_EQ(moved, (std::vector<std::string>{"take", "take-2", "take-3", "take-4"}));
  for (const auto& name : created) EXPECT_TRUE(name.starts_with(".vorn-make-")) << name;
}

// A strum is answered with a character on top of a builtin instrument and not with samples of its
// own, so the result names that builtin.
TEST(Making, AStrumStandsOnTheClosestBuiltin) {
  make_test::LiveLibrary live;
  ASSERT_TRUE(live.running);
  const Making r = run_make(live.setup(), takes().strum, "Night hum");
  ASSERT_TRUE(r.result) << r.result.error() << "\n" << r.errors;
  ASSERT_TRUE(r.result->builtin);
  // The name shown must be the one that belongs to the id written in capture.json, so the answer
  // and the saved file agree on the same builtin.
  EXPECT_EQ(*r.result->builtin, make::builtin_name(*json::find_str(
                                    *json::parse(vorn_test::read_file(live.paths.instruments / "night-hum" / "capture.json")),
                                    "stands_on")));
  const fs::path folder = live.paths.instruments / "night-hum";
  // These files make up the published folder; the loop names the one that is absent.
  for (const char* file : {"attitude.json", "environment.json", "capture.json", "summary.txt", "definition.json"})
    EXPECT_TRUE(fs::is_regular_file(folder / file)) << file;
  // A character-only fit carries both characters into the library.
  EXPECT_TRUE(fs::exists(live.paths.characters / "night-hum-attitude.json"));
  EXPECT_TRUE(fs::exists(live.paths.characters / "night-hum-environment.json"));
}

TEST(Making, ARoomInTheSamplesIsNotAddedAgain) {
  // The rule: only a room baked into the samples keeps its environment back.
  for (const auto& [room, carried] : {std::pair{"baked", false}, std::pair{"dry", true}, std::pair{"song", true},
                                      std::pair{"none", true}})
    EXPECT_EQ(make::carries_environment(room), carried) << room;

  // A take played in a hall: the fit bakes the room into the samples.
  vorn_test::TempFolder in;
  // Three notes put through a hall, so that the room is part of the recording and the fit has
  // something to bake in.
  make_test::write_wav(in / "hall.wav", make_test::in_hall(make_test::piano_notes({48, 60, 72}), 2.5));
  vorn_test::TempFolder root;
  make::Setup setup;
  setup.paths = vorn_native_window::view::library::Folders::under(root.path);
  const Making r = run_make(setup, in / "hall.wav", "Hall");
  // No library runs: published all the same.
  ASSERT_FALSE(r.result);
  // An error here doesn't mean that nothing was made. Publishing comes before the library is
  // asked, so the folder stays and the sentence says that the take is captured.
  EXPECT_EQ(r.result.error(), "Hall is captured, but the instrument library is not running.");
  EXPECT_TRUE(fs::is_regular_file(setup.paths.instruments / "hall" / "definition.json"));
  const auto capture = json::parse(vorn_test::read_file(setup.paths.instruments / "hall" / "capture.json"));
  ASSERT_TRUE(capture);
  // This value is what `carries_environment` turns down, and so the attitude is saved below while
  // the environment is not. Carrying both would put the room on sounds that already have it.
  EXPECT_EQ(json::find_str(*json::find(*capture, "fit"), "room"), "baked");
  EXPECT_TRUE(fs::exists(setup.paths.characters / "hall-attitude.json"));
  EXPECT_FALSE(fs::exists(setup.paths.characters / "hall-environment.json"));
}

// After the fit: the library's answers, and a name taken at the last moment.
struct AfterTheFit : testing::Test {
  // The catalog starts empty and nothing fills it but the test. The clock moves only when the
  // making sleeps, so the whole patience passes without real waiting, and `on_sleep` then runs as
  // the library would between two polls.
  vorn_test::TempFolder root;
  make::Setup setup;
  library::Catalog catalog;
  std::chrono::steady_clock::time_point clock{};
  std::function<void()> on_sleep;

  void SetUp() override {
    setup.paths = vorn_native_window::view::library::Folders::under(root.path);
    setup.library = vorn_native_window::view::library::reading(catalog);
    setup.now = [this] { return clock; };
    setup.sleep = [this](std::chrono::milliseconds d) {
      clock += d;
      if (on_sleep) on_sleep();
    };
  }
};

// Four makings in one root, so their ids go from take to take-4, and each `on_sleep` must write to
// the id its own making is about to get. The entry first appears during a sleep, so each making
// has to find nothing and ask again.
TEST_F(AfterTheFit, TheLibraryAnswers) {
  // Refused without a word: the reason is empty.
  on_sleep = [this] {
    catalog.update([](library::State& s) {
      auto& e = s.entry_for("take");
      e.name = "Take";
      e.status = library::Status::Error;
    });
  };
  Making r = run_make(setup, takes().wav, "Take");
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), "Take is captured, but it can't play: ");
  EXPECT_EQ(r.errors, "VORN capture: the library refused take: \n");

  // Refused with errors: the first one's message.
  on_sleep = [this] {
    catalog.update([](library::State& s) {
      auto& e = s.entry_for("take-2");
      e.name = "Take 2";
      e.status = library::Status::Error;
      // Two issues, of which only the first may reach the user.
      e.errors = {library::Issue::make("definition.json", std::nullopt, "is broken"),
                  library::Issue::make("x.wav", std::nullopt, "is gone")};
    });
  };
  r = run_make(setup, takes().wav, "Take");
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), "Take 2 is captured, but it can't play: is broken");

  // Never ready: 30 s of polls, crossed at once.
  on_sleep = [this] {
    catalog.update([](library::State& s) {
      auto& e = s.entry_for("take-3");
      e.name = "Take 3";
      e.status = library::Status::Loading;
    });
  };
  const auto before = clock;
  r = run_make(setup, takes().wav, "Take");
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), "Take 3 is captured, but it is still loading.");
  // Giving up comes after the patience has passed, and at most two polls later. The clock is not
  // reset between makings, so the span is measured from `before`.
  EXPECT_GT(clock - before, make::library_patience);
  EXPECT_LE(clock - before, make::library_patience + make::library_poll * 2);

  // Ready with a version: made.
  on_sleep = [this] {
    catalog.update([](library::State& s) {
      // No name is set on this entry, yet Take 4 is expected below: the name comes from the making
      // and not from the catalog.
      auto& e = s.entry_for("take-4");
      e.status = library::Status::Ready;
      e.playing = true;
    });
  };
  r = run_make(setup, takes().wav, "Take");
  ASSERT_TRUE(r.result) << r.result.error();
  // The warnings are taken from the result itself, so this line settles the id, the name and the
  // absence of a builtin.
  EXPECT_EQ(*r.result, (make::Made{"take-4", "Take 4", std::nullopt, r.result->warnings}));
}

// A global, because the hook is a plain function with no test object to write to.
fs::path taken_at;
void take_the_name(const fs::path& target) {
  taken_at = target;
  fs::create_directories(target);
  vorn_test::write_file(target / "mine.txt", "someone else's");
}

TEST_F(AfterTheFit, ANameTakenJustBeforeTheMoveIsLeftAlone) {
  // The hook runs between the choice of a free name and the move, the one moment when somebody
  // else can still take it. It stays set for the whole process, so it is cleared before the first
  // check that could leave the test early.
  vorn_base::set_before_move(take_the_name);
  const Making r = run_make(setup, takes().wav, "Take");
  vorn_base::set_before_move(nullptr);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), "Couldn't make an instrument from Take.");
  EXPECT_EQ(taken_at, setup.paths.instruments / "take");
  EXPECT_TRUE(r.errors.starts_with("VORN capture: publish " + (setup.paths.instruments / "take").string() + ": "))
      << r.errors;
  // What was there stays as it was; this making's files are gone.
  EXPECT_EQ(count(setup.paths.instruments / "take"), 1u);
  EXPECT_EQ(vorn_test::read_file(setup.paths.instruments / "take" / "mine.txt"), "someone else's");
  // The characters go too: a failed publish must not leave files there for an instrument that
  // doesn't exist.
  EXPECT_EQ(count(setup.paths.characters), 0u);
  EXPECT_TRUE(leftovers(setup.paths.instruments).empty());
}

}  // namespace
