// The drum and arrangement tools against an app that answers one request
// from a thread of the test: what they send, and how they word the answer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "base/src/json.h"
#include "core/src/agent_socket.h"
#include "mcp/src/tools/arrangement.h"
#include "mcp/src/tools/drums.h"
#include "mcp/src/tools/tool.h"
#include "mcp/tests/scripted_app.h"

// Named: the test files of a component are built together.
namespace live_tools_test {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace as = vorn_core::agent_socket;
using json::Value;
using namespace vorn_mcp;

// A text that does not parse fails the test without stopping it and gives a default Value.
Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : Value();
}

// ctx is built from config, library and scratch, so these must stay declared above it: members are
// initialised in the order of their declaration.
struct LiveTools : ::testing::Test {
  fs::path support;
  config::Config config;
  library::Library library = library::Library::make("/tmp/none");
  scratch::Scratch scratch{"/tmp/none"};
  tools::Ctx ctx{config, library, scratch, "2025-11-25", nullptr, [](std::string_view) {}};

  // The process id in the name keeps test processes running side by side apart, and remove_all
  // clears what an earlier process with the same id may have left. The variable names the same
  // folder that exchange gives to the scripted app.
  void SetUp() override {
    support = fs::path(VORN_TEST_BINARY_DIR) / ("live-tools-" + std::to_string(::getpid()));
    fs::remove_all(support);
    fs::create_directories(support);
    ::setenv("VORN_DESKTOP_DATA_DIR", support.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VORN_DESKTOP_DATA_DIR");
    fs::remove_all(support);
  }

  // Serves one connection: the request it read, answered with `answer`.
  std::string exchange(const std::string& answer, const std::function<void()>& run) {
    // The app lives for one call. The last test counts on this: right after an exchange it expects
    // the message for no app running.
    vorn_test::scripted_app::App app(support);
    return app.serve(answer, run);
  }
};

TEST_F(LiveTools, DrumToolsForwardTheirArgumentsAndAnswerWithTheirSentence) {
  struct Case {
    tools::Handler handler;
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {tools::drums::get_song_drums, "get_song_drums", "The open song\u2019s editable drums."},
      {tools::drums::put_song_drums, "put_song_drums", "Placed and saved the editable drum pattern."},
      {tools::drums::edit_song_drum_steps, "edit_song_drum_steps", "The drum step edits were processed and saved."},
  };
  // 1.0 and 2 are there for their form: the request is compared as text, so turning 1.0 into 1 on
  // the way would fail.
  const Value arguments = parse(R"({"session":"ab","song_id":"s","revision":3,"pattern":{"length":16,"x":[1.0,2]}})");
  // z stands before a, and it is null: the dumps compared below differ if a tool sorts the members
  // or drops the null.
  const Value result = parse(R"({"revision":4,"lanes":[[0.5,1]],"z":null,"a":1})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tools::Result got;
    // got is captured by reference, since the tool's result comes out of the callback while
    // exchange itself returns the request.
    const std::string request = exchange("{\"result\":" + json::dump(result) + "}\n", [&] { got = c.handler(ctx, arguments); });
    EXPECT_EQ(request, "{\"tool\":\"" + std::string(c.name) + "\",\"arguments\":" + json::dump(arguments) + "}");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->text, c.text);
    EXPECT_EQ(json::dump(got->structured), json::dump(result));
    EXPECT_FALSE(got->audio);
  }
}

TEST_F(LiveTools, ArrangementSentencesFollowTheAnswer) {
  struct Case {
    const char* tool;
    const char* result;
    const char* text;
  };
  // Tracks count only as an array, so an object gives 0; a missing bpm or note count is written as
  // null. An edit gets the volume sentence only if strip is a string: 3 leads to the general one.
  // changed must be true itself, as 1 reads Unchanged. revision is written as JSON, so "r9" keeps
  // its quotes.
  const Case cases[] = {
      {"get_song_arrangement", R"({"bpm":96.5,"tracks":[{},{},{}],"note_count":12})",
       "Open song at 96.5 BPM, 3 tracks and 12 MIDI notes in this selection."},
      {"get_song_arrangement", R"({"tracks":{"a":1}})", "Open song at null BPM, 0 tracks and null MIDI notes in this selection."},
      {"get_song_arrangement", R"({"bpm":120,"strip":"master","revision":1})",
       "Open song at 120 BPM, 0 tracks and null MIDI notes in this selection."},
      {"edit_song_arrangement", R"({"changed":true,"strip":"master","revision":7,"points":[[0,0],[4,1]]})",
       "Updated volume on master at revision 7 (2 points)."},
      {"edit_song_arrangement", R"({"changed":false,"strip":"track2","revision":7})",
       "Unchanged volume on track2 at revision 7 (0 points)."},
      {"edit_song_arrangement", R"({"changed":1,"strip":"drums"})", "Unchanged volume on drums at revision null (0 points)."},
      {"edit_song_arrangement", R"({"changed":true,"strip":3,"revision":8,"points":[[0,1]]})",
       "VORN applied the timeline edit at revision 8."},
      {"edit_song_arrangement", R"([1,2])", "VORN applied the timeline edit at revision null."},
      {"edit_song_arrangement", R"({"revision":"r9"})", "VORN applied the timeline edit at revision \"r9\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    tools::Result got;
    // The arguments are the same in every case, so the wording can differ only through the tool's
    // name and the answer.
    const std::string request = exchange("{\"result\":" + std::string(c.result) + "}\n",
                                         [&] { got = tools::arrangement::request(c.tool, parse(R"({"limit":5})")); });
    EXPECT_EQ(request, "{\"tool\":\"" + std::string(c.tool) + "\",\"arguments\":{\"limit\":5}}");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->text, c.text);
    // The answer is handed on whole, also when it is an array or has members the sentence does not
    // use.
    EXPECT_TRUE(json::same(got->structured, parse(c.result)));
  }
}

TEST_F(LiveTools, FailuresAreToolErrorsWithTheSentenceAlone) {
  // ASSERT_FALSE leaves only this lambda, not the test, so later checks still run. It comes first
  // because error() may be read only when got holds no value.
  const auto message_only = [](const tools::Result& got, std::string_view message) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, message);
    EXPECT_FALSE(got.error().path);
    EXPECT_FALSE(got.error().in);
    EXPECT_FALSE(got.error().details);
  };
  const Value empty = Value::object();
  // The app's own refusal, word for word.
  tools::Result stale;
  // The answer carries error in place of result. The returned request is dropped, as only the
  // wording of the failure matters here.
  exchange("{\"error\":\"The session, song, or revision changed. Read the song again before editing.\"}\n",
           [&] { stale = tools::drums::put_song_drums(ctx, empty); });
  message_only(stale, "The session, song, or revision changed. Read the song again before editing.");

  // No app running: every tool says so.
  for (tools::Handler handler : {tools::drums::get_song_drums, tools::drums::put_song_drums,
                                 tools::drums::edit_song_drum_steps}) {
    // Called outside exchange, so no app is there to answer. The text in brackets is the system's
    // wording for ENOENT.
    message_only(handler(ctx, empty),
                 "Open the matching version of VORN to use live song controls (No such file or directory).");
  }
  // These two share one function that takes the tool's name, so they cannot join the loop over
  // handlers.
  for (const char* tool : {"get_song_arrangement", "edit_song_arrangement"}) {
    message_only(tools::arrangement::request(tool, empty),
                 "Open the matching version of VORN to use live song controls (No such file or directory).");
  }

}

}  // namespace live_tools_test
