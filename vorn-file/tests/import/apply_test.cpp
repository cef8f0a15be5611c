/*
 * Runs planned imports against a real data folder and checks which files arrive, which don't, and
 * that no staging folder is left. Imported holds the folder, the opened song and the store, and
 * makes plans on request. Several tests change something between planning and applying: a digest,
 * a target file or the holder of the lock. The last test kills a child process during staging and
 * lets the next import clean up.
 */
#include "vorn-file/src/import/apply.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vorn-file/src/store/data_dir.h"
#include "vorn-file/tests/import/song_fixture.h"
#include "vorn-file/tests/store/forwarding.h"

namespace {

using namespace vorn_file_test;
using vorn_file::import::apply::apply_import;
using vorn_file::import::plan::plan_import;
using vorn_file::store::data_dir::DataDir;

// The members' order matters: `store` is built from the path of `dir` and, since destruction runs
// in reverse, is gone before the folder is removed.
struct Imported {
  TempFolder dir;
  std::unique_ptr<OpenedSong> song;
  DataDir store{dir.path};
  explicit Imported(const SongParts& parts = {}) : song(song_file(parts)) {}
  // Plans against the library as it is at the call, so a plan taken before an install differs from
  // one taken after it. A failed plan is reported with its sentence.
  vorn_file::import::plan::Plan plan() {
    auto p = plan_import(*song->file, store);
    EXPECT_TRUE(p) << p.error().text();
    return std::move(*p);
  }
  // The name comes from the default take, so this path is right only for tests that leave
  // SongParts::take alone.
  fs::path take_path() const { return dir / ("audio/" + take_name(SongParts{}.take) + ".wav"); }
};

TEST(ApplyImport, InstallsEveryFileAndLeavesNoStaging) {
  Imported t;
  auto applied = apply_import(*t.song->file, t.plan(), t.store);
  ASSERT_TRUE(applied) << applied.error().text();
  // The five installs are the sample, the take's JSON and WAV, the character and the instrument.
  EXPECT_EQ(applied->installed, 5u);
  EXPECT_EQ(read_file(t.take_path()), SongParts{}.take);
  EXPECT_EQ(read_file(t.dir / "characters/warm.json"), SongParts{}.character);
  EXPECT_EQ(read_file(t.dir / "instruments/keys/definition.json"), SongParts{}.definition);
  EXPECT_EQ(staging_left(t.dir.path), 0u);

  // Nothing left to write: the import still begins and finishes.
  auto again = apply_import(*t.song->file, t.plan(), t.store);
  ASSERT_TRUE(again);
  // The second plan is made after the first install and finds everything present, so it has
  // nothing to write and the count is 0, not 5.
  EXPECT_EQ(again->installed, 0u);
}

TEST(ApplyImport, ADamagedEntryStopsBeforeAnyInstall) {
  Imported t;
  auto plan = t.plan();
  // The plan's expected digest is changed while the archive stays intact, which makes a good entry
  // look damaged. The path is read before the plan is moved away, because the error must name it.
  std::get<vorn_file::import::plan::Archived>(plan.writes[1].source).sha256 = std::string(64, '0');
  const std::string path = std::get<vorn_file::import::plan::Archived>(plan.writes[1].source).path;
  EXPECT_EQ(apply_import(*t.song->file, std::move(plan), t.store).error().text(),
            "VORN file: " + path + " is damaged (its SHA-256 does not match).");
  // The sample's own digest was untouched, yet it must be absent too: one bad entry stops the
  // import before the first file is put in place.
  EXPECT_FALSE(fs::exists(t.dir / ("audio/samples/" + vorn_file::hash::sha256(SongParts{}.sample) + ".wav")));
  EXPECT_FALSE(fs::exists(t.dir / "characters/warm.json"));
  EXPECT_EQ(staging_left(t.dir.path), 0u);
}

TEST(ApplyImport, AnInstrumentTheLibraryRejectsStopsBeforeAnyInstall) {
  SongParts parts;
  // The definition is valid JSON with a format and an id but nothing to play, so it gets through
  // opening and planning and is refused only when the import is applied.
  parts.definition = R"({"format": "vorn.instrument/1", "id": "keys"})";
  Imported t(parts);
  const auto refused = apply_import(*t.song->file, t.plan(), t.store);
  ASSERT_FALSE(refused);
  const auto& r = std::get<vorn_file::error::Refused>(refused.error().value);
  EXPECT_EQ(r.entry, "instruments/keys/definition.json");
  // Only the start of the reason is pinned; the rest may vary with what the instrument check
  // reports.
  EXPECT_TRUE(r.reason.starts_with("does not play: ")) << r.reason;
  EXPECT_FALSE(fs::exists(t.take_path()));
  EXPECT_EQ(staging_left(t.dir.path), 0u);
}

TEST(ApplyImport, ATargetThatAppearedAfterPlanningKeepsEarlierInstalls) {
  Imported t;
  auto plan = t.plan();
  // The file appears after the plan judged the name free, so the conflict is met only while
  // installing.
  write_file(t.take_path(), "someone else's");
  EXPECT_EQ(apply_import(*t.song->file, std::move(plan), t.store).error().text(),
            "audio/" + take_name(SongParts{}.take) + ".wav: already exists; nothing was replaced");
  EXPECT_EQ(read_file(t.take_path()), "someone else's");
  // Installs go sample, take, character. The sample was in place before the conflict and stays,
  // while the character comes later and is never reached. Installs already done are not rolled
  // back.
  EXPECT_TRUE(fs::exists(t.dir / ("audio/samples/" + vorn_file::hash::sha256(SongParts{}.sample) + ".wav")));
  EXPECT_FALSE(fs::exists(t.dir / "characters/warm.json"));
  EXPECT_EQ(staging_left(t.dir.path), 0u);
}

// Two imports of one song plan side by side; the one that takes the lock
// second finds every file it planned already in place, with its own bytes.
TEST(ApplyImport, TargetsAnotherImportPutInPlaceWithTheSameBytesCountAsInstalled) {
  Imported t;
  // `late` is planned while the library is still empty, so it lists all five files although
  // `early` installs them first. Existing targets with equal bytes are accepted and counted, so
  // the result is 5.
  auto late = t.plan();
  auto early = apply_import(*t.song->file, t.plan(), t.store);
  ASSERT_TRUE(early) << early.error().text();
  auto applied = apply_import(*t.song->file, std::move(late), t.store);
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(applied->installed, 5u);
  EXPECT_EQ(read_file(t.take_path()), SongParts{}.take);
  EXPECT_EQ(read_file(t.dir / "characters/warm.json"), SongParts{}.character);
  EXPECT_EQ(staging_left(t.dir.path), 0u);
}

TEST(ApplyImport, CheckingACharacterThatWasNeverStagedFails) {
  Imported t;
  const auto plan = t.plan();
  // begin opens the import but nothing is staged, and check is called directly. It must report the
  // missing character instead of passing over it. finish then ends the import.
  ASSERT_TRUE(t.store.begin());
  EXPECT_EQ(vorn_file::import::apply::check(plan, t.store).error().text(), "characters/warm.json: is not staged");
  EXPECT_TRUE(t.store.finish());
}

TEST(ApplyImport, AnotherImportHoldsTheLock) {
  Imported t;
  // A second store over the same folder takes the lock first, so the lock must also hold between
  // two objects in one process.
  DataDir other(t.dir.path);
  ASSERT_TRUE(other.begin());
  EXPECT_EQ(apply_import(*t.song->file, t.plan(), t.store).error().text(),
            "import: another import is running; try again when it ends");
  EXPECT_TRUE(other.finish());
}

// Dies halfway through the first staged file.
class DiesWhileStaging final : public Forwarding {
 public:
  using Forwarding::Forwarding;
  // Replaces the caller's writer with one that writes four bytes and then kills the process.
  // SIGKILL can't be caught, so no destructor or cleanup runs and the staging folder stays as
  // after a crash.
  vorn_file::Result<> stage(const vorn_file::store::Place& p, const vorn_file::store::Writer&) override {
    return Forwarding::stage(p, [](vorn_file::container::io::Sink& sink) -> vorn_file::Result<> {
      (void)sink.write("half");
      ::raise(SIGKILL);
      return {};
    });
  }
};

TEST(ApplyImport, AChildKilledWhileStagingLeavesTheLibraryUnchanged) {
  Imported t;
  auto plan = t.plan();
  // The plan is made before the fork, so the child only has to apply it. Should it survive
  // staging, it leaves through _exit without running the parent's test cleanup, and the signal
  // check below fails.
  const pid_t child = ::fork();
  if (child == 0) {
    DiesWhileStaging dying(t.store);
    (void)apply_import(*t.song->file, std::move(plan), dying);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  // One staging folder proves that the child got as far as staging; without it the missing library
  // files would show little.
  EXPECT_EQ(staging_left(t.dir.path), 1u);
  EXPECT_FALSE(fs::exists(t.dir / "audio/samples" / (vorn_file::hash::sha256(SongParts{}.sample) + ".wav")));
  EXPECT_FALSE(fs::exists(t.take_path()));
  // The lock died with the child; the next import cleans up after it.
  auto applied = apply_import(*t.song->file, t.plan(), t.store);
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(staging_left(t.dir.path), 0u);
}

}  // namespace
