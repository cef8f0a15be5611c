/*
 * Checks the panel windows of the desktop app: how requests are decoded, who may send them, where
 * windows open and what the main window learns when they end. A request passes through
 * read_request and then desktop_panel, which drives the shell and updates a table in Shared.
 * Window events take the other way: Fixture routes them to panels::window_event, which updates the
 * same table and calls the hooks. A status request reports that table and uses up the endings it
 * lists, so where a test calls it matters.
 */
#include "desktop/src/panels/panels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "test-support/src/shell/fake_shell.h"

namespace {

namespace json = vorn_base::json;
namespace panels = vorn_desktop::panels;
namespace shell = vorn_platform::shell;
using vorn_test::FakeShell;

// The bridge version that the calls pass by default; the version test uses 46 and 48 to be refused
// on either side.
constexpr std::uint32_t version = 47;

// Holds a fake shell with a main window of 1200 by 800 at 100, 50, and records hook calls as text
// in calls. The numbers matter, because dialogs placed over main are computed from them. The hooks
// capture this, so the fixture can't be moved or copied.
struct Fixture {
  Fixture() {
    shell::WindowSpec main;
    main.label = "main";
    main.url = "index.html?desktop=1";
    main.inner_size = {1200, 800};
    main.position = shell::LogicalPosition{100, 50};
    EXPECT_TRUE(fake.build_window(main));
    hooks.maker_window = [this](bool open) { calls.push_back(open ? "maker open" : "maker closed"); };
    hooks.export_window = [this](bool open) { calls.push_back(open ? "export open" : "export closed"); };
    // Opening and ending reach the same function through two sets of hooks: the request side
    // reports true and the event side reports false.
    events.maker_window = hooks.maker_window;
    events.export_window = hooks.export_window;
    events.drum_fill_off = [this] { calls.push_back("drum fill off"); };
    events.release_player = [this] { calls.push_back("release player"); };
    events.forget_reader = [this](std::string_view label) { calls.push_back("forget " + std::string(label)); };
    // A false result means that the event does not concern a panel, and it is recorded as "main
    // event". The events are passed by reference, so a hook that a test replaces later takes
    // effect at once.
    fake.hooks().window_event = [this](shell::Window& w, shell::WindowEvent& e) {
      if (!panels::window_event(fake, shared, w, e, events)) calls.push_back("main event");
    };
  }
  // Follows the path of a real request: decode first, then act. The "decode: " prefix lets a test
  // tell a malformed request from one that was understood and refused.
  vorn_base::Result<json::Value> call(std::string_view caller, json::Value request, std::uint32_t v = version) {
    auto decoded = panels::read_request(request);
    if (!decoded) return std::unexpected("decode: " + decoded.error());
    return panels::desktop_panel(fake, shared, caller, v, *decoded, hooks, false);
  }
  // Leaves out the kind, so this opens an ordinary panel; null bounds count as none given.
  vorn_base::Result<json::Value> open(std::string_view name, json::Value bounds = nullptr, std::string title = "Mixer",
                                      std::string_view caller = "main") {
    return call(caller, {{"action", "open"}, {"panel", name}, {"title", title}, {"bounds", bounds}});
  }
  vorn_base::Result<json::Value> dialog(std::string_view name, std::string_view caller = "main") {
    return call(caller, {{"action", "open"}, {"panel", name}, {"title", "Export"}, {"kind", "dialog"}});
  }
  // Reading the status empties the list of endings, so a second call no longer shows them. A test
  // that checks several parts of one status has to keep the result.
  json::Value status() { return call("main", {{"action", "status"}}).value(); }

