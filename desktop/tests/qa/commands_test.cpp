/*
 * Runs the QA commands through the session's call path and checks the answer together with what
 * the command left behind: files in a temporary folder, the shell's log and exit status, and the
 * session's snapshot. Each test builds its own Session and then sets the QA switches on its
 * desktop state, which has to happen before the call they govern. Effects that come after the
 * answer are awaited by polling, or by running the shell's main jobs by hand.
 */
#include "desktop/src/qa/commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/src/json.h"
#include "desktop/src/qa/qa_close.h"
#include "desktop/src/qa/qa_midi.h"
#include "desktop/tests/support/session.h"
#include "test-support/src/songs/songs.h"
#include "test-support/src/temp_folder.h"

namespace qa_commands_test {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
using vorn_desktop_test::eventually;
using vorn_desktop_test::Session;

// Binary mode keeps the bytes as they are on disk, so comparisons are byte for byte. A file that
// cannot be opened gives an empty string instead of an error, and a test sees it as a mismatch
// with the text it expected.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Lists one level only, in whatever order the directory iterator gives, which the standard leaves
// open. Expected lists written out in the tests therefore hold a single name. A folder that does
// not exist makes the iterator throw.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

struct Case {
  const char* command;
  json::Value args;
  const char* refusal;  // null: the answer is null
};

TEST(QaCommands, AnOrdinaryRunRefusesEachAndTheReportWritesNothing) {
  Session s(false);
  const std::vector<Case> cases{
      {"desktop_qa_fault", json::Value::object(), "Fault injection is disabled"},
      {"desktop_qa_finish", {{"value", {{"ok", true}}}}, "Automated QA is disabled"},
      {"desktop_diagnostic", {{"value", {{"title", "VORN"}}}}, nullptr},
      {"desktop_qa_drop", {{"paths", json::Value::array({"/tmp/take.wav"})}}, "Automated QA is disabled"},
      {"desktop_qa_midi", {{"action", "create"}, {"port", 0}, {"bytes", json::Value::array()}},
       "Native MIDI fixture is disabled."},
      {"desktop_qa_close", {{"action", "status"}}, "Close QA is disabled."},
      {"desktop_qa_storage_fault", {{"blocked", true}}, "Close QA is disabled."},
  };
  // Taken once the session is built, so files it has already put there appear in both listings and
  // only a name added or removed by the commands shows.
  const auto before = names_in(s.data.path);
  for (const Case& c : cases) {
    const auto answer = s.call(c.command, c.args);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(answer) << c.command << ": " << answer.error();
      EXPECT_TRUE(answer->is_null()) << c.command;
    } else {
      ASSERT_FALSE(answer) << c.command;
      EXPECT_EQ(answer.error(), c.refusal) << c.command;
    }
  }
  EXPECT_EQ(names_in(s.data.path), before);
  // The table includes the finish command, so an exit status here would mean a refused finish had
  // still ended the application.
  EXPECT_FALSE(s.shell.exit_status());
  // The switches alone, without the folder they write into.
  s.desktop->restart_switch = true;
  // The fault command looks to restart_switch and the finish command to autorun. With both on, the
  // folder is the one thing lacking, and both give the same refusal.
  s.desktop->autorun = true;
  for (const char* command : {"desktop_qa_fault", "desktop_qa_finish"}) {
    const auto answer = s.call(command, {{"value", nullptr}});
    ASSERT_FALSE(answer) << command;
    EXPECT_EQ(answer.error(), "QA directory missing") << command;
  }
}

TEST(QaCommands, TheRestartFaultIsInjectedOnce) {
  Session s;
  vorn_test::TempFolder qa;
  s.desktop->qa_dir = qa.path;
  s.desktop->restart_switch = true;
  const auto first = s.call("desktop_qa_fault");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->is_null());
  EXPECT_EQ(read(qa.path / "restart-requested"), "native fault admitted");
  // The session takes its device fault and says so.
  EXPECT_TRUE(eventually([&] { return s.handle().snapshot().error.has_value(); }));
  // The refusal outlasts the first call, and the folder still holds only the one marker file
  // afterwards.
  const auto again = s.call("desktop_qa_fault");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Restart fault already injected");
  EXPECT_EQ(names_in(qa.path), std::vector<std::string>{"restart-requested"});
}

