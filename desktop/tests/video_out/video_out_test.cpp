/*
 * Sends desktop_video requests through a fake shell with the real command table and checks the
 * answers, the windows built and the output state kept between requests. A Desk sets all this up;
 * its video() sends a request under a caller's label and waits for the answer, and the shell's log
 * shows what was done to windows. The request reader and the page event script are tested on their
 * own first. Changes to displays or windows are made through the shell, and a following request
 * then shows what became of the output.
 */
#include "desktop/src/video_out/video_out.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "desktop/src/main/table.h"
#include "platform/src/shell/args.h"
#include "platform/src/tasks/runtime.h"
#include "test-support/src/shell/fake_shell.h"

namespace video_out_test {

namespace json = vorn_base::json;
namespace shell = vorn_platform::shell;
namespace video_out = vorn_desktop::video_out;
using shell::Display;

// Scale 1 keeps logical and physical numbers equal, so the ids below repeat the numbers given
// here.
Display display(std::optional<std::string> name, int x, int y, unsigned w, unsigned h) {
  return Display{.name = std::move(name), .position = {x, y}, .size = {w, h}, .scale = 1};
}

const Display built_in = display("Built-in", 0, 0, 1920, 1080);
const Display studio = display("Studio", 1920, 0, 2560, 1440);
const Display nameless = display(std::nullopt, -1920, 0, 1920, 1080);
// An id is the display's name, or "Display" without one, and its frame. A display that moves or
// changes its resolution therefore gets another id.
const std::string studio_id = "Studio-(1920, 0, 2560, 1440)";
const std::string nameless_id = "Display-(-1920, 0, 1920, 1080)";

json::Value options(bool fill, bool high, bool black) { return {{"fill", fill}, {"high", high}, {"black", black}}; }
// Without switches given, only fill is on.
json::Value start(std::string target, json::Value switches = options(true, false, false)) {
  return {{"action", "start"}, {"target", std::move(target)}, {"options", std::move(switches)}};
}
const json::Value status_request{{"action", "status"}};
const json::Value stop_request{{"action", "stop"}};

// The fake shell with its main window, the output state start-up registers
// and the real command table.
struct Desk {
  // The order is that of a real start: displays and output state are in place before the shell
  // starts, and the commands are installed after it. The log is cleared last, so acts() holds only
  // what a test causes. The members declared below have initialisers and exist before this body
  // runs.
  explicit Desk(std::vector<Display> displays = {built_in}) {
    shell.set_displays(std::move(displays));
    // The shell gets the same Output object the tests hold, so d.output shows the state the
    // commands work on.
    shell.states().manage(output);
    shell::Context context;
    shell::WindowSpec main;
    main.label = "main";
    main.url = "index.html?desktop=1";
    // Requests need the main window: once it is destroyed, even a status is refused, as
    // NoMainWindowNoStatus shows.
    main.created_at_start = true;
    context.windows.push_back(main);
    EXPECT_TRUE(shell.start(std::move(context)));
    vorn_desktop::main::install(shell, runtime);
    shell.clear_log();
  }

  // Callers are window labels; the default is the one that may send every action. A missing answer
  // within 30 seconds fails the test and becomes an ordinary error, so the caller has nothing
  // empty to dereference.
  shell::Answer video(const json::Value& request, std::string_view caller = "panel-settings") {
    auto pending = shell.invoke(caller, "desktop_video", {{"request", request}});
    auto answer = pending->wait(std::chrono::seconds(30));
    EXPECT_TRUE(answer.has_value()) << "desktop_video gave no answer";
    if (!answer) return std::unexpected(std::string("no answer"));
    return *answer;
  }

  // The status's "active", checked to be a status first.
  json::Value active() {
    // Gives null without an output, else "preview" or a display id. The text used after a failed
    // status equals none of these, so a comparison with it fails.
    const auto now = video(status_request);
    EXPECT_TRUE(now) << now.error();
    return now ? (*now)["active"] : json::Value("not a status");
  }

  // What the host did to windows, without the page calls themselves.
  std::vector<std::string> acts() const {
    std::vector<std::string> out;
    for (auto& line : shell.log()) {
      if (!line.starts_with("invoke ")) out.push_back(line);
    }
    return out;
  }

  // The main window's place decides which display is left out of the list.
  void move_main(int x, int y) { shell.window_event("main", shell::window_event::Moved{{x, y}}); }

