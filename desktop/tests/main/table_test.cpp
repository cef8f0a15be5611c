/*
 * Checks the table of desktop commands and the dispatcher that answers them. The table test walks
 * rows() and looks every name up again through find. The dispatcher tests build a Session, send it
 * a command name with JSON arguments, and look at the value or the error that comes back. Many
 * error texts are compared whole, so rewording one in the dispatcher breaks a test here. Calls
 * within one test share that test's session and see what earlier calls left in it.
 */
#include "desktop/src/main/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "desktop/tests/support/session.h"

namespace {

using vorn_desktop::main::find;
using vorn_desktop::main::rows;
using vorn_desktop::main::Runs;
namespace json = vorn_base::json;
using vorn_desktop_test::Session;

TEST(CommandTable, FiftyNineNamesOfTheLengthsTheyMayHave) {
  // An ASSERT, so a table of another size ends the test before the row checks. Adding a command
  // means raising 59 here and below, and 23 as well when the row is sync.
  ASSERT_EQ(rows().size(), 59u);
  std::set<std::string_view> names;
  std::size_t sync = 0;
  for (const auto& r : rows()) {
    names.insert(r.name);
    EXPECT_GE(r.name.size(), 10u) << r.name;
    EXPECT_LE(r.name.size(), 34u) << r.name;
    // Inside the range of 10 to 34 some lengths are barred: a name of 27 characters passes, one of
    // 26 or 28 fails.
    for (const std::size_t none : {26u, 28u, 31u, 32u, 33u}) EXPECT_NE(r.name.size(), none) << r.name;
    // Addresses are compared, so find has to return the table's own row. Two rows with one name
    // would fail too, as a lookup can return only one of them.
    EXPECT_EQ(find(r.name), &r);
    if (r.runs == Runs::sync) ++sync;
  }
  EXPECT_EQ(names.size(), 59u);
  EXPECT_EQ(sync, 23u);
  // Lookup is exact in case and length: a wrong capital, one letter more, one letter less and the
  // empty name all give null.
  for (const std::string_view near : {"Desktop_state", "desktop_statex", "desktop_stat", "DESKTOP_EVENTS", ""}) {
    EXPECT_EQ(find(near), nullptr) << near;
  }
}

TEST(Dispatcher, DeclinesUnknownNames) {
  Session s(false);
  for (const std::string_view name : {"desktop_State", "desktop_events ", "desktop_qa_faults"}) {
    const auto answer = s.call(name);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), vorn_platform::shell::unknown_command(name)) << name;
  }
}