TEST(QaCommands, FinishWritesTheResultAndEndsTheRunItsWay) {
  {
    // With a close mode the main window is asked to close (here nothing holds
    // it, so it goes); a second finish replaces the file whole and finds no
    // window left to close.
    Session s(false);
    vorn_test::TempFolder qa;
    s.desktop->qa_dir = qa.path;
    s.desktop->autorun = true;
    s.desktop->qa_close = "close";
    const json::Value first{{"workflow", "close"}, {"ok", false}, {"steps", json::Value::array({1, 2})}};
    ASSERT_TRUE(s.call("desktop_qa_finish", {{"value", first}}));
    // The expected text comes from the same pretty printer here; the second finish below is
    // compared with a literal instead, which pins the two-space indent and the lack of a final
    // newline.
    EXPECT_EQ(read(qa.path / "results.json"), json::dump_pretty(first));
    EXPECT_TRUE(s.desktop->qa_finished.load());
    // Shorter than the first result on purpose of the check: if the file were overwritten without
    // being cut, the tail of the longer text would remain and the comparison would fail.
    const json::Value second{{"ok", true}};
    ASSERT_TRUE(s.call("desktop_qa_finish", {{"value", second}}));
    EXPECT_EQ(read(qa.path / "results.json"), "{\n  \"ok\": true\n}");
    // Nothing but the result may remain, so a replacement that goes through a temporary file has
    // to clear it away.
    EXPECT_EQ(names_in(qa.path), std::vector<std::string>{"results.json"});
    std::size_t closes = 0;
    // Each comparison adds 0 or 1, so this counts the exact log lines: two finishes, one close.
    for (const auto& line : s.shell.log()) closes += line == "close main";
    EXPECT_EQ(closes, 1u);
    EXPECT_FALSE(s.shell.exit_status());
  }
  {
    // Without one the session closes and the application ends with 0.
    Session s(false);
    vorn_test::TempFolder qa;
    s.desktop->qa_dir = qa.path;
    s.desktop->autorun = true;
    ASSERT_TRUE(s.call("desktop_qa_finish", {{"value", {{"ok", true}}}}));
    // The exit status is read only after the queued main jobs have run, while the session's own
    // end is polled for because it may come later still.
    s.shell.run_main_jobs();
    EXPECT_EQ(s.shell.exit_status(), std::optional<int>(0));
    EXPECT_TRUE(eventually([&] { return s.handle().snapshot().done; }));
  }
}

TEST(QaCommands, TheProbesReportReplacesFrontendJson) {
  Session s(false);
  vorn_test::TempFolder qa;
  // The report needs only the folder, not autorun. Without a folder the same command answers null
  // and writes nothing, as the first test shows.
  s.desktop->qa_dir = qa.path;
  for (int frame = 1; frame <= 3; ++frame) {
    const json::Value report{{"href", "vorn://index.html"}, {"frames", frame}};
    const auto answer = s.call("desktop_diagnostic", {{"value", report}});
    ASSERT_TRUE(answer) << answer.error();
    // Comparing parsed values leaves the layout free, yet still catches appending: after frame 2
    // the file must parse as one report whose frames is 2.
    EXPECT_EQ(*json::parse(read(qa.path / "frontend.json")), report);
  }
  EXPECT_EQ(names_in(qa.path), std::vector<std::string>{"frontend.json"});
  // A folder the report cannot be written into answers why.
  s.desktop->qa_dir = qa.path / "missing";
  const auto failed = s.call("desktop_diagnostic", {{"value", 1}});
  ASSERT_FALSE(failed);
  // Only the folder's path is looked for in the error, so the rest of the wording can vary.
  EXPECT_NE(failed.error().find((qa.path / "missing").string()), std::string::npos) << failed.error();
}