  vorn_test::FakeShell shell;
  std::shared_ptr<video_out::Output> output = std::make_shared<video_out::Output>();
  std::shared_ptr<vorn_platform::tasks::Runtime> runtime = std::make_shared<vorn_platform::tasks::Runtime>(2);
};

TEST(VideoRequest, DecodesTheFourActionsAndRefusesTheRest) {
  // The parsed value is dereferenced unchecked, so each text must be valid JSON; what is tested is
  // its shape.
  const auto read = [](std::string_view text) { return video_out::read_request(*json::parse(text)); };
  // Fields that an action does not use are ignored, even with a value of the wrong type.
  ASSERT_TRUE(read(R"({"action":"status","target":7})"));
  EXPECT_TRUE(std::holds_alternative<video_out::request::Stop>(*read(R"({"action":"stop"})")));
  // Options may be an array in the order fill, high, black, and "action" need not come first.
  const auto started = read(R"({"extra":1,"options":[true,false,true],"target":"preview","action":"start"})");
  ASSERT_TRUE(started) << started.error();
  const auto& s = std::get<video_out::request::Start>(*started);
  EXPECT_EQ(s.target, "preview");
  EXPECT_EQ(s.options, (video_out::Options{true, false, true}));
  // Options may also be an object with its keys in any order; the unknown "x" is ignored.
  const auto changed = read(R"({"action":"change","options":{"black":true,"high":true,"fill":false,"x":0}})");
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(std::get<video_out::request::Change>(*changed).options, (video_out::Options{false, true, true}));

  // Texts are compared whole, since they reach the caller inside the shell's argument error. The
  // two forms of options differ in strictness: an object may hold extra keys, while an array must
  // have exactly three elements.
  const std::vector<std::pair<std::string_view, std::string_view>> refused{
      {R"({})", "missing field `action`"},
      {R"([])", "invalid type: sequence, expected internally tagged enum Request"},
      {R"({"action":"pause"})", "unknown variant `pause`, expected one of `status`, `start`, `change`, `stop`"},
      {R"({"action":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"action":"start","target":"preview"})", "missing field `options`"},
      {R"({"action":"start","options":[false,false,false]})", "missing field `target`"},
      {R"({"action":"start","target":3,"options":[false,false,false]})", "invalid type: integer `3`, expected a string"},
      {R"({"action":"change"})", "missing field `options`"},
      {R"({"action":"change","options":{"fill":true,"high":false}})", "missing field `black`"},
      {R"({"action":"change","options":{"fill":1,"high":false,"black":false}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"action":"change","options":[true,false]})",
       "invalid length 2, expected struct Options with 3 elements"},
      {R"({"action":"change","options":"on"})", "invalid type: string \"on\", expected struct Options"},
  };
  for (const auto& [text, error] : refused) {
    const auto r = read(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

TEST(VideoRequest, PageEventScriptIsExact) {
  // The page gets the switches as the detail of a vorn-video event, with the keys in the order
  // fill, high, black.
  EXPECT_EQ(video_out::page_event({true, false, false}),
            R"(window.dispatchEvent(new CustomEvent('vorn-video',{detail:{"fill":true,"high":false,"black":false}})))");
}

TEST(VideoOut, OnlyTheSettingsPanelStartsAndTheOutputWindowMayStopItself) {
  Desk d;
  struct Case {
    std::string_view caller;
    json::Value request;
    bool allowed;
  };
  // The output window may ask for the status and stop, but neither start nor change. Labels such
  // as "panel-settingsx" and "panel-" show that the caller's label is matched whole and not by its
  // beginning.
  const std::vector<Case> cases{
      {"panel-settings", status_request, true},
      {"panel-settings", stop_request, true},
      {"video-out", status_request, true},
      {"video-out", stop_request, true},
      {"video-out", start("preview"), false},
      {"video-out", {{"action", "change"}, {"options", options(false, false, false)}}, false},
      {"main", status_request, false},
      {"main", start("preview"), false},
      {"panel-mixer", status_request, false},
      {"panel-settingsx", status_request, false},
      {"panel-", status_request, false},
      {"", stop_request, false},
  };
  for (const Case& c : cases) {
    const auto answer = d.video(c.request, c.caller);
    if (c.allowed) {
      EXPECT_TRUE(answer) << c.caller << " " << c.request.dump() << ": " << answer.error();
    } else {
      ASSERT_FALSE(answer) << c.caller << " " << c.request.dump();
      EXPECT_EQ(answer.error(), video_out::text::not_allowed) << c.caller;
    }
  }
  // One Desk serves all the cases, so this also shows that no refused start built a window.
  EXPECT_EQ(d.shell.fake_window("video-out"), nullptr);
  // The shell's own text for an argument it cannot decode; nothing runs.
  const auto bad = d.video({{"action", "stop"}, {"x", 1}}, "main");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), video_out::text::not_allowed);
  // Sent by the settings panel, which may start, so what fails here is the decoding.
  const auto undecoded = d.video({{"action", "start"}});
  ASSERT_FALSE(undecoded);
  EXPECT_EQ(undecoded.error(), shell::argument_error("request", "desktop_video", "missing field `target`"));
}

TEST(VideoOut, OneDisplayListsNothingAndGivesOnlyAPreview) {
  Desk d;
  const auto status = d.video(status_request);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->dump(),
            R"({"displays":[],"active":null,"options":{"fill":false,"high":false,"black":false}})");
  // The id is well formed, but it belongs to the main window's display, which is never on offer.
  // The refusal must come before any window is built, as the empty log shows.
  const auto refused = d.video(start("Built-in-(0, 0, 1920, 1080)"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), video_out::text::gone);
  EXPECT_TRUE(d.acts().empty());

  const auto shown = d.video(start("preview", options(false, true, false)));
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(shown->dump(),
            R"({"displays":[],"active":"preview","options":{"fill":false,"high":true,"black":false}})");
  const auto w = d.shell.fake_window("video-out");
  ASSERT_NE(w, nullptr);
  const shell::WindowSpec& spec = w->spec();
  EXPECT_EQ(spec.url, "video-out.html");
  EXPECT_EQ(spec.title, "VORN Visuals");
  EXPECT_EQ(spec.inner_size, (shell::LogicalSize{800, 450}));
  EXPECT_EQ(spec.min_inner_size, (shell::LogicalSize{320, 180}));
  // No position is set for a preview; unlike an output on a display, it has no frame to cover.
  EXPECT_FALSE(spec.position);
  EXPECT_TRUE(spec.decorations && spec.shadow && spec.resizable && spec.focusable);
  // The window is built hidden and shown in a second step, as the log below records. There is no
  // ignore_pointer for a preview, so it can be moved and resized by hand.
  EXPECT_FALSE(spec.always_on_top || spec.visible || spec.focused || spec.file_drops);
  EXPECT_EQ(spec.background, (shell::Rgba{0, 0, 0, 255}));
  EXPECT_EQ(d.acts(), (std::vector<std::string>{"build video-out video-out.html", "show video-out"}));
}

TEST(VideoOut, ADisplayOutputCoversItsFrameAndLetsClicksThrough) {
  Desk d({built_in, studio, nameless});
  const auto status = d.video(status_request);
  ASSERT_TRUE(status) << status.error();
  // Both displays but the main window's are listed, each as a pair of id and label.
  EXPECT_EQ((*status)["displays"].dump(),
            "[[\"" + studio_id + "\",\"Studio \u00B7 2560 \u00D7 1440\"],[\"" + nameless_id +
                "\",\"Display 2 \u00B7 1920 \u00D7 1080\"]]");

  const auto shown = d.video(start(nameless_id, options(true, true, false)));
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)["active"], nameless_id);
  EXPECT_EQ((*shown)["options"], options(true, true, false));
  const auto w = d.shell.fake_window("video-out");
  ASSERT_NE(w, nullptr);
  const shell::WindowSpec& spec = w->spec();
  // The frame comes from the chosen display, which lies to the left of the main one, hence the
  // negative x.
  EXPECT_EQ(spec.position, (shell::LogicalPosition{-1920, 0}));
  EXPECT_EQ(spec.inner_size, (shell::LogicalSize{1920, 1080}));
  EXPECT_FALSE(spec.decorations || spec.shadow || spec.resizable || spec.focusable || spec.focused || spec.visible);
  EXPECT_TRUE(spec.always_on_top);
  // The window covers the display by its position and size alone and does not use the full-screen
  // mode.
  EXPECT_FALSE(spec.full_screen || spec.parent);
  EXPECT_TRUE(spec.minimizable && spec.maximizable && spec.closable);
  // Clicks are let through before the window is shown, so it is at no time visible and in their
  // way.
  EXPECT_EQ(d.acts(), (std::vector<std::string>{"build video-out video-out.html", "ignore_pointer video-out on",
                                                     "show video-out"}));

  // "change" replaces the switches and tells the output page.
  const auto changed = d.video({{"action", "change"}, {"options", options(false, false, true)}});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ((*changed)["active"], nameless_id);
  EXPECT_EQ((*changed)["options"], options(false, false, true));
  EXPECT_EQ(w->evals(), (std::vector<std::string>{video_out::page_event({false, false, true})}));

  // One output at a time; "stop" ends it at once and a new one may start.
  const auto second = d.video(start("preview"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), video_out::text::busy);
  // The output window may end itself; the answer is an ordinary status.
  const auto stopped = d.video(stop_request, "video-out");
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE((*stopped)["active"].is_null());
  // Stopping also resets the switches: fill and high do not carry over to the next output.
  EXPECT_EQ((*stopped)["options"], options(false, false, false));
  EXPECT_FALSE(w->alive());
  // This needs the old window to be gone already, since the shell refuses a second window with the
  // same label.
  ASSERT_TRUE(d.video(start(studio_id)));
  EXPECT_EQ(d.active(), studio_id);
}