  FakeShell fake;
  panels::Shared shared;
  panels::Hooks hooks;
  panels::EventHooks events;
  std::vector<std::string> calls;
};

json::Value bounds(double x, double y, double w, double h) {
  return {{"x", x}, {"y", y}, {"width", w}, {"height", h}};
}

TEST(Panels, BoundsBelowTheMinimumOrNotFiniteBuildTheDefaultWindowCentredAndAreNotKept) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // One below each minimum (360 wide, 400 high), then a coordinate that is not a number and an
  // infinite width.
  const struct {
    double x, y, w, h;
  } refused[] = {{10, 10, 359, 500}, {10, 10, 500, 399}, {nan, 10, 500, 500}, {10, 10, inf, 500}};
  for (const auto& b : refused) {
    Fixture f;
    // Built directly instead of through read_request, since JSON has no way to write NaN or
    // infinity.
    auto decoded = panels::Request(panels::request::Open{"mixer", "Mixer", panels::Bounds{b.x, b.y, b.w, b.h}, {}});
    ASSERT_TRUE(panels::desktop_panel(f.fake, f.shared, "main", version, decoded, f.hooks, false));
    const auto& spec = f.fake.fake_window("panel-mixer")->spec();
    EXPECT_EQ(spec.inner_size, (shell::LogicalSize{720, 760}));
    EXPECT_TRUE(spec.centred);
    EXPECT_FALSE(spec.position);
    EXPECT_EQ(spec.min_inner_size, (shell::LogicalSize{360, 400}));
    // The window is open, but the refused bounds were not stored, so the page can't save them and
    // ask for them again.
    EXPECT_EQ(f.status()["bounds"], json::Value::object());
  }
  Fixture f;
  // Exactly the minimum size is accepted, and the given position then replaces centring.
  ASSERT_TRUE(f.open("mixer", bounds(30, 40, 360, 400)));
  const auto& spec = f.fake.fake_window("panel-mixer")->spec();
  EXPECT_EQ(spec.inner_size, (shell::LogicalSize{360, 400}));
  EXPECT_EQ(spec.position, (shell::LogicalPosition{30, 40}));
  EXPECT_EQ(spec.url, "panel.html?desktop=1&panel=mixer");
  EXPECT_EQ(json::dump(f.status()),
            R"({"open":["mixer"],"ended":[],"bounds":{"mixer":{"x":30.0,"y":40.0,"width":360.0,"height":400.0}}})");
}

TEST(Panels, TheNameRuleDecidesTheLabel) {
  // Shortest and longest accepted names, one and 32 characters, with a digit and a hyphen allowed
  // after the first letter.
  for (const std::string& name : std::vector<std::string>{"mixer", "a", "a-1", std::string(32, 'z')}) {
    EXPECT_EQ(panels::label(name), "panel-" + name) << name;
  }
  // The refused names are empty, hold a capital, a non-ASCII letter or an underscore, start with a
  // digit or a hyphen, or have 33 characters.
  for (const std::string& name : std::vector<std::string>{"", "Mixer", "mix\xC3\xA9r", "a_b", "1a", "-a", std::string(33, 'z')}) {
    EXPECT_FALSE(panels::label(name)) << name;
    Fixture f;
    // Opening applies the same rule as label, so a bad name never becomes a window.
    EXPECT_EQ(f.open(name).error(), "Unknown panel.") << name;
  }
  EXPECT_EQ(panels::url("keys", true), "panel.html?desktop=1&panel=keys&pro=1");
}

TEST(Panels, TitlesAreCleanedCutAndTrimmed) {
  // A title with nothing left after cleaning becomes plain "VORN", without the separator that a
  // real title gets.
  EXPECT_EQ(panels::title("   "), "VORN");
  EXPECT_EQ(panels::title("Mixer"), "Mixer \u00B7 VORN");
  EXPECT_EQ(panels::dialog_title("Mixer"), "Mixer");
  EXPECT_EQ(panels::dialog_title(" \t\a\n "), "VORN");
  // Control characters are removed, not turned into spaces, and that includes DEL and U+0085. The
  // literal is split after \x7F because the following e would otherwise be read as another hex
  // digit.
  EXPECT_EQ(panels::dialog_title("a\ab\tc\nd\x7F" "e\u0085f"), "abcdef");
  const std::string sixty(60, 'x');
  EXPECT_EQ(panels::dialog_title(sixty), std::string(48, 'x'));
  // 48 characters of two bytes each are kept whole; spaces count before the trim.
  std::string wide;
  for (int i = 0; i < 50; ++i) wide += "\u00E9";
  // The cut counts characters, so 48 letters of two bytes each give 96 bytes and none is split in
  // half.
  EXPECT_EQ(panels::dialog_title(wide).size(), 96u);
  // The cut comes before the trim: 10 spaces and 38 letters fill the 48 characters, then the
  // spaces go and 38 letters remain.
  EXPECT_EQ(panels::dialog_title(std::string(10, ' ') + std::string(50, 'y')), std::string(38, 'y'));
}