// The session's report, as native.json holds it, with a refused note and
// (for one case) its error: the default workflow's result says both.
TEST(QaCommands, TheDefaultResultNamesEachNoteTheSessionRefused) {
  vorn_test::TempFolder folder;
  const auto report = json::parse(
      R"({"error":null,"events":[{"kind":"loop-note-on","midi":64.0},)"
      R"({"kind":"custom-note-refused","midi":60.0,"reason":"its new version is still being installed"}]})");
  ASSERT_TRUE(report.has_value());
  // Writes a fresh passing result for the given workflow, applies the session's report to it and
  // returns the file as it then stands, so no case sees another's changes.
  const auto result_of = [&](const char* workflow) {
    vorn_test::write_file(folder / vorn_desktop::results_file,
                          std::string(R"({"workflow":")") + workflow + R"(","ok":true,"notes":3,"errors":[]})");
    EXPECT_TRUE(vorn_desktop::tell_refusals(folder.path, *report).has_value());
    return *json::parse(read(folder / vorn_desktop::results_file));
  };
  const json::Value told = result_of("default");
  EXPECT_EQ(told["ok"], false);
  // Of the two events only the refused note becomes an error, and that one error turns ok from
  // true to false. Its midi of 60.0 is written as "key 60".
  ASSERT_EQ(told["errors"].size(), 1u);
  EXPECT_EQ(told["errors"][0]["message"], "key 60 was refused: its new version is still being installed");
  EXPECT_EQ(result_of("close")["ok"], true) << "another workflow's result is its own";

  json::Value failed = *report;
  // With the events emptied, the session's error is the only thing left that can fail the result.
  failed["events"] = json::Value::array();
  failed["error"] = "Output stopped.";
  vorn_test::write_file(folder / vorn_desktop::results_file, R"({"workflow":"default","ok":true,"errors":[]})");
  ASSERT_TRUE(vorn_desktop::tell_refusals(folder.path, failed).has_value());
  const json::Value after = *json::parse(read(folder / vorn_desktop::results_file));
  EXPECT_EQ(after["ok"], false);
  EXPECT_EQ(after["errors"][0]["message"], "the session failed: Output stopped.");
}

TEST(QaCommands, CloseAnswersThePhaseAndPassesDecisionsOn) {
  Session s;
  // The status below is compared as exact text with the phase "ready", so the session has to
  // finish starting first.
  ASSERT_TRUE(vorn_desktop_test::settled(s));
  vorn_test::TempFolder qa;
  s.desktop->qa_dir = qa.path;
  s.desktop->autorun = true;
  s.desktop->qa_close = "close";
  const auto status = s.call("desktop_qa_close", {{"action", "status"}});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->dump(), R"({"phase":"ready","nativeError":null})");
  // An unknown word is refused as such, while keepOpen and retry are known decisions refused only
  // because no close is waiting. The phase check after the loop shows that none of the three moved
  // the lifecycle.
  for (const auto& [word, refusal] : std::vector<std::pair<const char*, const char*>>{
           {"Keep open", "Unknown close decision."},
           {"keepOpen", "No close decision is pending."},
           {"retry", "No close decision is pending."}}) {
    const auto answer = s.call("desktop_qa_close", {{"action", word}});
    ASSERT_FALSE(answer) << word;
    EXPECT_EQ(answer.error(), refusal) << word;
  }
  EXPECT_EQ(s.desktop->lifecycle().phase(), vorn_native_window::view::lifecycle::Phase::Ready);
  // "close" asks the main window, as its close button would; with no
  // handler holding it here, it goes.
  ASSERT_TRUE(s.call("desktop_qa_close", {{"action", "close"}}));
  s.shell.run_main_jobs();
  const auto log = s.shell.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "close main"), log.end());
  const auto main = s.shell.fake_window("main");
  // The shell may have dropped the window altogether or still hold it as a dead one; either counts
  // as closed.
  EXPECT_TRUE(!main || !main->alive());
  const auto gone = s.call("desktop_qa_close", {{"action", "close"}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "QA window missing");
}

