/*
 * Exercises saved chains from reading their bytes to listing, importing and renaming them in a
 * folder, and the write_new() call that puts a file in place. Tests that need a folder work on
 * real files in a temporary one of their own, so none depends on what another left behind. The
 * last two look from outside the process: one compares the file events a watcher logs, the other
 * forks two importers that compete for the same id.
 */
#include "vorn-file/src/kinds/chain.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "vorn-file/tests/folder_fixture.h"

namespace {

using namespace vorn_file_test;
namespace chain = vorn_file::kinds::chain;
using vorn_instrument::rack::shipped_chains;

// Turns both outcomes into one string, so a test can compare acceptance and the exact sentence of
// a refusal in the same way.
std::string refusal(std::string_view bytes) {
  auto read = chain::read(bytes);
  return read ? "ok" : read.error();
}

TEST(ChainRead, Sentences) {
  // JSON allows trailing spaces, so the padding changes the size and nothing else: 4194304 bytes
  // are read, one more is refused.
  std::string padded = chain_text("mine", "Mine");
  padded.append(4194304 - padded.size(), ' ');
  EXPECT_EQ(refusal(padded), "ok");
  EXPECT_EQ(refusal(padded + " "), "This file is too large to be a saved chain.");
  EXPECT_EQ(refusal("[1,"), "This file isn't a saved chain (it isn't readable JSON).");
  // A version that isn't a number means the file is no chain at all, while a readable but higher
  // one, as in the next case, asks for an update.
  EXPECT_EQ(refusal(R"({"format": "vorn.chain/x"})"), "This file isn't a saved chain.");
  EXPECT_EQ(refusal(R"({"format": "vorn.chain/2"})"), "This chain was made with a newer VORN. Update VORN to import it.");
  EXPECT_TRUE(refusal(chain_text("Bad", "Mine")).starts_with("This chain can't be used: "));
}

TEST(ChainFolder, OwnAndGetSkipWhatIsNotTheUsersChain) {
  TempFolder dir;
  const auto& shipped = shipped_chains().front();
  // Three of these five files must not be listed: one carries a shipped chain's id, one is hidden
  // and one isn't .json. other.json is listed although its name and its id differ.
  write_file(dir / "a.json", chain_text(shipped.id, "Copy"));
  write_file(dir / ".hidden.json", chain_text("hidden", "Hidden"));
  write_file(dir / "notes.txt", chain_text("notes", "Notes"));
  write_file(dir / "other.json", chain_text("elsewhere", "Elsewhere"));
  write_file(dir / "mine.json", chain_text("mine", "Mine"));
  const auto mine = chain::own(dir.path);
  ASSERT_EQ(mine.size(), 2u);
  // The expected order matches the file names, mine.json before other.json; by id or by chain name
  // "elsewhere" would come first.
  EXPECT_EQ(mine[0].id, "mine");
  EXPECT_EQ(mine[1].id, "elsewhere");
  EXPECT_TRUE(chain::get(dir.path, "mine"));
  EXPECT_FALSE(chain::get(dir.path, "other"));  // its content carries another id
  EXPECT_FALSE(chain::get(dir.path, shipped.id));
  // A folder that doesn't exist yet counts as one without chains, not as an error.
  EXPECT_TRUE(chain::own(dir / "missing").empty());
}

TEST(ChainImport, NamesAndIds) {
  TempFolder dir;
  const auto first = chain::import(chain_text("mine", "Mine"), dir.path);
  ASSERT_TRUE(first) << first.error();
  // The last field says whether the chain was there already; false means this import stored it.
  EXPECT_EQ(*first, (chain::ImportedChain{"mine", "Mine", false}));
  EXPECT_EQ(read_file(dir / "mine.json"), chain::file_bytes(*chain::get(dir.path, "mine")));
  // The same name and content under another id is still the same chain: nothing new is stored, and
  // the result carries the stored id "mine", not "other-id".
  EXPECT_EQ(chain::import(chain_text("other-id", "Mine"), dir.path).value(),
            (chain::ImportedChain{"mine", "Mine", true}));

  const auto& shipped = shipped_chains().front();
  const auto named = chain::import(chain_text("copy", shipped.name), dir.path);
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->name, shipped.name + " 2");
  // This chain differs in content, so it is stored as another one. " 2" went to the import above,
  // which makes " 3" the next free name.
  EXPECT_EQ(chain::import(chain_text("copy", shipped.name, R"([{"type": "gain", "gain_db": -3}])"), dir.path)->name,
            shipped.name + " 3");
  EXPECT_EQ(chain::import(chain_text(shipped.id, "Fresh"), dir.path)->id, shipped.id + "-2");

  // A numbered name has to stay within 48 characters. Room for " 2" leaves 46, which are the 45
  // n's and a space; that space goes too, and the result has 47 characters.
  const std::string long_name = std::string(45, 'n') + " xy";  // 48 characters
  write_file(dir / "long.json", chain_text("long", long_name));
  EXPECT_EQ(chain::import(chain_text("long2", long_name, R"([{"type": "gain", "gain_db": -3}])"), dir.path)->name,
            std::string(45, 'n') + " 2");
}