TEST(Panels, EndingsAreListedOnceWithTheirOutcomeAndLastBounds) {
  Fixture f;
  ASSERT_TRUE(f.open("mixer", bounds(10, 20, 400, 500)));
  ASSERT_TRUE(f.open("keys"));
  // A move changes only the position. The ending below shows the new 70, 80 together with the size
  // of 400 by 500 from the opening.
  f.fake.window_event("panel-mixer", shell::window_event::Moved{{70, 80}});
  ASSERT_TRUE(f.call("main", {{"action", "close"}, {"panel", "mixer"}, {"dock", true}}));
  f.fake.window_event("panel-keys", shell::window_event::CloseRequested{});  // the user closes it
  EXPECT_FALSE(f.fake.window("panel-mixer"));
  // Endings come in the order in which the windows went. Closing by the user counts as "close",
  // and keys has null bounds because it was opened without any.
  EXPECT_EQ(json::dump(f.status()),
            R"({"open":[],"ended":[{"panel":"mixer","outcome":"dock","bounds":{"x":70.0,"y":80.0,"width":400.0,)"
            R"("height":500.0}},{"panel":"keys","outcome":"close","bounds":null}],"bounds":{}})");
  // The first status handed the endings over, so the second has none to repeat.
  EXPECT_EQ(json::dump(f.status()), R"({"open":[],"ended":[],"bounds":{}})");
  EXPECT_EQ(f.calls, (std::vector<std::string>{"forget panel-mixer", "forget panel-keys"}));
}

TEST(Panels, ReopeningDropsWaitingEndingsAndAnOpenWindowIsOnlyBroughtForward) {
  Fixture f;
  ASSERT_TRUE(f.open("mixer", bounds(10, 20, 400, 500)));
  // This ending is never read. Reopening the same panel drops it, so the page isn't told that a
  // panel ended while it is open again.
  ASSERT_TRUE(f.call("main", {{"action", "close"}, {"panel", "mixer"}, {"dock", false}}));
  ASSERT_TRUE(f.open("mixer", bounds(0, 0, 500, 600)));
  f.fake.clear_log();
  ASSERT_TRUE(f.open("mixer", bounds(5, 5, 900, 900)));
  // The second opening changes neither size nor position; the new bounds are ignored, and the
  // status below keeps those of 0, 0 with 500 by 600.
  EXPECT_EQ(f.fake.log(), (std::vector<std::string>{"unminimise panel-mixer", "focus panel-mixer"}));
  EXPECT_EQ(json::dump(f.status()),
            R"({"open":["mixer"],"ended":[],"bounds":{"mixer":{"x":0.0,"y":0.0,"width":500.0,"height":600.0}}})");
}

TEST(Panels, TheTableListsKnownBoundsByNameAndKeepsOnlyValidOnes) {
  // Uses the table without a shell or a fixture, so the results depend on its own rules alone.
  panels::Panels table;
  table.opened("mixer", panels::Bounds{0, 0, 400, 400});
  table.opened("drums", std::nullopt);
  table.opened("keys", panels::Bounds{1, 1, 500, 500});
  table.seen_at("keys", panels::Bounds{9, 9, 359, 500});  // too narrow: the last bounds stay
  // A name that isn't open is ignored by seen_at and closing, and destroyed gives nothing for it.
  // This matters because window events can arrive after a panel has left the table.
  table.seen_at("gone", panels::Bounds{9, 9, 500, 500});
  table.closing("gone", true);
  EXPECT_FALSE(table.destroyed("gone"));
  const auto s = table.status();
  // Listed by name, not in the order of opening. All three are open, but drums has no known
  // bounds, which leaves two entries below.
  EXPECT_EQ(s.open, (std::vector<std::string>{"drums", "keys", "mixer"}));
  ASSERT_EQ(s.bounds.size(), 2u);
  EXPECT_EQ(s.bounds.begin()->first, "keys");
  EXPECT_EQ(s.bounds.at("keys"), (panels::Bounds{1, 1, 500, 500}));
}

