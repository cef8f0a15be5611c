// A song switch killed at each of its steps: the next start must find one
// open song, no switch left over, and every song's music still on disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "native-window/src/songs/songs.h"
#include "native-window/tests/songs/fixture.h"

namespace {

using namespace songs_test;
using songs::Songs;
using vorn_test::TempFolder;

// Stays 0 in the parent, which is none of the steps tested; the child sets its own copy after the
// fork.
int kill_at = 0;
constexpr int inside_load = 100;

// SIGKILL cannot be caught, so no destructor or clean-up runs and the files stay just as the step
// left them.
void maybe_die(int step) {
  if (step == kill_at) ::raise(SIGKILL);
}

class DyingEngine final : public songs::Engine {
 public:
  explicit DyingEngine(fs::path data) : inner_(std::move(data)) { inner_.live = song(60); }
  vorn_base::Result<songs::SongCapture> capture() override { return inner_.capture(); }
  vorn_base::Result<void> save() override { return inner_.save(); }
  vorn_base::Result<std::uint64_t> load(const std::optional<Value>& document, std::array<std::uint64_t, 2> mark,
                                        double bpm) override {
    // The engine has already taken the new song when the kill comes, but the caller never receives
    // the revision.
    auto revision = inner_.load(document, mark, bpm);
    maybe_die(inside_load);
    return revision;
  }

 private:
  ScriptedEngine inner_;
};

// A missing or unreadable song adds -1, and one song may be found twice, so the result is fit for
// asking whether a pitch is present, not for counting songs.
std::vector<int> pitches_on_disk(const fs::path& data) {
  std::vector<int> found;
  found.push_back(pitch_of(load(data / "current-loop.json")));
  for (const fs::path& folder : {data / "songs", data / "songs" / "cleared"}) {
    for (const std::string& name : names_in(folder)) {
      if (name.ends_with(".json") && name != "index.json") found.push_back(pitch_of(load(folder / name)));
    }
  }
  return found;
}

TEST(SongSwitchCrash, EveryStepLeavesOneOpenSongAndAllMusic) {
  struct Case {
    int step;
    const char* name;
    bool target_open;  // the next start finishes the switch
  };
  // The turning point lies between 12 and 13: a switch killed at step 12 or before is undone by
  // the next start, and from 13 on it is finished.
  const Case cases[] = {{5, "after save", false},  {7, "prepared", false}, {8, "the move", false},
                        {9, "swapped", false},     {10, "loading", false}, {inside_load, "inside load", false},
                        {12, "after load", false}, {13, "loaded", true},   {14, "the second save", true},
                        {15, "the commit", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    std::string from, to;
    {
      auto list = Songs::open(dir.path).value();
      from = list.index().current;
      to = list.create_empty("Target").value();
      // The target's music (61) lies in its own file and the open song's (60) in
      // current-loop.json, so a pitch tells which song is where.
      put(list.song_file(to), song(61));
      put(dir / "current-loop.json", song(60));
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      kill_at = c.step;
      songs::set_after_step(&maybe_die);
      auto list = Songs::open(dir.path);
      // `_exit` keeps the child out of the test runner's own ending. Code 2 means that the list
      // did not open, 3 that the switch returned without reaching the step; both fail the signal
      // check below.
      if (!list) ::_exit(2);
      DyingEngine engine(dir.path);
      (void)list->open_song(to, engine);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    auto list = Songs::open(dir.path);
    ASSERT_TRUE(list) << list.error();
    EXPECT_FALSE(list->index().opening);
    EXPECT_EQ(list->index().current, c.target_open ? to : from);
    // The open song lives in current-loop.json, so a song file under its id would be a second
    // copy.
    EXPECT_FALSE(fs::exists(list->song_file(list->index().current)));
    const std::vector<int> found = pitches_on_disk(dir.path);
    EXPECT_NE(std::find(found.begin(), found.end(), 60), found.end());
    EXPECT_NE(std::find(found.begin(), found.end(), 61), found.end());
    EXPECT_EQ(pitch_of(load(dir / "current-loop.json")), c.target_open ? 61 : 60);
  }
}

}  // namespace