TEST(Dispatcher, BoundRowsRefuseOtherBridgeVersions) {
  Session s(false);
  // 46 and 48 lie on either side of the accepted 47, so the version must be equal; a newer one is
  // refused like an older one.
  for (const std::uint32_t version : {46u, 48u}) {
    auto menu = s.call("desktop_menu", {{"version", version}, {"action", "help"}});
    ASSERT_FALSE(menu);
    EXPECT_EQ(menu.error(), "Unsupported VORN desktop bridge version");
    // The id "a" is acceptable, so the refusal comes from the version. This command uses the same
    // message for a bad version and a bad id.
    auto cancel = s.call("desktop_cancel_loop_load", {{"version", version}, {"requestId", "a"}});
    ASSERT_FALSE(cancel);
    EXPECT_EQ(cancel.error(), "Invalid native load cancellation.");
  }
  // An argument error comes before the version is looked at.
  auto missing = s.call("desktop_menu", {{"version", 46}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `action` for command `desktop_menu`: command desktop_menu missing required key action");
}

TEST(Dispatcher, LoadCancellationTakesIdsUpToSixtyFourBytes) {
  Session s(false);
  const auto ok = s.call("desktop_cancel_loop_load", {{"version", 47}, {"requestId", std::string(64, 'a')}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->is_boolean());
  // Together with the 64 bytes accepted above, this fixes the range at 1 to 64: 65 is one too
  // many, and an empty id is refused.
  for (const std::string& id : {std::string(65, 'a'), std::string()}) {
    const auto refused = s.call("desktop_cancel_loop_load", {{"version", 47}, {"requestId", id}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Invalid native load cancellation.");
  }
}

TEST(Dispatcher, AStatePollWithoutItsRevisionChangesNoMenuItem) {
  Session s;
  const auto answer = s.call("desktop_state");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "invalid args `afterRevision` for command `desktop_state`: command desktop_state missing required key "
            "afterRevision");
  // The poll is refused for its arguments, so the shell's log may hold no menu update and the
  // delivery revision must still be 0.
  for (const std::string& line : s.shell.log()) {
    EXPECT_FALSE(line.starts_with("enable ") || line.starts_with("check ")) << line;
  }
  EXPECT_EQ(s.desktop->delivery.revision(), 0u);
}

TEST(Dispatcher, PanicAndReleaseAnswerNullAtOnce) {
  Session s;
  for (const std::string_view name : {"desktop_panic", "desktop_release"}) {
    const auto answer = s.call(name);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_null());
  }
}

TEST(Dispatcher, EveryBoundSyncRowAnswersOnceWhateverItIsGiven) {
  Session s(false);
  // Four kinds of input: nothing at all, wrong types, the largest 64-bit number, and a fraction
  // with a version of 4294967296, which is one more than 32 bits can hold.
  const std::vector<json::Value> arguments{
      json::Value::object(),
      {{"afterRevision", -1}, {"version", "47"}, {"requestId", 7}, {"action", nullptr}},
      {{"afterRevision", 18446744073709551615ull}, {"version", 47}, {"requestId", "r"}, {"action", "help"}},
      {{"afterRevision", 1.5}, {"version", 4294967296ull}, {"requestId", std::string(65, 'x')}, {"action", "\u0000"}},
  };
  for (const auto& row : rows()) {
    if (row.runs != Runs::sync || !row.bound()) continue;
    for (const auto& args : arguments) {
      for (const std::string_view window : {"main", "panel-mixer", ""}) {
        auto call = s.shell.invoke(window, row.name, args);
        // The answers are guarded by the call's own mutex, so it is held while they are counted.
        std::lock_guard lock(call->mutex);
        // Nothing waits between invoke and this count, so a sync row must have answered by the
        // time invoke returns. A refusal counts as an answer; none or two would fail.
        EXPECT_EQ(call->answers.size(), 1u) << row.name << " " << args.dump();
      }
    }
  }
}

TEST(Dispatcher, MetersAnswerEveryKeyWithTheBridgeVersion) {
  Session s;
  const auto answer = s.call("desktop_meters");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["version"], 47);
  for (const char* key : {"audioTime", "peak", "rms", "strips", "inputs", "drums", "inputHolds", "spectrum"}) {
    EXPECT_TRUE(answer->contains(key)) << key;
  }
}

TEST(Dispatcher, SavePanelDropTargetAndAlertReachTheDesktop) {
  Session s;
  const auto saved = s.call("desktop_save");
  // The session answers or says why not; either way the page hears it.
  if (saved) {
    EXPECT_TRUE(saved->is_null()) << saved->dump();
  }

  const auto opened = s.call(
      "desktop_panel",
      {{"version", 47}, {"request", json::parse(R"({"action":"open","panel":"mixer","title":"Mixer","kind":"panel"})").value()}});
  ASSERT_TRUE(opened) << opened.error();
  // The panel "mixer" lives in a window labelled "panel-mixer", the label used below as the
  // calling window.
  EXPECT_TRUE(s.shell.window("panel-mixer") != nullptr);
  {
    // The braces end the lock before the next panel command is sent.
    std::lock_guard lock(s.desktop->panels.mutex);
    EXPECT_TRUE(s.desktop->panels.panels.is_open("mixer"));
  }
  const auto stranger = s.call(
      "desktop_panel", {{"version", 47}, {"request", json::parse(R"({"action":"status"})").value()}}, "panel-mixer");
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error(), "Only the main window manages panel windows.");

  // Voice 11 is the highest accepted; 12 is the first one past the pads.
  EXPECT_TRUE(s.call("desktop_drop_target", {{"version", 47}, {"voice", 11}}));
  const auto off_the_pads = s.call("desktop_drop_target", {{"version", 47}, {"voice", 12}});
  ASSERT_FALSE(off_the_pads);
  EXPECT_EQ(off_the_pads.error(), "That is not a drum pad.");

  vorn_test::TempFolder qa;
  // Must be set before the alert is sent: with this folder in place the alert is answered without
  // a person and leaves a record in alerts.jsonl.
  s.desktop->qa_dir = qa.path;
  const auto alerted =
      s.call("desktop_alert", {{"version", 47}, {"request", json::parse(R"({"message":"Sure?","confirm":"Yes"})").value()}});
  ASSERT_TRUE(alerted) << alerted.error();
  EXPECT_EQ(*alerted, false);  // automation runs never confirm
  EXPECT_TRUE(std::filesystem::exists(qa.path / "alerts.jsonl"));
}

}  // namespace