TEST(Panels, OnlyTheMainWindowManagesPanelsButAPanelMayCloseItself) {
  Fixture f;
  ASSERT_TRUE(f.open("mixer"));
  ASSERT_TRUE(f.open("keys"));
  const std::string only = "Only the main window manages panel windows.";
  EXPECT_EQ(f.open("drums", nullptr, "Drums", "panel-mixer").error(), only);
  EXPECT_EQ(f.call("panel-mixer", {{"action", "focus"}, {"panel", "keys"}}).error(), only);
  EXPECT_EQ(f.call("panel-mixer", {{"action", "status"}}).error(), only);
  EXPECT_EQ(f.call("panel-mixer", {{"action", "close"}, {"panel", "keys"}, {"dock", true}}).error(), only);
  // The caller is checked before the name: a panel that sends a bad name gets the same refusal as
  // with a good one, while main gets "Unknown panel."
  EXPECT_EQ(f.call("panel-mixer", {{"action", "close"}, {"panel", "Bad"}, {"dock", true}}).error(), only);
  EXPECT_EQ(f.call("main", {{"action", "close"}, {"panel", "Bad"}, {"dock", true}}).error(), "Unknown panel.");
  // The one exception: caller and target are the same panel, so it may close itself and choose to
  // dock.
  EXPECT_TRUE(f.call("panel-mixer", {{"action", "close"}, {"panel", "mixer"}, {"dock", true}}));
  EXPECT_FALSE(f.fake.window("panel-mixer"));
  EXPECT_TRUE(f.fake.window("panel-keys"));
  // Gone windows: a close replies null and records nothing, a focus is refused.
  EXPECT_EQ(f.call("main", {{"action", "close"}, {"panel", "mixer"}, {"dock", true}}), json::Value(nullptr));
  EXPECT_EQ(f.call("main", {{"action", "focus"}, {"panel", "mixer"}}).error(), "That panel has no window.");
  // The single ending is from the panel closing itself; closing it again once the window was gone
  // added nothing.
  EXPECT_EQ(f.status()["ended"].size(), 1u);
}

TEST(Panels, DialogsAreCentredOverTheCallerAndAttachedExceptTheSkillDialog) {
  Fixture f;
  // These bounds are the base for the dialog positions below, which are computed from the calling
  // panel and not from main.
  ASSERT_TRUE(f.open("mixer", bounds(100, 100, 800, 600)));
  ASSERT_TRUE(f.dialog("skill", "panel-mixer"));
  ASSERT_TRUE(f.dialog("export", "panel-mixer"));
  const auto& skill = f.fake.fake_window("panel-skill")->spec();
  EXPECT_EQ(skill.inner_size, (shell::LogicalSize{560, 640}));
  EXPECT_EQ(skill.position, (shell::LogicalPosition{220, 80}));  // 100 + (800 - 560) / 2, 100 + (600 - 640) / 2
  // The skill dialog is placed over its caller but not attached to it, unlike the export dialog,
  // whose parent is the caller.
  EXPECT_FALSE(skill.parent);
  EXPECT_FALSE(skill.resizable || skill.minimizable || skill.maximizable);
  EXPECT_EQ(skill.title, "Export");
  const auto& exported = f.fake.fake_window("panel-export")->spec();
  EXPECT_EQ(exported.parent, "panel-mixer");
  EXPECT_EQ(exported.position, (shell::LogicalPosition{270, 268}));  // 100 + 170, 100 + 168
  // The skill dialog opened first but left no entry here, so it has no hook of its own.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"export open"}));
  // A caller without a window: the dialog goes over main.
  ASSERT_TRUE(f.dialog("instrument", "video-out"));
  EXPECT_EQ(f.fake.fake_window("panel-instrument")->spec().parent, "main");
  // Main lies at 100, 50 with 1200 by 800. A dialog of 460 by 264, the size that also fits the
  // export position above, gives 100 + 370 and 50 + 268.
  EXPECT_EQ(f.fake.fake_window("panel-instrument")->spec().position, (shell::LogicalPosition{470, 318}));
  // "settings" is a well-formed name but not one of the dialogs, while "Skill" already fails the
  // name rule, hence the two different messages.
  EXPECT_EQ(f.dialog("settings").error(), "Unknown dialog.");
  EXPECT_EQ(f.dialog("Skill").error(), "Unknown panel.");
  // Dialogs share the label space and never enter the table.
  f.fake.clear_log();
  // Asking for an ordinary panel with the dialog's name finds the dialog's window under the same
  // label and brings it forward, without building a second one.
  ASSERT_TRUE(f.open("export"));
  EXPECT_EQ(f.fake.log(), (std::vector<std::string>{"unminimise panel-export", "focus panel-export"}));
  EXPECT_EQ(f.status()["open"], json::Value::array({"mixer"}));
  f.fake.window_event("panel-export", shell::window_event::CloseRequested{});
  f.fake.window_event("panel-instrument", shell::window_event::CloseRequested{});
  // When a dialog goes, its own hook is called before its reader is forgotten. The instrument
  // dialog reports through the maker hooks.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"export open", "maker open", "export closed", "forget panel-export",
                                               "maker closed", "forget panel-instrument"}));
  EXPECT_EQ(f.status()["ended"], json::Value::array());
}

