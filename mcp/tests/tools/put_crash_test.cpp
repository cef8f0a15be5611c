// A put of three samples that drops the folder's attitude.json, failed at
// each rename and killed after each step: the folder holds the old
// instrument whole, attitude.json included, or the new one.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "instrument/src/chain/character.h"
#include "mcp/src/tools/instruments.h"
#include "mcp/src/util.h"
#include "mcp/tests/tools/fixture.h"

namespace vorn_mcp::tools::test {
namespace {

using Tree = std::vector<std::pair<std::string, std::string>>;

struct PutCrash : ToolTest {
  Value args(std::string_view name, double hz) const {
    Value definition = parse(sampled("x", {"samples/a.wav", "samples/b.wav", "samples/c.wav"}));
    definition["name"] = std::string(name);
    Value samples = Value::array();
    for (std::string_view file : {"samples/a.wav", "samples/b.wav", "samples/c.wav"}) {
      samples.push_back(Value{{"file", file}, {"wav_base64", util::base64_encode(wav(hz))}});
      // From 220 the three files get 220, 330 and 495 Hz, from 330 they get 330, 495 and 742.5. So
      // each file name holds different audio in the old and the new instrument, and a mix of the
      // two shows up in the tree.
      hz *= 1.5;
    }
    return Value{{"definition", definition}, {"samples", samples}};
  }
  // The old instrument with its folder attitude; gives its tree.
  Tree old_instrument() const {
    // Starts from nothing, as the round before may have left either instrument here.
    fs::remove_all(instrument("x"));
    auto put = instruments::put_instrument(ctx(), args("Old", 220));
    EXPECT_TRUE(put) << put.error().message;
    Value attitude = parse(*vorn_instrument::chain::character("worn-cassette"));
    attitude["id"] = "my-tape";
    library::test::put(instrument("x") / "attitude.json", json::dump_pretty(attitude) + "\n");
    return tree(instrument("x"));
  }
  Value new_args() const {
    Value a = args("New", 330);
    a["drop_folder_characters"] = Value::array({"attitude"});
    return a;
  }
};

TEST_F(PutCrash, EachFailedRenameKeepsTheOldInstrument) {
  // Static, so that the hook can use them without a capture.
  static int fail_at, renames;
  // a, b and c in, attitude.json aside, definition.json in.
  for (fail_at = 1; fail_at <= 5; ++fail_at) {
    const Tree before = old_instrument();
    renames = 0;
    lib->publish_rename = [](const char* from, const char* to) {
      // Only this one call fails. Later ones go through, so a rename made to undo the put is not
      // hindered.
      if (++renames == fail_at) {
        errno = EIO;
        return -1;
      }
      return ::rename(from, to);
    };
    auto put = instruments::put_instrument(ctx(), new_args());
    // Taken off before the next round, whose old_instrument needs a put that succeeds.
    lib->publish_rename = nullptr;
    ASSERT_FALSE(put) << "at " << fail_at;
    EXPECT_EQ(tree(instrument("x")), before) << "at " << fail_at;
  }
}

TEST_F(PutCrash, KilledAfterEachStepTheNextStartFindsOldOrNew) {
  const Tree before = old_instrument();
  ASSERT_TRUE(instruments::put_instrument(ctx(), new_args()));
  const Tree after = tree(instrument("x"));
  ASSERT_NE(after, before);
  ASSERT_EQ(after.size(), 4u) << "attitude.json is gone";

  static std::size_t kill_at;
  // Three samples linked aside and moved in, attitude.json aside, the definition linked aside and moved in.
  const std::size_t steps = 9;
  std::size_t olds = 0, news = 0;
  // The extra round, kill_at 10, lies past the last step: the child is not killed and the put
  // completes.
  for (kill_at = 1; kill_at <= steps + 1; ++kill_at) {
    ASSERT_EQ(old_instrument(), before);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Set in the child alone, so the parent's library gets no hook. SIGKILL cannot be caught, so
      // no destructor or clean-up in the put runs after it.
      lib->after_publish_step = [](std::size_t done) {
        if (done == kill_at) ::raise(SIGKILL);
      };
      (void)instruments::put_instrument(ctx(), new_args());
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::testing::internal::CaptureStderr();
    // A second Library on the same folder stands for the next start. The child has been waited
    // for, so it can no longer write there.
    library::Library::make(dir).clean_staging();
    (void)::testing::internal::GetCapturedStderr();
    const Tree now = tree(instrument("x"));
    if (kill_at > steps) {
      EXPECT_TRUE(WIFEXITED(status));
      EXPECT_EQ(now, after);
    } else {
      EXPECT_TRUE(WIFSIGNALED(status)) << kill_at;
      EXPECT_TRUE(now == before || now == after) << "killed after step " << kill_at;
    }
    (now == before ? olds : news)++;
    EXPECT_FALSE(fs::exists(lib->instruments() / ".vorn-mcp-staging") &&
                 !fs::is_empty(lib->instruments() / ".vorn-mcp-staging"))
        << "staging is cleaned";
  }
  // Stricter than the check in the loop: a kill after any of the nine steps, the last one
  // included, ends with the old instrument, and only the put left to finish gives the new one.
  EXPECT_EQ(olds, steps);
  EXPECT_EQ(news, 1u);
}

}  // namespace
}  // namespace vorn_mcp::tools::test