TEST(VideoOut, StopWithNothingActiveAndChangeWithoutAnOutput) {
  Desk d({built_in, studio});
  // Stopping without an output is no error and answers with a status; a change has nothing to
  // apply to and is refused.
  const auto stopped = d.video(stop_request);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE((*stopped)["active"].is_null());
  const auto changed = d.video({{"action", "change"}, {"options", options(true, true, true)}});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), video_out::text::stopped);
}

TEST(VideoOut, AWindowClosedByHandIsForgottenByTheNextRequest) {
  Desk d({built_in, studio});
  ASSERT_TRUE(d.video(start(studio_id)));
  // No stop is sent here: the window goes by an event of the shell. The requests that follow must
  // report no output, and the shared state must be empty as well.
  d.shell.window_event("video-out", shell::window_event::CloseRequested{});
  EXPECT_TRUE(d.active().is_null());
  const auto changed = d.video({{"action", "change"}, {"options", options(true, true, true)}});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), video_out::text::stopped);
  EXPECT_FALSE(d.output->get());
}

TEST(VideoOut, DisplayChangesStopAnOutputWhoseDisplayIsNoLongerListed) {
  struct Case {
    std::string_view what;
    std::function<void(Desk&)> change;
    std::vector<std::string> listed_after;
  };
  // In the first case x = 2000 lies in Studio, which spans 1920 to 4480, so Studio becomes the
  // main window's display and Built-in is offered in its place. In the second the display is still
  // there, but its frame and so its id changed, and the running output counts as gone. In the last
  // the main window lies on no display, and then nothing is offered.
  const std::vector<Case> cases{
      {"the main window moved onto the output's display", [](Desk& d) { d.move_main(2000, 10); },
       {"Built-in-(0, 0, 1920, 1080)", nameless_id}},
      {"the output's display changed resolution",
       [](Desk& d) { d.shell.set_displays({built_in, display("Studio", 1920, 0, 1920, 1080), nameless}); },
       {"Studio-(1920, 0, 1920, 1080)", nameless_id}},
      {"the output's display was disconnected", [](Desk& d) { d.shell.set_displays({built_in, nameless}); },
       {nameless_id}},
      {"the main window's display is unknown", [](Desk& d) { d.move_main(100000, 100000); }, {}},
  };
  for (const Case& c : cases) {
    Desk d({built_in, studio, nameless});
    ASSERT_TRUE(d.video(start(studio_id))) << c.what;
    c.change(d);
    // Cleared after the change, so the log below shows what the status request itself did: it
    // destroys the window and does nothing else.
    d.shell.clear_log();
    const auto now = d.video(status_request);
    ASSERT_TRUE(now) << c.what << ": " << now.error();
    EXPECT_TRUE((*now)["active"].is_null()) << c.what;
    std::vector<std::string> listed;
    for (const auto& entry : (*now)["displays"]) listed.push_back(entry[0].get<std::string>());
    EXPECT_EQ(listed, c.listed_after) << c.what;
    EXPECT_EQ(d.acts(), std::vector<std::string>{"destroy video-out"}) << c.what;
    EXPECT_EQ(d.shell.fake_window("video-out"), nullptr) << c.what;
  }
}