TEST(Panels, TheShellsFailuresAreTheReplyAndAFailedCloseKeepsItsDockFlag) {
  Fixture f;
  ASSERT_TRUE(f.open("mixer"));
  // From here on the window's operations fail with this text, which has to reach the caller
  // unchanged.
  f.fake.fake_window("panel-mixer")->fail_with("The window system refused.");
  EXPECT_EQ(f.call("main", {{"action", "focus"}, {"panel", "mixer"}}).error(), "The window system refused.");
  // The window exists already, so opening means bringing it forward, and that fails too.
  EXPECT_EQ(f.open("mixer").error(), "The window system refused.");
  EXPECT_EQ(f.call("main", {{"action", "close"}, {"panel", "mixer"}, {"dock", true}}).error(),
            "The window system refused.");
  // The window goes later all the same: the flag recorded before asking holds.
  {
    // The table is read directly here, not through a request, so the test has to take the lock
    // that guards it.
    std::lock_guard lock(f.shared.mutex);
    // The close failed, yet the dock flag survives because it is recorded before the window is
    // asked. If it were stored only after success, a later destruction would be reported as a
    // plain close.
    EXPECT_EQ(f.shared.panels.destroyed("mixer")->dock, true);
  }
}

TEST(Panels, ALateDestructionLeavesTheWindowThatTookTheLabelOpen) {
  Fixture f;
  ASSERT_TRUE(f.open("mixer"));
  // Holding the pointer keeps the old window object alive after its destruction, so it can still
  // be passed with the late event.
  const auto old_window = f.fake.window("panel-mixer");
  f.fake.hooks().window_event = nullptr;  // its destruction is reported only below
  ASSERT_TRUE(old_window->destroy());
  // The table still holds the old opening, because its end was not reported; a new window now has
  // the same label.
  ASSERT_TRUE(f.open("mixer", bounds(1, 2, 400, 400)));
  // The event is taken as a panel's, but the label now belongs to another window. Acting on the
  // label alone would mark the new panel as ended and forget its reader, so neither happens.
  EXPECT_TRUE(panels::window_event(f.fake, f.shared, *old_window, shell::window_event::Destroyed{}, f.events));
  EXPECT_EQ(f.status()["open"], json::Value::array({"mixer"}));
  EXPECT_TRUE(f.calls.empty());
}

TEST(Panels, AnotherVersionIsRefusedBeforeAnything) {
  Fixture f;
  EXPECT_EQ(f.call("main", {{"action", "status"}}, 46).error(), "Unsupported VORN desktop bridge version");
  // This request has a bad name and a caller that is not main as well, yet the version is what
  // gets reported, so that check comes first.
  EXPECT_EQ(f.call("panel-x", {{"action", "open"}, {"panel", "Bad"}, {"title", ""}}, 48).error(),
            "Unsupported VORN desktop bridge version");
}

