// The page's command and the desktop's calls reaching the maker, on the fake
// shell with a real session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/src/make/maker.h"
#include "desktop/tests/support/session.h"

namespace {

namespace fs = std::filesystem;
namespace make = vorn_desktop::make;
namespace json = vorn_base::json;
namespace we = vorn_platform::shell::window_event;

json::Value request() { return json::Value::object({{"action", "fromRecording"}}); }

// Only the version varies, so a refusal of 46 beside an accepted 47 can be put down to the version
// alone.
json::Value args(std::uint32_t version) {
  json::Value a = json::Value::object();
  a["version"] = version;
  a["request"] = request();
  return a;
}

// One session serves all the steps, so the counts build up: the library files waiting go from 1 to
// 2, and each step relies on the ones before it.
TEST(DesktopMake, VersionPanelAndRouting) {
  vorn_desktop_test::Session s(false);

  const auto old = s.call("desktop_make", args(46));
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(), "Unsupported VORN desktop bridge version");
  EXPECT_TRUE(s.shell.shown_panels().empty()) << "no panel for another version";

  // Cancelled.
  auto answer = s.call("desktop_make", args(47));
  ASSERT_TRUE(answer) << answer.error();
  // No choice was prepared for the panel, which counts as cancelling. That is a successful answer
  // of false, not an error.
  EXPECT_EQ(*answer, false);
  ASSERT_EQ(s.shell.shown_panels().size(), 1u);
  const auto panel = s.shell.shown_panels()[0];
  EXPECT_EQ(panel.title, "Add a VORN instrument or a recording");
  ASSERT_TRUE(panel.filter);
  EXPECT_EQ(panel.filter->name, "VORN instruments and recordings");
  EXPECT_EQ(panel.filter->extensions,
            (std::vector<std::string>{"wav", "wave", "aif", "aiff", "aifc", "flac", "vorninstrument"}));
  EXPECT_TRUE(panel.multiple);

  // Only an instrument file: it waits for the page, the maker is not touched.
  const auto before = s.desktop->maker->state();
  // The choice has to be prepared before the command is sent, since the panel is answered during
  // the call.
  s.shell.answer_open({s.data / "Mine.vorninstrument"});
  answer = s.call("desktop_make", args(47));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, true);
  EXPECT_EQ(s.songs->library_files().size(), 1u);
  // The revision from before the call must be unchanged, which shows that an instrument file does
  // not pass through the maker.
  EXPECT_EQ(s.desktop->maker->state().revision, before.revision);

  // A mixed pick routes both ways; a URL that is no local file is left out.
  s.shell.answer_open({fs::path("https://example.com/a.wav"), s.data / "Other.VORNINSTRUMENT",
                       fs::path("file://" + (s.data / "take%201.wav").string())});
  answer = s.call("desktop_make", args(47));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, true);
  // Only "Other.VORNINSTRUMENT" was added to the one still waiting, so the ending is matched
  // whatever its case.
  EXPECT_EQ(s.songs->library_files().size(), 2u);
  // This desktop's maker has no worker: the recording reached it and was told so.
  EXPECT_EQ(s.desktop->maker->state().line, "Capture is not available.");

  // Nothing local left: false.
  s.shell.answer_open({fs::path("https://example.com/a.wav")});
  answer = s.call("desktop_make", args(47));
  ASSERT_TRUE(answer);
  // The same answer as for a cancelled panel: the page learns only that nothing was taken.
  EXPECT_EQ(*answer, false);
}

TEST(DesktopMake, TheRequestIsStrict) {
  vorn_desktop_test::Session s(false);
  // An unknown action, an extra key, a missing action and a request that is no object: each must
  // be refused although the version is right.
  for (const char* text : {R"({"action":"fromFile"})", R"({"action":"fromRecording","x":1})", R"({})", R"("x")"}) {
    json::Value a = json::Value::object();
    a["version"] = 47;
    a["request"] = *json::parse(text);
    const auto answer = s.call("desktop_make", a);
    EXPECT_FALSE(answer) << text;
  }
  // All four were turned down before a file panel was opened.
  EXPECT_TRUE(s.shell.shown_panels().empty());
}

TEST(DesktopMake, TheStateCarriesTheMakersRecordWhenItMoves) {
  vorn_desktop_test::Session s(false);
  // Polls once and returns the types of the changes with the revision reached, which the next poll
  // passes back to hear only of later changes.
  const auto kinds = [&](std::uint64_t after) {
    std::vector<std::string> names;
    const auto answer = s.call("desktop_state", json::Value::object({{"afterRevision", after}}));
    EXPECT_TRUE(answer) << answer.error();
    for (const auto& c : (*answer)["changes"]) names.push_back(c["type"].get<std::string>());
    return std::pair{names, (*answer)["revision"].get<std::uint64_t>()};
  };
  const auto has = [](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), "instrumentCapture") != names.end();
  };
  auto [first, revision] = kinds(0);
  EXPECT_TRUE(has(first));
  // Nothing happened since the last poll, so the maker's record must not be sent again.
  auto [quiet, next] = kinds(revision);
  EXPECT_FALSE(has(quiet));
  // The panel named "instrument" opening moves the record.
  json::Value open = json::Value::object();
  open["version"] = 47;
  open["request"] = json::Value::object({{"action", "open"}, {"panel", "instrument"}, {"title", "Instrument"},
                                         {"kind", "dialog"}});
  ASSERT_TRUE(s.call("desktop_panel", open));
  EXPECT_TRUE(s.desktop->maker->state().window);
  // Polls from `next` and not from 0, where the record appears in any case, as the first poll
  // showed. Seeing it here means that opening the panel moved it.
  auto [moved, last] = kinds(next);
  EXPECT_TRUE(has(moved));
  (void)last;
}

}  // namespace