TEST(VideoOut, APreviewOutlivesDisplayChanges) {
  Desk d({built_in, studio});
  ASSERT_TRUE(d.video(start("preview")));
  // With the main window on no display the list is empty, which would end an output on a display.
  // A preview depends on none and goes on.
  d.move_main(100000, 100000);
  d.shell.set_displays({built_in});
  EXPECT_EQ(d.active(), "preview");
  EXPECT_NE(d.shell.fake_window("video-out"), nullptr);
}

TEST(VideoOut, AFailedPlacementLeavesNoWindowAndNoOutput) {
  // The system puts the new window on the display that overlaps the target
  // and is listed first.
  const Display under = display("Under", 2000, 0, 1920, 1080);
  const Display over = display("Over", 2100, 0, 1920, 1080);
  Desk d({built_in, under, over});
  const auto placed = d.video(start("Over-(2100, 0, 1920, 1080)"));
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(), video_out::text::misplaced);
  EXPECT_EQ(d.shell.fake_window("video-out"), nullptr);
  EXPECT_FALSE(d.output->get());
  // There is no "show" between the two: the placement is checked while the window is still hidden,
  // so nothing flashes up on the wrong display.
  EXPECT_EQ(d.acts(), (std::vector<std::string>{"build video-out video-out.html", "destroy video-out"}));
  EXPECT_TRUE(d.active().is_null());
}

