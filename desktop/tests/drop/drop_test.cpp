/*
 * Checks what happens to files dragged over and dropped on a window: the routing rule, the calls
 * sent to the page and the messages to the maker. The shell reports drag events while the page
 * reports, through desktop_drop_target, which drum voice lies under the pointer. Drags joins the
 * two by window label until the drop or the leave. The fixture plays both sides against a fake
 * shell and records each outcome in order. The last part covers the file panel that picks a drum
 * sound.
 */
#include "desktop/src/drop/drop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/tests/support/session.h"
#include "test-support/src/scoped_env.h"
#include "test-support/src/shell/fake_shell.h"

namespace {

namespace drop = vorn_desktop::drop;
namespace shell = vorn_platform::shell;
namespace we = vorn_platform::shell::window_event;
using drop::Paths;

// The test's rule for which files can be opened goes by the extension alone, dot included and in
// lower case. Routing takes the rule as a function, so no file has to exist.
bool openable(const std::filesystem::path& p) {
  const auto ext = p.extension();
  return ext == ".vornsong" || ext == ".vornkit" || ext == ".vornchain" || ext == ".vorncharacter" ||
         ext == ".vorninstrument";
}

// The maker's calls, in order.
struct Maker final : vorn_desktop::make::Maker {
  // Calls are kept as text with the number of paths, so one comparison checks order, kind and
  // count.
  std::vector<std::string> calls;
  void hovering(const Paths& paths) override { calls.push_back("hovering " + std::to_string(paths.size())); }
  void left() override { calls.push_back("left"); }
  void dropped(const Paths& paths) override { calls.push_back("dropped " + std::to_string(paths.size())); }
};

// Holds all that a drag touches, with a main window and a drum panel. The hooks capture this, so a
// fixture has to stay where it was made and must not be copied.
struct Fixture {
  Fixture() {
    for (const char* label : {"main", "panel-drums"}) {
      shell::WindowSpec spec;
      spec.label = label;
      EXPECT_TRUE(fake.build_window(spec));
    }
    hooks.openable = openable;
    hooks.queue = [this](const Paths& p) { queued.insert(queued.end(), p.begin(), p.end()); };
    hooks.pad_sample = [this](const std::filesystem::path& p, std::uint8_t voice) -> vorn_base::Result<void> {
      // Recorded before the refusal, so a test can see that the pad was tried even when the hook
      // answers with an error.
      pads.push_back(std::to_string(voice) + " " + p.filename().string());
      if (refuse_pads) return std::unexpected(std::string("The native session is busy or closed. Try again."));
      return {};
    };
  }
  void event(std::string_view label, shell::WindowEvent e) {
    // Being the main window is decided by the label here and passed on as a flag; the routing
    // depends on it.
    drop::file_drag(*fake.window(label), drags, maker, e, label == "main", hooks);
  }
  // Checks that each call has the guarded form, which does nothing on a page without the bridge,
  // and returns just the record inside it. The 2 cut off at the end is the length of ");".
  std::vector<std::string> evals(std::string_view label) {
    auto out = fake.fake_window(label)->evals();
    const std::string head = "window.VornDesktop&&window.VornDesktop.fileDrag&&window.VornDesktop.fileDrag(";
    for (auto& e : out) {
      EXPECT_TRUE(e.starts_with(head) && e.ends_with(");")) << e;
      e = e.substr(head.size(), e.size() - head.size() - 2);
    }
    return out;
  }
  vorn_test::FakeShell fake;
  drop::Drags drags;
  Maker maker;
  drop::Hooks hooks;
  Paths queued;
  std::vector<std::string> pads;
  bool refuse_pads = false;
};

constexpr const char* leave = R"({"phase":"leave","x":null,"y":null,"names":[],"count":0,"voice":null})";

TEST(Drops, TheRouteFollowsTheFilesTheVoiceAndTheWindow) {
  const Paths song_and_sound{"/m/a.wav", "/m/b.vornsong", "/m/c.vornkit"};
  const Paths sounds{"/m/a.wav", "/m/b.aif", "/m/c.flac"};
  {
    auto r = drop::route(3, song_and_sound, true, openable);
    ASSERT_TRUE(std::holds_alternative<drop::route_to::Queue>(r));
    // Files that can be opened win over the voice and the sound: the .wav is left out, and the
    // other two keep their order.
    EXPECT_EQ(std::get<drop::route_to::Queue>(r).paths, (Paths{"/m/b.vornsong", "/m/c.vornkit"}));
  }
  // The same files on a panel go nowhere. The voice does not rescue the .wav, because a file that
  // can be opened is among them.
  EXPECT_TRUE(std::holds_alternative<drop::route_to::Nothing>(drop::route(3, song_and_sound, false, openable)));
  {
    auto r = drop::route(3, sounds, false, openable);
    ASSERT_TRUE(std::holds_alternative<drop::route_to::DrumSound>(r));
    const auto& pad = std::get<drop::route_to::DrumSound>(r);
    // A pad takes one sound, the first. The count still tells how many were dropped.
    EXPECT_EQ(pad.path, "/m/a.wav");
    EXPECT_EQ(pad.count, 3u);
    EXPECT_EQ(pad.voice, 3);
  }
  EXPECT_TRUE(std::holds_alternative<drop::route_to::ToMaker>(drop::route(std::nullopt, sounds, true, openable)));
  // Voices run from 0 to 11, so 12 counts as no voice: on main the sounds go to the maker, on a
  // panel nowhere.
  EXPECT_TRUE(std::holds_alternative<drop::route_to::ToMaker>(drop::route(12, sounds, true, openable)));
  EXPECT_TRUE(std::holds_alternative<drop::route_to::Nothing>(drop::route(12, sounds, false, openable)));
  EXPECT_TRUE(std::holds_alternative<drop::route_to::Nothing>(drop::route(std::nullopt, sounds, false, openable)));
  EXPECT_TRUE(std::holds_alternative<drop::route_to::Nothing>(drop::route(2, {}, true, openable)));
}

TEST(Drops, PageCallsNameTheFirstThirtyTwoFilesAndCountThemAll) {
  Paths forty;
  // Names stop at 32, so the last one is t31.wav, at index 31, while the count still says 40. A
  // huge drop thus keeps the page call short.
  for (int i = 0; i < 40; ++i) forty.push_back("/takes/t" + std::to_string(i) + ".wav");
  const auto call = drop::page_call("enter", drop::Position{1.5, 2}, forty, forty.size(), std::nullopt);
  const std::string head = "window.VornDesktop&&window.VornDesktop.fileDrag&&window.VornDesktop.fileDrag(";
  ASSERT_TRUE(call.starts_with(head));
  const auto record = vorn_base::json::parse(call.substr(head.size(), call.size() - head.size() - 2)).value();
  EXPECT_EQ(record["names"].size(), 32u);
  EXPECT_EQ(record["names"][31], "t31.wav");
  EXPECT_EQ(record["count"], 40);
  // A root has no name and gives an empty one, a trailing slash still gives the folder's name, and
  // a byte that is not UTF-8 becomes U+FFFD.
  EXPECT_EQ(drop::names({"/", "/m/dir/", "/m/\xff.wav", "rel"}),
            (std::vector<std::string>{"", "dir", "\uFFFD.wav", "rel"}));
}

TEST(Drops, TargetReportsCheckTheVoiceAndTellTheMakerOnlyOfChanges) {
  Fixture f;
  f.event("main", we::DragEntered{{"/m/a.wav"}, {10, 20}});
  EXPECT_TRUE(drop::desktop_drop_target(f.drags, f.maker, "main", 47, 11));
  EXPECT_EQ(drop::desktop_drop_target(f.drags, f.maker, "main", 47, 12).error(), "That is not a drum pad.");
  EXPECT_EQ(drop::desktop_drop_target(f.drags, f.maker, "main", 46, 1).error(),
            "Unsupported VORN desktop bridge version");
  EXPECT_TRUE(drop::desktop_drop_target(f.drags, f.maker, "main", 47, 11));
  EXPECT_TRUE(drop::desktop_drop_target(f.drags, f.maker, "main", 47, 2));
  EXPECT_TRUE(drop::desktop_drop_target(f.drags, f.maker, "main", 47, std::nullopt));
  EXPECT_TRUE(drop::desktop_drop_target(f.drags, f.maker, "panel-drums", 47, 4));  // makes an empty drag
  // Entering gives "hovering 1". Voice 11 gives "left", as a pad now takes the files; the two
  // refused reports and the second 11 add nothing. Voice 2 gives "left" again, and no voice brings
  // the hover back. The panel's report does not reach the maker.
  EXPECT_EQ(f.maker.calls, (std::vector<std::string>{"hovering 1", "left", "left", "hovering 1"}));
  // Ending a drag hands back its last voice and removes it, so the paths asked for next are empty.
  EXPECT_EQ(f.drags.end("panel-drums"), 4);
  EXPECT_TRUE(f.drags.paths("panel-drums").empty());
}

TEST(Drops, ASongWithASoundOnMainQueuesOnlyTheSong) {
  Fixture f;
  f.event("main", we::DragEntered{{"/m/a.wav", "/m/b.vornsong"}, {0, 0}});
  ASSERT_TRUE(drop::desktop_drop_target(f.drags, f.maker, "main", 47, 5));
  f.event("main", we::DragDropped{{"/m/a.wav", "/m/b.vornsong"}, {30, 40}});
  EXPECT_EQ(f.queued, (Paths{"/m/b.vornsong"}));
  EXPECT_TRUE(f.pads.empty());
  // With a song among the files the maker hears of no hover and no drop, just that its hint is to
  // go.
  EXPECT_EQ(f.maker.calls, (std::vector<std::string>{"left", "left"}));
  EXPECT_EQ(f.evals("main").back(), leave);
}

TEST(Drops, ASoundOnMainWithoutAVoiceGoesToTheMakerAndOnThePanelOnlyLeaves) {
  Fixture f;
  f.event("main", we::DragEntered{{"/m/a.wav"}, {0, 0}});
  // Moving carries a position and no files; the names in the "over" record come from the drag kept
  // since it entered. The maker is not called for it.
  f.event("main", we::DragOver{{8, 6}});
  f.event("main", we::DragDropped{{"/m/a.wav"}, {8, 6}});
  EXPECT_EQ(f.maker.calls, (std::vector<std::string>{"hovering 1", "dropped 1"}));
  EXPECT_EQ(f.evals("main"), (std::vector<std::string>{
                                 R"({"phase":"enter","x":0.0,"y":0.0,"names":["a.wav"],"count":1,"voice":null})",
                                 R"({"phase":"over","x":8.0,"y":6.0,"names":["a.wav"],"count":1,"voice":null})",
                                 leave}));
  Fixture p;
  p.event("panel-drums", we::DragEntered{{"/m/a.wav"}, {0, 0}});
  p.event("panel-drums", we::DragDropped{{"/m/a.wav"}, {0, 0}});
  EXPECT_TRUE(p.maker.calls.empty());
  EXPECT_TRUE(p.pads.empty() && p.queued.empty());
  EXPECT_EQ(p.evals("panel-drums").back(), leave);
}

TEST(Drops, ASoundOnAPadFillsItAndARefusalIsWrittenToStandardError) {
  Fixture f;
  f.refuse_pads = true;
  f.event("panel-drums", we::DragEntered{{"/m/a.wav", "/m/b.wav", "/m/c.wav"}, {0, 0}});
  ASSERT_TRUE(drop::desktop_drop_target(f.drags, f.maker, "panel-drums", 47, 3));
  // The capture starts right before the drop, so that it holds nothing but this message.
  testing::internal::CaptureStderr();
  f.event("panel-drums", we::DragDropped{{"/m/a.wav", "/m/b.wav", "/m/c.wav"}, {4, 5}});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "VORN: a sound dropped on a pad was not taken: The native session is busy or closed. Try again.\n");
  EXPECT_EQ(f.pads, (std::vector<std::string>{"3 a.wav"}));
  // The page is told of a drop on voice 3, with all three names, although one sound was tried and
  // then refused. The refusal goes to standard error, not into this record.
  EXPECT_EQ(f.evals("panel-drums").back(),
            R"({"phase":"drop","x":4.0,"y":5.0,"names":["a.wav","b.wav","c.wav"],"count":3,"voice":3})");
  EXPECT_TRUE(f.maker.calls.empty());
}

