/*
 * Runs the rename and delete calls for chains on files that the tests write into a chains folder
 * by hand. The `Chains` struct sends the calls through a real session and lists what its rack view
 * shows, so a test can check the reply, the file and the view one after another. The last test
 * takes a scripted session with a clock moved by hand instead, to measure how long a reply waits
 * for a session that stays silent.
 */
#include "desktop/src/library_files/chains.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "desktop/tests/support/session.h"
#include "instrument/src/rack/document.h"
#include "desktop/tests/support/scripted.h"
#include "test-support/src/scoped_env.h"
#include "test-support/src/shell/jobs.h"
#include "test-support/src/temp_folder.h"

namespace chains_test {

namespace fs = std::filesystem;
namespace files = vorn_desktop::library_files;
namespace json = vorn_base::json;
using vorn_test::read_file;
using vorn_test::write_file;

// Id and name are pasted in without escaping, so they must hold no quotes or backslashes.
std::string chain_text(std::string_view id, std::string_view name) {
  return R"({"format": "vorn.chain/1", "id": ")" + std::string(id) + R"(", "name": ")" + std::string(name) +
         R"(", "units": []})";
}

// The page's calls on the real session, whose rack view lists the chains.
struct Chains {
  // The order of the members matters. The library variable is cleared before the session starts,
  // so the chains folder lies in the session's data; `qa` precedes the two variables made from its
  // path, and `folder` comes last because it needs `s`.
  vorn_test::ScopedEnv library_dir{"VORN_LIBRARY_DIR", std::nullopt};
  vorn_desktop_test::Session s{true, {}, nullptr, true};
  vorn_test::TempFolder qa;
  vorn_test::ScopedEnv qa_dir{"VORN_DESKTOP_QA_DIR", qa.path.string()};
  vorn_test::ScopedEnv qa_trash{"VORN_DESKTOP_QA_TRASH", (qa / "trash").string()};
  fs::path folder = files::chains_dir(s.data.path);

  // 47 is the bridge version the calls accept. The name is sent just when one is given, so a
  // delete normally goes out without it.
  vorn_platform::shell::Answer call(std::string_view name, std::string_view id, std::optional<std::string> new_name = {},
                                    std::uint32_t version = 47) {
    auto args = json::Value::object();
    args["version"] = version;
    args["id"] = std::string(id);
    if (new_name) args["name"] = *new_name;
    return s.call(name, std::move(args));
  }
  // The names the session's rack view lists for the person's own chains.
  std::vector<std::string> listed() const {
    std::vector<std::string> names;
    // Host and racks can both be absent from a snapshot. The list is then empty, which is why the
    // tests ask for a name repeatedly instead of once.
    const auto status = s.handle().snapshot();
    if (status.host && status.host->racks) {
      for (const auto& c : status.host->racks->chains) {
        if (!c.builtin) names.push_back(c.name);
      }
    }
    return names;
  }
};

TEST(ChainFiles, TheFolderFollowsTheLibrary) {
  vorn_test::ScopedEnv unset{"VORN_LIBRARY_DIR", std::nullopt};
  EXPECT_EQ(files::chains_dir("/data"), fs::path("/data/chains"));
  // With the variable set, its folder replaces the data folder as the parent: `/data` no longer
  // appears in the result.
  vorn_test::ScopedEnv set{"VORN_LIBRARY_DIR", "/lib"};
  EXPECT_EQ(files::chains_dir("/data"), fs::path("/lib/chains"));
}