TEST(QaCommands, TheStorageFaultBlocksTheLoopFileAndRestoresIt) {
  Session s;
  ASSERT_TRUE(vorn_desktop_test::settled(s));
  s.desktop->autorun = true;
  s.desktop->qa_close = "close";
  // The session's data folder is the QA folder's own, as in a QA run.
  s.desktop->qa_dir = s.data.path;
  ASSERT_TRUE(vorn_desktop_test::load_song(s, vorn_test::songs::saved(vorn_test::songs::synth_track(), 120)));
  ASSERT_TRUE(s.call("desktop_save"));
  const fs::path loop = s.data.path / "current-loop.json";
  ASSERT_TRUE(fs::is_regular_file(loop));
  const std::string saved = read(loop);

  // Restoring before anything was blocked is refused, so the release only ever undoes a fault that
  // is active.
  const auto inactive = s.call("desktop_qa_storage_fault", {{"blocked", false}});
  ASSERT_FALSE(inactive);
  EXPECT_EQ(inactive.error(), "No QA storage fault is active.");
  ASSERT_TRUE(s.call("desktop_qa_storage_fault", {{"blocked", true}}));
  // The fault works by putting a directory where the loop file belongs, which is what makes the
  // save below fail.
  EXPECT_TRUE(fs::is_directory(loop));
  // A second block finds a directory instead of a regular file and is refused, so it cannot
  // replace the copy already kept aside.
  const auto twice = s.call("desktop_qa_storage_fault", {{"blocked", true}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "A regular QA loop file is required.");
  // The loop kept aside is the saved one, byte for byte; a changed loop
  // cannot be saved meanwhile.
  const fs::path preserved = s.data.path / "qa-preserved-current-loop.json";
  EXPECT_EQ(read(preserved), saved);
  // The tempo change gives the session something new to save. The failed save must leave the kept
  // copy alone, and the later successful one must differ from it, which shows the change outlived
  // the fault.
  ASSERT_TRUE(s.call("desktop_command", {{"version", 47}, {"message", {{"type", "tempo"}, {"bpm", 97u}}}}));
  EXPECT_FALSE(s.call("desktop_save"));
  EXPECT_EQ(read(preserved), saved);
  ASSERT_TRUE(s.call("desktop_qa_storage_fault", {{"blocked", false}}));
  EXPECT_TRUE(fs::is_regular_file(loop));
  EXPECT_FALSE(fs::exists(preserved));
  EXPECT_TRUE(s.call("desktop_save"));
  const std::string resaved = read(loop);
  EXPECT_NE(resaved, saved);

  // Data outside the QA folder is never touched.
  vorn_test::TempFolder elsewhere;
  // Only the QA folder moves; the session's data stays where it was and so now lies outside it.
  // The loop file must come through the refusal unchanged.
  s.desktop->qa_dir = elsewhere.path;
  const auto outside = s.call("desktop_qa_storage_fault", {{"blocked", true}});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "Fault injection requires data inside this QA directory.");
  EXPECT_EQ(read(loop), resaved);
}

TEST(QaCommands, MidiNeedsExactlyTheMidiModeAndAHardMutedSession) {
  const json::Value create{{"action", "create"}, {"port", 0}, {"bytes", json::Value::array()}};
  {
    Session s;
    s.desktop->autorun = true;
    // Autorun, the layer and the mode are all set as the fixture needs them, which leaves the
    // missing hard mute as the reason for the refusal.
    s.desktop->qa_midi.layer = &s.bus;
    s.desktop->qa_close = "midi";
    // Not hard-muted: the fixture stays off even in the right mode.
    const auto answer = s.call("desktop_qa_midi", create);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Native MIDI fixture is disabled.");
  }
  Session s(true, {}, nullptr, false, true);
  // Waiting for the mute first makes sure the refusals in the loop below come from the mode and
  // not from a mute that has yet to show.
  ASSERT_TRUE(eventually([&] { return s.handle().snapshot().hard_muted; }));
  s.desktop->autorun = true;
  s.desktop->qa_midi.layer = &s.bus;
  // The mode is matched exactly: a trailing space, a capital letter or another command's mode each
  // keep the fixture off.
  for (const char* mode : {"midi ", "Midi", "close"}) {
    s.desktop->qa_close = mode;
    const auto answer = s.call("desktop_qa_midi", create);
    ASSERT_FALSE(answer) << mode;
    EXPECT_EQ(answer.error(), "Native MIDI fixture is disabled.") << mode;
  }
  s.desktop->qa_close = "midi";
  const auto made = s.call("desktop_qa_midi", create);
  ASSERT_TRUE(made) << made.error();
  // The name carries the process id and then the port number, so process 4321 creating port 0 gets
  // "VORN private QA 4321 0", and test runs side by side do not share a name.
  EXPECT_EQ((*made)["name"], "VORN private QA " + std::to_string(::getpid()) + " 0");
  const auto again = s.call("desktop_qa_midi", create);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "The QA port already exists.");
  // The bytes are a MIDI note-on for key 60 at velocity 100 on the first channel. Sending comes
  // between create and drop because it needs the port to exist.
  const auto sent = s.call("desktop_qa_midi", {{"action", "send"}, {"port", 0}, {"bytes", {0x90, 60, 100}}});
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(s.call("desktop_qa_midi", {{"action", "drop"}, {"port", 0}, {"bytes", json::Value::array()}}));
}

}  // namespace qa_commands_test