TEST(Drops, LeavingEndsTheDragAndClearsTheMakersHint) {
  Fixture f;
  f.event("main", we::DragEntered{{"/m/a.wav"}, {0, 0}});
  ASSERT_TRUE(drop::desktop_drop_target(f.drags, f.maker, "main", 47, 1));
  f.event("main", we::DragLeft{});
  // Leaving has already ended the drag, so voice 1 is forgotten and cannot slip into the next
  // drop.
  EXPECT_EQ(f.drags.end("main"), std::nullopt);
  EXPECT_EQ(f.maker.calls, (std::vector<std::string>{"hovering 1", "left", "left"}));
  EXPECT_EQ(f.evals("main").back(), leave);
  // A target report without a drag, then a drop: the dropped paths still route.
  ASSERT_TRUE(drop::desktop_drop_target(f.drags, f.maker, "main", 47, 7));
  f.event("main", we::DragDropped{{"/m/k.wav"}, {0, 0}});
  // The voice comes from the report and the path from the drop event itself, so the pad is filled
  // even though no enter event gave any files.
  EXPECT_EQ(f.pads, (std::vector<std::string>{"7 k.wav"}));
}

}  // namespace

namespace drum_pick_test {

namespace json = vorn_base::json;

json::Value version(std::uint32_t v) {
  auto a = json::Value::object();
  a["version"] = v;
  return a;
}

// The pick sends the session nothing, whatever the panel answers, and its
// panel belongs to the window that asked.
TEST(DrumSoundPick, AnswersThePathOrNullFromTheAskingWindow) {
  vorn_desktop_test::Session s;
  EXPECT_EQ(s.call("desktop_pick_drum_sound", version(46)).error(), "Unsupported VORN desktop bridge version");
  // The version is checked before the panel opens, so a page with the wrong one cannot put a
  // dialog in front of the user.
  EXPECT_TRUE(s.shell.shown_panels().empty());

  // The answer has to be set before the call, which returns the picked path as a plain JSON
  // string.
  s.shell.answer_open({"/Users/me/Samples/Kick.aif"});
  auto picked = s.call("desktop_pick_drum_sound", version(47));
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(json::dump(*picked), R"("/Users/me/Samples/Kick.aif")");
  const auto panel = s.shell.shown_panels().back();
  EXPECT_EQ(panel.title, "Load a sound");
  EXPECT_EQ(panel.parent, std::optional<std::string>("main"));
  ASSERT_TRUE(panel.filter);
  EXPECT_EQ(panel.filter->extensions, (std::vector<std::string>{"wav", "wave", "aif", "aiff", "aifc", "flac"}));

  // A window that is gone: a free panel, still answered. No bypass either.
  vorn_test::ScopedEnv qa{"VORN_DESKTOP_QA_DIR", ""};
  vorn_test::ScopedEnv bypass{"VORN_DESKTOP_QA_IMPORT_SOUND", "/tmp/x.wav"};
  // No window has the label "drums", so the panel opens without a parent. No answer is set for it,
  // which gives null.
  EXPECT_EQ(json::dump(*s.call("desktop_pick_drum_sound", version(47), "drums")), "null");
  EXPECT_EQ(s.shell.shown_panels().back().parent, std::nullopt);
  // A panel that fails also answers null within a successful call, so the page handles failing and
  // cancelling the same way.
  s.shell.fail_panel("That place is not a file on this computer.");
  EXPECT_EQ(json::dump(*s.call("desktop_pick_drum_sound", version(47))), "null");
}

}  // namespace drum_pick_test
