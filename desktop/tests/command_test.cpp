#include "desktop/src/command.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "desktop/src/request.h"
#include "desktop/src/routes/routes.h"
#include "desktop/tests/support/session.h"

namespace {

namespace json = vorn_base::json;
using vorn_desktop_test::Session;

json::Value message(std::string_view text) { return *json::parse(text); }

constexpr std::string_view on = R"({"type":"on","midi":69,"velocity":0.8})";
constexpr std::string_view off = R"({"type":"off","midi":69})";
constexpr std::string_view release = R"({"type":"release"})";
constexpr std::string_view tempo = R"({"type":"tempo","bpm":100})";
constexpr std::string_view library = R"({"type":"library"})";
constexpr std::string_view capture = R"({"type":"captureLoop"})";
const std::string saving(vorn_desktop::text::saving_before_closing);

vorn_platform::shell::Answer command(Session& s, std::string_view text, std::uint32_t version = 47) {
  return s.call("desktop_command", {{"version", version}, {"message", message(text)}});
}

TEST(DesktopCommand, OtherBridgeVersionsAreRefusedForEveryKind) {
  Session s;
  for (const std::uint32_t version : {46u, 48u}) {
    for (const auto text : {on, off, release, tempo, library, capture}) {
      const auto answer = command(s, text, version);
      ASSERT_FALSE(answer) << text;
      EXPECT_EQ(answer.error(), "Unsupported VORN desktop bridge version") << text;
    }
  }
}

TEST(DesktopCommand, EachKindRunsItsCheckBeforeItIsForwarded) {
  // No device asked for yet, so the session stays short of ready however fast
  // it starts: playing kinds are held back by the live check, the others go
  // through.
  Session s(false);
  const std::string loading(vorn_desktop::text::still_loading);
  const std::vector<std::pair<std::string_view, std::string>> cases{
      {on, loading},
      {R"({"type":"loop","action":"play"})", loading},
      {R"({"type":"loop","action":"record"})", loading},
      {R"({"type":"loop","action":"stop"})", ""},
      {R"({"type":"loop","action":"clear"})", ""},
      {off, ""},
      {release, ""},
      {tempo, ""},
      // A kind with a route of its own runs that route's check.
      {capture, std::string(vorn_desktop::routes::text::capture_loading)},
  };
  for (const auto& [text, error] : cases) {
    const auto answer = command(s, text);
    if (error.empty()) {
      ASSERT_TRUE(answer) << text << ": " << answer.error();
      EXPECT_TRUE(answer->is_null()) << text;
    } else {
      ASSERT_FALSE(answer) << text;
      EXPECT_EQ(answer.error(), error) << text;
    }
  }
}

TEST(DesktopCommand, TheCloseGateLetsOnlyReleasesThroughOnceTheSaveRuns) {
  Session s;
  auto& life = s.desktop->lifecycle();
  const auto asked = life.request_close(vorn_native_audio::lifecycle::Intent::Quit);
  const auto attempt = std::get<vorn_native_audio::lifecycle::requested::Accepted>(asked).request;
  // While the page is asked, playing is the live check's to refuse.
  const auto preparing = command(s, on);
  ASSERT_FALSE(preparing);
  EXPECT_EQ(preparing.error(), "VORN is closing.");
  EXPECT_TRUE(command(s, tempo));
  ASSERT_TRUE(life.frontend_acknowledged(attempt));
  ASSERT_TRUE(life.frontend_flushed(attempt));
  for (const auto text : {off, release}) EXPECT_TRUE(command(s, text)) << text;
  for (const auto text : {on, tempo, library, capture}) {
    const auto answer = command(s, text);
    ASSERT_FALSE(answer) << text;
    EXPECT_EQ(answer.error(), saving) << text;
  }
  ASSERT_TRUE(life.allow(attempt));
  const auto draining = command(s, off);
  ASSERT_FALSE(draining);
  EXPECT_EQ(draining.error(), saving);
}

TEST(DesktopCommand, AFailedSessionAnswersItsTextForEveryKind) {
  // Before it asks for its device the session publishes no status of its own,
  // so the failure planted here is the one every command reads.
  Session s(false);
  s.desktop->handle.shared()->status.update([](vorn_native_window::session::Status& st) { st.error = "It broke."; });
  for (const auto text : {on, off, release, tempo, library, capture}) {
    const auto answer = command(s, text);
    ASSERT_FALSE(answer) << text;
    EXPECT_EQ(answer.error(), "It broke.") << text;
  }
}

}  // namespace
