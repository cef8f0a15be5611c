/*
 * Checks which scripts a page load hands to a window under different QA settings. The first three
 * tests set fields on the session's desktop object, run a finished page load through `load`, and
 * compare what the fake window was asked to evaluate with an expected list, where order counts as
 * well as content. The suite source test takes the injected JSON through text and back and holds
 * it against the instrument tables. The focus test plays a real note through the command path,
 * takes the focus away and reads the file written to the QA folder.
 */
#include "desktop/src/qa/injection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/src/json.h"
#include "desktop/src/main/handlers.h"
#include "desktop/src/qa/suite_source.h"
#include "desktop/tests/support/session.h"
#include "instrument/src/builtins/shipped.h"
#include "test-support/src/temp_folder.h"

namespace qa_injection_test {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace qa = vorn_desktop::qa;
namespace shell = vorn_platform::shell;
using vorn_desktop_test::eventually;
using vorn_desktop_test::Session;

// The temporary stream closes at the end of the statement, so the whole text is on disk before the
// next page load looks for the file. Binary mode keeps the bytes as given on each platform.
void put(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// A finished load of `label`'s page, and the scripts it was given.
std::vector<std::string> load(Session& s, std::string_view label = "main") {
  auto window = s.shell.fake_window(label);
  EXPECT_TRUE(window) << label;
  // An empty list is also what a page that gets no scripts returns, so the failure recorded above
  // is what tells a missing window from a quiet one.
  if (!window) return {};
  // The window's list keeps growing over its life. Only what lies past this count belongs to the
  // load below, which is what lets one window serve many rows and reloads.
  const auto before = window->evals().size();
  vorn_desktop::main::page_load(s.shell, *window, shell::PageLoad{.phase = shell::PageLoad::Phase::finished, .url = {}});
  const auto all = window->evals();
  return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
}

// "@name" stands for the embedded script of that name.
std::vector<std::string> expand(const std::vector<std::string>& spec) {
  std::vector<std::string> out;
  for (const std::string& item : spec) {
    // "@restart" becomes the text of `qa::script("restart")`; an item without the "@" is kept as
    // it stands, which is how the globals lines are written in the tables.
    out.emplace_back(item.starts_with('@') ? std::string(qa::script(item.substr(1))) : item);
  }
  return out;
}

// The defaults describe an unattended run with a QA folder and no scenario chosen, so a row names
// just what differs from that.
struct Case {
  const char* name = "";
  bool qa_dir = true;
  bool autorun = true;
  bool focus = false;
  bool restart = false;
  std::optional<std::string> close = {};
  // The transparent `std::less<>` lets the lookup below search with a `std::string_view` key
  // without building a string.
  std::map<std::string, std::string, std::less<>> switches = {};
  std::vector<std::string> files = {};  // made in the QA folder: "restart-requested", "expected.json"
  // Has no effect unless `files` lists "expected.json".
  std::string expected_text = {};       // what "expected.json" holds when made
  std::vector<std::string> tail = {};   // what follows probe, source and suite
};

TEST(QaInjection, EachEnvironmentGetsItsScriptsInOrder) {
  Session s(false);
  vorn_test::TempFolder qa_dir;
  const std::string source = "window.__vornSuiteSource=" + json::dump(vorn_desktop::qa_suite_source()) + ";";
  // 17 MiB of blanks, 17,825,792 bytes. Blanks between "[" and "1]" are legal JSON, so the null
  // expected in that row comes from the file's size and not from its form.
  const std::string big(17u << 20, ' ');
  // Several rows set two things at once to fix which one wins. Restart wins over a close mode of
  // "close", scenes over midi, and the close mode "failure-ui" over hardening. The close mode
  // "midi" does not take over: with it set, the scenario switches still choose the script. The
  // focus script comes after the scenario's and needs no autorun, but without a QA folder even
  // focus and close together yield nothing.
  const std::vector<Case> cases{
      {.name = "no QA folder", .qa_dir = false, .focus = true, .close = "close", .tail = {}},
      {.name = "no autorun", .autorun = false, .restart = true, .close = "close",
       .switches = {{"VORN_DESKTOP_QA_SCENES", "a"}}, .tail = {}},
      {.name = "restart first run", .restart = true, .switches = {{"VORN_DESKTOP_QA_SCENES", "a"}},
       .tail = {"window.__vornDesktopAfterRestart=false;", "@restart"}},
      {.name = "restart second run", .restart = true, .close = "close", .files = {"restart-requested"},
       .tail = {"window.__vornDesktopAfterRestart=true;", "@restart"}},
      {.name = "scenes before midi", .close = "midi",
       .switches = {{"VORN_DESKTOP_QA_MIDI", "m"}, {"VORN_DESKTOP_QA_SCENES", "s"}},
       .tail = {R"(window.__vornScenesPhase="s";window.__vornScenesExpected=null;)", "@scenes"}},
      {.name = "midi with expected", .close = "midi", .switches = {{"VORN_DESKTOP_QA_MIDI", "1"}},
       .files = {"expected.json"}, .expected_text = R"({ "messages": [4, 320] })",
       .tail = {R"(window.__vornMidiPhase="1";window.__vornMidiExpected={"messages":[4,320]};)", "@midi"}},
      {.name = "malformed expected", .switches = {{"VORN_DESKTOP_QA_EDITS", ""}}, .files = {"expected.json"},
       .expected_text = "{\"a\":", .tail = {R"(window.__vornEditPhase="";window.__vornEditExpected=null;)", "@edits"}},
      {.name = "expected too large", .switches = {{"VORN_DESKTOP_QA_TRACKS", "t"}}, .files = {"expected.json"},
       .expected_text = "[" + big + "1]",
       .tail = {R"(window.__vornTracksPhase="t";window.__vornTracksExpected=null;)", "@tracks"}},
      {.name = "film without scene", .switches = {{"VORN_DESKTOP_QA_FILM", "p"}},
       .tail = {R"(window.__vornFilmPhase="p";window.__vornBridgeVersion=47;window.__vornFilmScene=null;)", "@film"}},
      {.name = "film with scene and unreadable script",
       .switches = {{"VORN_DESKTOP_QA_FILM", "p"}, {"VORN_DESKTOP_QA_FILM_SCENE", "ink"},
                    {"VORN_DESKTOP_QA_FILM_SCRIPT", "/nonexistent/film.js"}},
       .tail = {R"(window.__vornFilmPhase="p";window.__vornBridgeVersion=47;window.__vornFilmScene="ink";)", "@film"}},
      {.name = "make", .switches = {{"VORN_DESKTOP_QA_MAKE", "m"}, {"VORN_DESKTOP_QA_RECORDING", "/r/take.wav"}},
       .tail = {R"(window.__vornMakePhase="m";window.__vornMakeExpected=null;window.__vornMakeRecording="/r/take.wav";)",
                "@make"}},
      {.name = "close mode", .close = "failure-ui", .switches = {{"VORN_DESKTOP_QA_HARDENING", "1"}},
       .tail = {R"(window.__vornClosePhase="failure-ui";)", "@close"}},
      {.name = "hardening", .switches = {{"VORN_DESKTOP_QA_HARDENING", "1"}}, .tail = {"@hardening"}},
      {.name = "default then focus", .focus = true, .tail = {"@default", "@focus"}},
      {.name = "focus without autorun", .autorun = false, .focus = true, .tail = {"@focus"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one folder. A "restart-requested" left from an earlier row would turn a first
    // restart run into a second one, and an old "expected.json" would replace a null.
    for (const auto& entry : fs::directory_iterator(qa_dir.path)) fs::remove_all(entry.path());
    for (const std::string& file : c.files) put(qa_dir.path / file, file == "expected.json" ? c.expected_text : "native fault admitted");
    // The session is shared too, so each setting is assigned for every row, also when it is the
    // default; one left out would carry over from the row before.
    auto& d = *s.desktop;
    d.qa_dir = c.qa_dir ? std::optional<fs::path>(qa_dir.path) : std::nullopt;
    d.autorun = c.autorun;
    d.focus_switch = c.focus;
    d.restart_switch = c.restart;
    d.qa_close = c.close;
    // Stands in for the environment. The map is copied into the closure, and a name the row does
    // not list reads as not set.
    d.qa_switches = [switches = c.switches](std::string_view name) -> std::optional<std::string> {
      const auto found = switches.find(name);
      if (found == switches.end()) return std::nullopt;
      return found->second;
    };
    std::vector<std::string> want;
    // The three common scripts depend on the folder alone: the "no autorun" row has an empty tail
    // and still expects them. Without a folder the list stays empty.
    if (c.qa_dir) want = expand({"@probe", source, "@suite"});
    for (const std::string& item : expand(c.tail)) want.push_back(item);
    const auto got = load(s);
    EXPECT_EQ(got, want);
    // A reload repeats all of it.
    EXPECT_EQ(load(s), want);
  }
}

TEST(QaInjection, EveryScenarioSwitchSetsItsOwnGlobals) {
  Session s(false);
  vorn_test::TempFolder qa_dir;
  put(qa_dir.path / "expected.json", "[1]");
  s.desktop->qa_dir = qa_dir.path;
  s.desktop->autorun = true;
  // Switch, script name and the middle part of the global's name. They are spelled out because one
  // does not follow from another by rule: "edits" goes with "Edit", "library" with "Library".
  const std::vector<std::tuple<const char*, const char*, const char*>> rows{
      {"VORN_DESKTOP_QA_SCENES", "scenes", "Scenes"},
      {"VORN_DESKTOP_QA_MIDI", "midi", "Midi"},
      {"VORN_DESKTOP_QA_MUSIC_CAPTURE", "music_capture", "MusicCapture"},
      {"VORN_DESKTOP_QA_LOOP_LOAD", "loop_load", "LoopLoad"},
      {"VORN_DESKTOP_QA_CONTROLS", "controls", "Controls"},
      {"VORN_DESKTOP_QA_EDITS", "edits", "Edit"},
      {"VORN_DESKTOP_QA_LIBRARY", "library", "Library"},
      {"VORN_DESKTOP_QA_AUDIO", "audio", "Audio"},
      {"VORN_DESKTOP_QA_SOUND", "sound", "Sound"},
      {"VORN_DESKTOP_QA_TRACKS", "tracks", "Tracks"},
  };
  for (const auto& [variable, workflow, global] : rows) {
    SCOPED_TRACE(variable);
    s.desktop->qa_switches = [v = std::string(variable)](std::string_view name) -> std::optional<std::string> {
      // The quotes inside the value show that the phase is written as an escaped string literal;
      // pasted in raw, they would end the literal early and break the script.
      if (name == v) return "phase \"x\"";
      return std::nullopt;
    };
    const auto got = load(s);
    // Probe, source, suite, globals, scenario script. This has to stop the test on a mismatch,
    // because indices 3 and 4 are read next.
    ASSERT_EQ(got.size(), 5u);
    // For the first row this is `window.__vornScenesPhase="phase
    // \"x\"";window.__vornScenesExpected=[1];`, with the array taken from "expected.json".
    EXPECT_EQ(got[3], std::string("window.__vorn") + global + R"(Phase="phase \"x\"";window.__vorn)" + global +
                          "Expected=[1];");
    EXPECT_EQ(got[4], qa::script(workflow));
    // If a name had no script behind it and gave empty text, the comparison above could pass with
    // empty on both sides.
    EXPECT_FALSE(got[4].empty());
  }
  // A readable film script runs instead of the built-in one.
  put(qa_dir.path / "film.js", "window.__ownFilm = 1;");
  s.desktop->qa_switches = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "VORN_DESKTOP_QA_FILM") return "f";
    if (name == "VORN_DESKTOP_QA_FILM_SCRIPT") return (qa_dir.path / "film.js").string();
    return std::nullopt;
  };
  const auto film = load(s);
  ASSERT_EQ(film.size(), 5u);
  EXPECT_EQ(film[4], "window.__ownFilm = 1;");
}

TEST(QaInjection, OtherPagesGetNothing) {
  Session s(false);
  vorn_test::TempFolder qa_dir;
  // Folder, autorun and focus are all on, so the window's label is what remains to explain an
  // empty result.
  s.desktop->qa_dir = qa_dir.path;
  s.desktop->autorun = true;
  s.desktop->focus_switch = true;
  for (const char* label : {"panel-mixer", "video-out"}) {
    shell::WindowSpec spec;
    spec.label = label;
    spec.url = "panel.html";
    ASSERT_TRUE(s.shell.build_window(spec));
    EXPECT_TRUE(load(s, label).empty()) << label;
  }
  // The control: under the same settings the main window gets probe, source, suite, the default
  // script and the focus script.
  EXPECT_EQ(load(s).size(), 5u);
}

TEST(QaSuiteSource, FollowsTheSuiteTablesInOrder) {
  // Through its text, as the page reads it.
  const auto source = *json::parse(json::dump(vorn_desktop::qa_suite_source()));
  std::vector<std::string> keys;
  for (const auto& [key, _] : source.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ids", "migrations"}));
  const auto& ids = source["ids"];
  // Sizes are compared first because the loop below uses one index for both lists.
  ASSERT_EQ(ids.size(), vorn_instrument::suite::ids.size());
  // The loop compares the JSON with the table it was made from and would not notice a reordered
  // table; these two fixed positions do.
  EXPECT_EQ(ids[0], "vorn-piano");
  EXPECT_EQ(ids[10], "vorn-star-saw");
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], vorn_instrument::suite::ids[i]);
  const auto rows = vorn_instrument::suite::migrations();
  const auto& migrations = source["migrations"];
  ASSERT_EQ(migrations.size(), rows.size());
  // With no rows the loop below would pass without checking anything.
  ASSERT_FALSE(rows.empty());
  std::size_t i = 0;
  // Each entry maps an old id to a pair: the suite id, then an object of control values. Walking
  // the object beside the table by position checks the order of both levels.
  for (const auto& [old_id, row] : migrations.items()) {
    ASSERT_LT(i, rows.size());
    EXPECT_EQ(old_id, rows[i].old_id);
    ASSERT_EQ(row.size(), 2u);
    EXPECT_EQ(row[0], rows[i].suite_id);
    std::size_t k = 0;
    ASSERT_EQ(row[1].size(), rows[i].settings.size()) << old_id;
    for (const auto& [control, value] : row[1].items()) {
      EXPECT_EQ(control, rows[i].settings[k].first) << old_id;
      // Exact equality is meant: a setting must come through being written as text and read back
      // without losing a bit.
      EXPECT_EQ(value.get<double>(), rows[i].settings[k].second) << old_id << " " << control;
      ++k;
    }
    ++i;
  }
}