TEST(VideoOut, AWindowTheShellRefusesFailsWithItsTextAndKeepsTheOutput) {
  Desk d({built_in, studio});
  ASSERT_TRUE(d.video(start(studio_id)));
  // From here on, calls on this window fail with the given text, which must reach the caller
  // unchanged.
  d.shell.fake_window("video-out")->fail_with("The window system is busy.");
  const auto changed = d.video({{"action", "change"}, {"options", options(true, true, true)}});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "The window system is busy.");
  // The new switches stay recorded; a stop that cannot destroy keeps them.
  const auto stopped = d.video(stop_request);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "The window system is busy.");
  // The window still exists, so the output must stay recorded; otherwise a later stop would no
  // longer find it.
  ASSERT_TRUE(d.output->get());
  EXPECT_EQ(d.output->get()->options, (video_out::Options{true, true, true}));
}

TEST(VideoOut, NoMainWindowNoStatus) {
  Desk d({built_in, studio});
  // This differs from a main window on an unknown display: there the status succeeds with an empty
  // list, here it is an error.
  ASSERT_TRUE(d.shell.fake_window("main")->destroy());
  const auto now = d.video(status_request);
  ASSERT_FALSE(now);
  EXPECT_EQ(now.error(), video_out::text::main_closed);
}

TEST(VideoOut, TwoStartsAtOnceBuildOneWindowAndKeepTheFirstOutput) {
  // Which request gets ahead can vary from round to round, so the race is run several times, each
  // on a new Desk.
  for (int round = 0; round < 20; ++round) {
    Desk d({built_in, studio, nameless});
    // Both requests are sent before either answer is waited for, so they can overlap.
    auto one = d.shell.invoke("panel-settings", "desktop_video", {{"request", start(studio_id)}});
    auto two = d.shell.invoke("panel-settings", "desktop_video", {{"request", start(nameless_id)}});
    const auto a = one->wait(std::chrono::seconds(30));
    const auto b = two->wait(std::chrono::seconds(30));
    ASSERT_TRUE(a && b);
    ASSERT_NE(a->has_value(), b->has_value()) << "exactly one start succeeds";
    const auto& won = a->has_value() ? **a : **b;
    const auto& lost = a->has_value() ? b->error() : a->error();
    // The loser can fail at two points: busy when the first output is already recorded, or the
    // shell's refusal of a second window with the same label when both got as far as building one.
    EXPECT_TRUE(lost == video_out::text::busy || lost == "a window with label `video-out` already exists") << lost;
    // The loser must not overwrite or clear the winner's output when it backs out.
    EXPECT_EQ(d.active(), won["active"]);
    const auto labels = d.shell.labels();
    EXPECT_EQ(std::ranges::count(labels, std::string("video-out")), 1);
  }
}

}  // namespace video_out_test