TEST(ChainFiles, RenameThenDeleteReachTheSessionsRackView) {
  Chains c;
  write_file(c.folder / "warm-tape.json", chain_text("warm-tape", "Warm Tape"));
  const std::string shipped_id = vorn_instrument::rack::shipped_chains().front().id;
  const std::string shipped_name = vorn_instrument::rack::shipped_chains().front().name;
  write_file(c.folder / (shipped_id + ".json"), chain_text(shipped_id, "Mine"));
  // File name and document disagree here, `warm` against `cold`, so the file must not be reachable
  // as `warm`.
  write_file(c.folder / "warm.json", chain_text("cold", "Cold"));

  for (const char* command : {"desktop_chain_rename", "desktop_chain_delete"}) {
    // The id exists and the name is valid, so the refusal can come from version 46 alone.
    EXPECT_EQ(c.call(command, "warm-tape", "X", 46).error(), "Unsupported VORN desktop bridge version");
  }
  // Shipped ids and a file whose document names another id are no chains of
  // the person's own, whatever the folder holds.
  for (const std::string& id : {shipped_id, std::string("warm")}) {
    EXPECT_EQ(c.call("desktop_chain_rename", id, "New").error(), "That chain is no longer in your library.");
    EXPECT_EQ(c.call("desktop_chain_delete", id).error(),
              "That chain is no longer one of yours. Shipped chains can't be deleted.");
  }
  EXPECT_TRUE(fs::exists(c.folder / "warm.json"));

  // The same words with other spaces write nothing.
  const std::string stored = read_file(c.folder / "warm-tape.json");
  // Outer spaces go and inner runs shrink to one, so this is `Warm Tape` again. The reply looks
  // like that of any successful rename; the unchanged file shows that nothing happened.
  auto same = c.call("desktop_chain_rename", "warm-tape", "  Warm   Tape ");
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(json::dump(*same), R"({"kind":"chain","id":"warm-tape","name":"Warm Tape","existing":true})");
  EXPECT_EQ(read_file(c.folder / "warm-tape.json"), stored);

  // 49 characters are one too many, and the 48 tried below are just allowed. That longest name
  // really is stored, so the next rename starts from it.
  EXPECT_EQ(c.call("desktop_chain_rename", "warm-tape", std::string(49, 'a')).error(),
            "A chain's name is 1 to 48 characters.");
  // Names of shipped chains are taken too, not just those of files in the folder.
  EXPECT_EQ(c.call("desktop_chain_rename", "warm-tape", shipped_name).error(),
            "You have a chain called “" + shipped_name + "” already. Choose another name.");
  EXPECT_TRUE(c.call("desktop_chain_rename", "warm-tape", std::string(48, 'a')));

  // A rename changes the name inside the document. The id stays, and with it the file name
  // `warm-tape.json` that the delete below relies on.
  auto renamed = c.call("desktop_chain_rename", "warm-tape", "Hot Tape");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(json::dump(*renamed), R"({"kind":"chain","id":"warm-tape","name":"Hot Tape","existing":true})");
  EXPECT_TRUE(vorn_desktop_test::eventually([&] {
    const auto names = c.listed();
    return std::find(names.begin(), names.end(), "Hot Tape") != names.end();
  }));

  auto deleted = c.call("desktop_chain_delete", "warm-tape");
  ASSERT_TRUE(deleted) << deleted.error();
  // The reply to a delete carries the last name the chain had; `existing` is now false.
  EXPECT_EQ(json::dump(*deleted), R"({"kind":"chain","id":"warm-tape","name":"Hot Tape","existing":false})");
  EXPECT_FALSE(fs::exists(c.folder / "warm-tape.json"));
  // The file is moved to the trash folder set by the fixture, not erased, and it holds the renamed
  // document.
  EXPECT_EQ(read_file(c.qa / "trash/warm-tape.json").find("Hot Tape") != std::string::npos, true);
  EXPECT_TRUE(vorn_desktop_test::eventually([&] {
    const auto names = c.listed();
    return std::find(names.begin(), names.end(), "Hot Tape") == names.end();
  }));
}

// A session that never answers the re-read holds the reply 5 s of the
// runtime's clock, and no longer.
TEST(ChainFiles, ASilentSessionDelaysTheReplyByTheWaitOnly) {
  vorn_desktop_test::Scripted s;
  vorn_test::ScopedEnv library_dir{"VORN_LIBRARY_DIR", std::nullopt};
  write_file(files::chains_dir(s.data.path) / "warm-tape.json", chain_text("warm-tape", "Warm Tape"));
  auto& clocked = s.clocked;
  auto done = vorn_test::start(clocked.runtime,
                               files::desktop_chain_rename(clocked.runtime, s.desktop, 47, "warm-tape", "Hot Tape"));
  // The clock may move only once the call is waiting on it. Advanced earlier, the time would pass
  // before the wait began, and the 5 s would be counted from a later point.
  ASSERT_TRUE(vorn_test::waiting(*clocked.clock));
  clocked.advance(std::chrono::milliseconds(4900));
  // At 4900 ms the reply must still be open. The 50 ms are real time, given to the runtime to
  // answer too early if it were going to.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // 4900 + 100 = 5000 ms, exactly the limit.
  clocked.advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(vorn_test::settles(done));
  auto renamed = done.get();
  ASSERT_TRUE(renamed) << renamed.error();
  // Silence is no error for a rename: the reply still carries the new name.
  EXPECT_EQ(renamed->name, "Hot Tape");
}

}  // namespace chains_test