TEST(ChainRename, Rules) {
  TempFolder dir;
  ASSERT_TRUE(chain::import(chain_text("mine", "Mine"), dir.path));
  ASSERT_TRUE(chain::import(chain_text("warm", "Warm"), dir.path));
  EXPECT_EQ(chain::rename(dir.path, "mine", "  Big   room ")->name, "Big room");
  // Renaming changes the name inside the file and leaves the id alone, so the chain is still found
  // as "mine".
  EXPECT_EQ(chain::get(dir.path, "mine")->name, "Big room");
  const std::string sentence = "A chain's name is 1 to 48 characters.";
  EXPECT_EQ(chain::rename(dir.path, "mine", std::string(49, 'x')).error(), sentence);
  // Spaces are trimmed before the length is checked, so a blank name has 0 characters and gets the
  // same sentence as one of 49.
  EXPECT_EQ(chain::rename(dir.path, "mine", "   ").error(), sentence);
  EXPECT_EQ(chain::rename(dir.path, "mine", "Warm").error(),
            "You have a chain called \u201cWarm\u201d already. Choose another name.");
  // Names of shipped chains are taken as well, although no file in the folder holds them.
  EXPECT_EQ(chain::rename(dir.path, "mine", shipped_chains().front().name).error(),
            "You have a chain called \u201c" + shipped_chains().front().name + "\u201d already. Choose another name.");
  EXPECT_EQ(chain::rename(dir.path, "gone", "X").error(), "That chain is no longer in your library.");
  // Renaming to the name it already has must not touch the file. The pause makes a rewrite show up
  // as a later write time.
  const auto before = fs::last_write_time(dir / "mine.json");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(chain::rename(dir.path, "mine", "Big room"));
  EXPECT_EQ(fs::last_write_time(dir / "mine.json"), before);
}

TEST(WriteNew, NeverReplacesAndSyncsBeforeTheName) {
  TempFolder dir;
  const fs::path target = dir / "x.json";
  write_file(target, "theirs");
  auto taken = chain::write_new(target, "ours");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(vorn_base::already_exists(taken.error()));
  EXPECT_EQ(read_file(target), "theirs");
  // Counts hidden entries too, so a partial file left behind by the refused write would make this
  // 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(WriteNew, AWatcherSeesTheHiddenPartialThenOneArrival) {
  if (std::system("command -v inotifywait > /dev/null") != 0) GTEST_SKIP() << "inotifywait (inotify-tools) is missing";
  TempFolder dir;
  // Both logs lie outside the watched chains folder; inside it, the watcher's own output would
  // raise events.
  const fs::path log = dir / "events.log";
  fs::create_directories(dir / "chains");
  const fs::path said = dir / "watcher.log";
  // The shell puts the watcher in the background and prints its process id. The watcher's output
  // goes to files, so the pipe carries that number alone and pclose() doesn't wait for the watcher
  // to end.
  const std::string command = "inotifywait -m -e create,moved_to,close_write --format '%e %f' '" +
                              (dir / "chains").string() + "' > '" + log.string() + "' 2> '" + said.string() +
                              "' & echo $!";
  FILE* started = ::popen(command.c_str(), "r");
  int watcher = 0;
  ASSERT_EQ(std::fscanf(started, "%d", &watcher), 1);
  ::pclose(started);
  // The watcher says when its watch is set up, and each event is a line: a
  // wait for either, not a sleep a busy machine may outlast.
  const auto within = [](const auto& ready) {
    // Gives up after 2000 waits of 5 ms, at least 10 seconds, and goes on; the checks that follow
    // then report what is missing.
    for (int i = 0; i < 2000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  within([&] { return read_file(said).find("Watches established") != std::string::npos; });
  ASSERT_TRUE(chain::write_new(dir / "chains/x.json", "bytes"));
  // The move is the last event expected, so once it is logged the lines before it are there as
  // well.
  within([&] { return read_file(log).find("MOVED_TO") != std::string::npos; });
  ::kill(watcher, SIGTERM);
  // The process id in the name keeps the partial files of two programs writing the same target
  // apart.
  const std::string partial = ".x.json." + std::to_string(::getpid()) + ".partial";
  // The target's name first appears through the move, after the partial is closed, so nobody
  // watching can open a half-written x.json.
  EXPECT_EQ(read_file(log), "CREATE " + partial + "\nCLOSE_WRITE,CLOSE " + partial + "\nMOVED_TO x.json\n");
}

TEST(ChainImport, TwoProgramsImportingOneIdAtOnceReplaceNothing) {
  TempFolder dir;
  // Runs in a forked child and must not return, or the child would carry on with the parent's
  // test. _exit() skips destructors and exit handlers copied from the parent, and status 1 reports
  // a failed import.
  auto run = [&](char who) {
    for (int i = 0; i < 40; ++i) {
      // Names run from a0 to a39 and b0 to b39, 80 different ones, while the id is "same" each
      // time, so each import after the first has to find a free id.
      const std::string name = std::string(1, who) + std::to_string(i);
      if (!chain::import(chain_text("same", name), dir.path)) ::_exit(1);
    }
    ::_exit(0);
  };
  const pid_t a = ::fork();
  if (a == 0) run('a');
  const pid_t b = ::fork();
  if (b == 0) run('b');
  int sa = 0, sb = 0;
  ::waitpid(a, &sa, 0);
  ::waitpid(b, &sb, 0);
  // WEXITSTATUS has a meaning only after a normal exit, hence WIFEXITED first; a child killed by a
  // signal fails here too.
  ASSERT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
  ASSERT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);
  const auto stored = chain::own(dir.path);
  EXPECT_EQ(stored.size(), 80u);
  std::set<std::string> names, ids;
  for (const auto& c : stored) {
    names.insert(c.name);
    ids.insert(c.id);
  }
  EXPECT_EQ(names.size(), 80u);  // every chain survived: none replaced another
  EXPECT_EQ(ids.size(), 80u);
}

}  // namespace