TEST(Panels, RequestsAreDecodedStrictlyExceptTheStatus) {
  const struct {
    const char* text;
    const char* refusal;  // nullptr: decoded
  } cases[] = {
      {R"({"action":"status","extra":1})", nullptr},
      {R"({"action":"open","panel":"a","title":"t","bounds":null,"kind":"panel"})", nullptr},
      {R"({"action":"open","panel":"a","title":"t","extra":1})", "unknown field `extra`"},
      {R"({"action":"open","panel":"a"})", "missing field `title`"},
      {R"({"action":"open","panel":"a","title":"t","kind":"window"})", "unknown variant `window`"},
      {R"({"action":"open","panel":"a","title":"t","bounds":{"x":1,"y":2,"width":3}})", "missing field `height`"},
      {R"({"action":"close","panel":"a"})", "missing field `dock`"},
      {R"({"action":"focus","panel":5})", "invalid type: integer `5`"},
      {R"({"action":"hide","panel":"a"})", "unknown variant `hide`"},
      {R"({"panel":"a"})", "missing field `action`"},
  };
  for (const auto& c : cases) {
    // Decoding alone is tested, so a row that passes here could still be refused later. Only a
    // part of the message is compared, which leaves the wording around it free.
    const auto got = panels::read_request(json::parse(c.text).value());
    if (c.refusal == nullptr) {
      EXPECT_TRUE(got) << c.text << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_NE(got.error().find(c.refusal), std::string::npos) << c.text << ": " << got.error();
    }
  }
  // An unknown key inside bounds is ignored, although the same key at the top level of an open
  // request would be refused. Whole numbers are accepted where doubles are stored.
  const auto open = panels::read_request(
      json::parse(R"({"action":"open","panel":"a","title":"t","bounds":{"x":1,"y":2.5,"width":400,"height":500,"dock":true}})")
          .value());
  ASSERT_TRUE(open);
  EXPECT_EQ(std::get<panels::request::Open>(*open).bounds, (panels::Bounds{1, 2.5, 400, 500}));
}

TEST(Panels, PanelWindowEventsReachTheirHooks) {
  Fixture f;
  ASSERT_TRUE(f.open("drums"));
  f.fake.window_event("panel-drums", shell::window_event::Focused{false});
  f.fake.window_event("panel-drums", shell::window_event::Focused{true});
  std::vector<std::string> drags;
  // Set after the panel was opened, and still used for the drag below, because the fixture passes
  // its events by reference.
  f.events.drums_drag = [&](shell::Window& w, const shell::WindowEvent&) { drags.push_back(w.label()); };
  f.fake.window_event("panel-drums", shell::window_event::DragLeft{});
  f.fake.window_event("panel-drums", shell::window_event::CloseRequested{});
  // The main window is no panel, so this focus change falls through to the fixture's own "main
  // event" and calls no panel hook.
  f.fake.window_event("main", shell::window_event::Focused{false});
  EXPECT_EQ(drags, (std::vector<std::string>{"panel-drums"}));
  EXPECT_EQ(f.calls, (std::vector<std::string>{"release player", "drum fill off", "forget panel-drums", "main event"}));
}

TEST(Panels, OpensAndClosesFromManyThreadsAgainstDestroyedWindowsOnTheMainThread) {
  Fixture f;
  // Counts the threads still at work. The main thread keeps running its jobs until this reaches
  // zero, since the callers may be waiting for those jobs.
  std::atomic<int> running{8};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    // The index is copied because the loop goes on changing it; the fixture and the counter are
    // references, valid until the join below.
    callers.emplace_back([&f, &running, t] {
      const std::string name = "panel" + std::to_string(t);
      // A window whose destruction is under way may refuse its focus or
      // close with the shell's text; the table must stay sound regardless.
      for (int i = 0; i < 20; ++i) {
        (void)f.open(name);
        (void)f.call("main", {{"action", "close"}, {"panel", name}, {"dock", i % 2 == 0}});
        EXPECT_TRUE(f.call("main", {{"action", "status"}}));
      }
      (void)f.open(name);
      --running;
    });
  }
  // The windows' close requests and destructions come to this, the main thread.
  while (running > 0) f.fake.run_main_jobs();
  for (auto& c : callers) c.join();
  // A thread may have queued jobs after the loop's last pass and before it counted itself out, so
  // the queue is run once more before the comparison.
  f.fake.run_main_jobs();
  // Every window still there is open in the table, and only those.
  json::Value expected = json::Value::array();
  for (const auto& label : f.fake.labels()) {
    // Cuts off "panel-", six characters: "panel-panel3" becomes "panel3", the name under which the
    // table knows it.
    if (label != "main") expected.push_back(label.substr(6));
  }
  // The arrays are compared in order, so the shell's labels and the status have to list the panels
  // in the same sequence.
  EXPECT_EQ(f.status()["open"], expected);
}

}  // namespace