TEST(QaFocusProbe, AFocusLossWithAHeldNoteIsRecordedAMomentLater) {
  Session s;
  ASSERT_TRUE(vorn_desktop_test::settled(s));
  vorn_test::TempFolder quiet;
  vorn_test::TempFolder held;
  auto window = s.shell.fake_window("main");
  ASSERT_TRUE(window);
  const auto lose_focus = [&] {
    shell::WindowEvent event = shell::window_event::Focused{false};
    vorn_desktop::main::window_event(s.shell, *window, event);
  };
  // Nothing held: no probe.
  s.desktop->qa_dir = quiet.path;
  lose_focus();
  // The release it asks for runs after the commands the session has taken
  // that tick, so the note below is played only once the release has run.
  ASSERT_TRUE(eventually([&] { return !s.handle().shared()->release_player.load(); }));
  // One held note.
  s.desktop->qa_dir = held.path;
  // As the page starts: the session set up, then a note held.
  for (const json::Value& first : {json::Value{{"type", "ensure"}}, json::Value{{"type", "initialize"}, {"settings", json::Value::object()}}}) {
    const auto answer = s.call("desktop_command", {{"version", 47}, {"message", first}});
    ASSERT_TRUE(answer) << answer.error();
  }
  const json::Value on{{"type", "on"}, {"midi", 60u}, {"velocity", 0.8}};
  const auto played = s.call("desktop_command", {{"version", 47}, {"message", on}});
  ASSERT_TRUE(played) << played.error();
  // An answered command does not yet mean a sounding note. The focus loss has to wait until the
  // snapshot counts the voice, or the file could report none held before it.
  ASSERT_TRUE(eventually([&] {
    const auto now = s.handle().snapshot();
    return now.host && now.host->held_voices == 1;
  }));
  // Taken before the event, so that the measured span cannot come out shorter than the real wait.
  const auto lost = std::chrono::steady_clock::now();
  lose_focus();
  const fs::path file = held.path / "focus.json";
  ASSERT_TRUE(eventually([&] { return fs::exists(file); }));
  EXPECT_GE(std::chrono::steady_clock::now() - lost, vorn_desktop::main::focus_wait);
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compared byte for byte, so key order and indentation count. One voice was held at the loss and
  // none afterwards, which shows that losing focus also released the note.
  EXPECT_EQ(text, "{\n  \"nativeFocusLoss\": true,\n  \"beforeHeld\": 1,\n  \"afterHeld\": 0,\n  \"error\": null\n}");
  // The quiet loss came first and would have written by now.
  EXPECT_TRUE(fs::is_empty(quiet.path));
}

}  // namespace qa_injection_test
