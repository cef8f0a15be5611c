/*
 * Tests the desktop_settings command by two paths. One calls it by name on the session with a
 * version and a request, as the page does; the other decodes the request and runs the command
 * directly, with a context that sets the bundle folder, the last export and the MP3 probe.
 * Environment variables and the file manager programs are process-wide, so scoped guards hold the
 * former and the reveal test puts the latter back itself.
 */
#include "desktop/src/settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/tests/support/session.h"
#include "native-window/src/export/render.h"
#include "test-support/src/jq_keys.h"
#include "test-support/src/shell/jobs.h"
#include "test-support/src/scoped_env.h"
#include "test-support/src/temp_folder.h"

namespace settings_test {

namespace fs = std::filesystem;
namespace st = vorn_desktop::settings;
using vorn_base::json::Value;
using vorn_desktop_test::Session;
using vorn_test::read_file;
using vorn_test::write_file;

using Env = vorn_test::ScopedEnv;

// Wraps the request with the bridge version; 47 is the one accepted here and 46 stands for a wrong
// one. The text must be valid JSON, because value() is taken without a check. Malformed requests
// are therefore well-formed JSON of the wrong shape.
Value request(std::string_view text, std::uint32_t version = 47) {
  Value args = Value::object();
  args["version"] = version;
  args["request"] = vorn_base::json::parse(text).value();
  return args;
}

// The command on the session's runtime with a context of the test's own.
st::Answer settle(Session& s, st::Context context, std::string_view text) {
  auto decoded = st::read_request(vorn_base::json::parse(text).value());
  EXPECT_TRUE(decoded) << decoded.error();
  // The EXPECT above records a failure but doesn't stop, so this return keeps an empty result from
  // being dereferenced below.
  if (!decoded) return std::unexpected(decoded.error());
  // A context without a desktop gets the session's, so tests can leave it out. The context came by
  // value, so the caller's copy stays as it was and can be used again.
  if (!context.desktop) context.desktop = s.desktop;
  return s.runtime->wait(st::desktop_settings(*s.runtime, std::move(context), 47, std::move(*decoded)));
}

TEST(SettingsRequests, DecodingComesBeforeTheVersion) {
  Session s(false);
  // Both faults are present, a missing field and version 46, and the missing field is reported.
  // The sound request with version 46 further down gets the version text, and the pair together
  // fixes the order.
  auto undecodable = s.call("desktop_settings", request(R"({"action":"setLink","enabled":true})", 46));
  ASSERT_FALSE(undecodable);
  EXPECT_NE(undecodable.error().find("request"), std::string::npos) << undecodable.error();
  EXPECT_NE(undecodable.error().find("missing field `syncStartStop`"), std::string::npos) << undecodable.error();
  EXPECT_EQ(s.call("desktop_settings", request(R"({"action":"paths"})", 46)).error(),
            "Unsupported VORN desktop bridge version");
  struct Case {
    const char* text;
    const char* refusal;
  };
  // Each row breaks one rule: an action, folder or assistant outside the known set, an extra
  // field, a missing field, or a value of the wrong type. An extra field is refused, not ignored.
  const std::vector<Case> cases = {
      {R"({"action":"nope"})", "unknown variant `nope`"},
      {R"({"action":"paths","extra":1})", "unknown field `extra`"},
      {R"({"action":"reveal","folder":"desktop"})", "unknown variant `desktop`"},
      {R"({"action":"connect"})", "missing field `assistant`"},
      {R"({"action":"connect","assistant":"cursor"})", "unknown variant `cursor`"},
      {R"({"action":"setMidiOut","enabled":"yes"})", "invalid type"},
      {R"({"enabled":true})", "missing field `action`"},
      {R"([])", "invalid type"},
  };
  for (const Case& c : cases) {
    auto got = st::read_request(vorn_base::json::parse(c.text).value());
    ASSERT_FALSE(got) << c.text;
    // Searches for the fragment instead of comparing the whole text, so the wording around it is
    // free to change.
    EXPECT_NE(got.error().find(c.refusal), std::string::npos) << got.error();
  }
  for (const char* good : {R"({"action":"setLink","enabled":true,"syncStartStop":false})",
                           R"({"action":"reveal","folder":"export"})", R"({"action":"disconnect","assistant":"claudeApp"})"}) {
    EXPECT_TRUE(st::read_request(vorn_base::json::parse(good).value())) << good;
  }
}

TEST(SettingsRequests, LinkActionsAnswerTheSessionsRecord) {
  Session s;
  auto status = s.call("desktop_settings", request(R"({"action":"linkStatus"})"));
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->is_object());
  auto midi = s.call("desktop_settings", request(R"({"action":"setMidiOut","enabled":false})"));
  ASSERT_TRUE(midi) << midi.error();
  EXPECT_TRUE(midi->is_object());
}

TEST(SettingsRequests, ALinkAnswerNotGivenInFiveSecondsIsRefused) {
  vorn_test::Clocked c;
  // The sending half stays in scope and unanswered until the end, so the request is still pending
  // when the time runs out and doesn't end because its sender went away.
  auto [tx, rx] = vorn_platform::reply<vorn_base::Result<Value>>();
  auto done = vorn_test::start(
      c.runtime, st::link_answer(c.runtime, vorn_native_window::session::Requested<Value>(std::move(rx))));
  // The job must be waiting on the clock before time moves. If the clock advanced first, the five
  // seconds would start from the later time and the sums below would be off.
  ASSERT_TRUE(vorn_test::waiting(*c.clock));
  c.advance(std::chrono::milliseconds(4999));
  // The clock stands at 4999 ms, one short of the limit. The 50 ms are real time, which gives a
  // job that ends too early the chance to show it.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  c.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(vorn_test::settles(done));
  EXPECT_EQ(done.get().error(), "The music session did not respond. Try again.");
  // Once the request has given up, a late answer is turned down, and the sender learns that from
  // the false.
  EXPECT_FALSE(tx.offer(Value::object()));
}

TEST(SettingsRequests, OutputsListTheVirtualDevices) {
  {
    Session s(false);
    // The listing goes through the desktop's device layer, so it is pointed at the one the session
    // was started with, which has the virtual devices.
    s.desktop->device_layer = s.start.device.layer;
    auto listed = s.call("desktop_settings", request(R"({"action":"outputs"})"));
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(vorn_test::jq_keys(*listed), R"(["devices","selected","current"])");
    ASSERT_FALSE((*listed)["devices"].empty());
    EXPECT_EQ(vorn_test::jq_keys((*listed)["devices"][0]), R"(["id","name","systemDefault"])");
    EXPECT_TRUE((*listed)["current"].is_null());
  }
  Session s;
  s.desktop->device_layer = s.start.device.layer;
  // The output becomes available some time after the session starts, so the test waits for it.
  // Asking sooner could still find current null, as in the block above.
  ASSERT_TRUE(vorn_desktop_test::eventually([&] {
    const auto out = s.handle().snapshot().output;
    return out && out->available;
  }));
  auto listed = s.call("desktop_settings", request(R"({"action":"outputs"})"));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(vorn_test::jq_keys((*listed)["current"]), R"(["name","sampleRate","bufferFrames"])");

  // Selected and current answer different questions. A chosen device that is not available is
  // still shown as selected, while current is null because nothing plays through it.
  vorn_native_window::view::OutputState state;
  state.device_id = "dev";
  state.available = false;
  const auto shown = st::json(st::outputs({{"dev", "Speakers", true}}, state));
  EXPECT_EQ(shown["selected"], "dev");
  EXPECT_TRUE(shown["current"].is_null());
  EXPECT_EQ(shown["devices"][0]["systemDefault"], true);
}

TEST(SettingsRequests, PathsAndDisplay) {
  // The home folder is shortened only as a whole leading folder. With home /Users/a, the path
  // /Users/ab/x shares the first letters but stays in full, and a trailing slash on home makes no
  // difference.
  EXPECT_EQ(st::display("/Users/a/Library/Application Support/VORN/songs", fs::path("/Users/a")),
            "~/Library/Application Support/VORN/songs");
  EXPECT_EQ(st::display("/Users/a", fs::path("/Users/a")), "~");
  EXPECT_EQ(st::display("/Users/a", fs::path("/Users/a/")), "~");
  EXPECT_EQ(st::display("/Users/ab/x", fs::path("/Users/a")), "/Users/ab/x");
  EXPECT_EQ(st::display("/Users/a/x", std::nullopt), "/Users/a/x");

  Session s(false);
  Env library("VORN_LIBRARY_DIR", std::nullopt);
  {
    // Home is made the same as the session's data folder, so data/songs is shown as ~/songs.
    Env home("HOME", s.data.path.string());
    auto paths = s.call("desktop_settings", request(R"({"action":"paths"})"));
    ASSERT_TRUE(paths);
    EXPECT_EQ(*paths, vorn_base::json::parse(R"({"instruments":"~/instruments","songs":"~/songs"})").value());
  }
  // With this value there is no home folder to work from: paths are shown in full, and the
  // assistant requests, which need one, are refused.
  Env home("HOME", "");
  auto paths = s.call("desktop_settings", request(R"({"action":"paths"})"));
  ASSERT_TRUE(paths);
  EXPECT_EQ((*paths)["songs"], (s.data.path / "songs").string());
  EXPECT_EQ(s.call("desktop_settings", request(R"({"action":"assistant"})")).error(),
            "VORN could not find your home folder.");
  EXPECT_EQ(s.call("desktop_settings", request(R"({"action":"connect","assistant":"codex"})")).error(),
            "VORN could not find your home folder.");
}

TEST(SettingsRequests, McpAboutAndExportsOfABundle) {
  Session s(false);
  vorn_test::TempFolder root;
  const fs::path macos = root / "VORN.app/Contents/MacOS";
  fs::create_directories(macos);
  st::Context bundle{.desktop = {}, .executable_folder = macos, .last_export = {}, .mp3_available = {}};

  auto mcp = settle(s, bundle, R"({"action":"mcp"})");
  ASSERT_TRUE(mcp);
  EXPECT_EQ(*mcp, vorn_base::json::parse(R"({"installed":false,"path":null,"command":null})").value());
  // An empty file is enough to count as installed, so the answer turns on the file being there. It
  // is looked for again with each request.
  write_file(macos / "vorn-mcp", "");
  mcp = settle(s, bundle, R"({"action":"mcp"})");
  ASSERT_TRUE(mcp);
  EXPECT_EQ((*mcp)["path"], (macos / "vorn-mcp").string());
  EXPECT_EQ((*mcp)["command"], "claude mcp add --scope user vorn -- " + (macos / "vorn-mcp").string());

  // Asks anew on each call, so it sees the release record as the test last wrote it.
  auto release = [&] { return (*settle(s, bundle, R"({"action":"about"})"))["release"]; };
  EXPECT_EQ(release(), false);
  const fs::path file = root / "VORN.app/Contents/Resources/release.json";
  // Another version, a version that is a number, a missing version and text that isn't JSON all
  // read as no release build. None of them makes the request fail.
  for (const char* text : {"{\"version\":\"0.9.20\"}", "{\"version\":1}", "{}", "not json"}) {
    write_file(file, text);
    EXPECT_EQ(release(), false) << text;
  }
  write_file(file, "{\"version\":\"0.9.21\"}");
  EXPECT_EQ(release(), true);
  auto about = settle(s, bundle, R"({"action":"about"})");
  EXPECT_EQ(vorn_test::jq_keys(*about), R"(["name","version","release"])");
  EXPECT_EQ((*about)["name"], "VORN");
  EXPECT_EQ((*about)["version"], "0.9.21");
  // The record written above matches the version, yet a folder named bin in the same bundle
  // doesn't count as a release build, and neither does an unknown folder.
  EXPECT_FALSE(st::release_build(root / "VORN.app/Contents/bin", "0.9.21"));
  EXPECT_FALSE(st::release_build(std::nullopt, "0.9.21"));
  // The built bundle carries its release record.
  EXPECT_TRUE(st::release_build(fs::path(VORN_BUNDLE_CONTENTS) / "MacOS", st::version));

  // The built bundle's own add-on.
  bundle.mp3_available = [] {
    return vorn_native_window::exports::render::mp3_loads(fs::path(VORN_BUNDLE_CONTENTS) / "Frameworks/libvorn_mp3.so")
        .has_value();
  };
  EXPECT_EQ(*settle(s, bundle, R"({"action":"exports"})"), vorn_base::json::parse(R"({"mp3":true})").value());
  bundle.mp3_available = [] { return false; };
  EXPECT_EQ(*settle(s, bundle, R"({"action":"exports"})"), vorn_base::json::parse(R"({"mp3":false})").value());
}

TEST(SettingsRequests, RevealMakesTheFolderAndAsksTheFileManager) {
  Session s(false);
  Env library("VORN_LIBRARY_DIR", (s.data / "library").string());
  vorn_test::TempFolder tools;
  const fs::path log = tools / "gdbus.log";
  // Writes each argument on its own line, so the log shows exactly how the arguments were split.
  write_file(tools / "gdbus", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() + "'; done\n");
  ::chmod((tools / "gdbus").c_str(), 0755);
  // The second program always fails, so a request that succeeds must have been served by the
  // first.
  st::set_file_manager_programs(tools / "gdbus", "/bin/false");
  auto shown = s.call("desktop_settings", request(R"({"action":"reveal","folder":"instruments"})"));
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_TRUE(shown->is_null());
  EXPECT_TRUE(fs::is_directory(s.data / "library/instruments"));
  const std::string args = read_file(log);
  // The line breaks on both sides prove that the list with its single URI was passed as one whole
  // argument.
  EXPECT_NE(args.find("\n['" + st::file_uri(s.data / "library/instruments") + "']\n"), std::string::npos) << args;

  EXPECT_EQ(s.call("desktop_settings", request(R"({"action":"reveal","folder":"export"})")).error(),
            "That export is no longer there. Export the song again to make it.");
  // An export that was recorded but has since gone from the disk gets the same text as no export
  // at all.
  st::Context gone{.desktop = {}, .executable_folder = {}, .last_export = [&] { return st::OptionalPath(s.data / "x.wav"); },
                   .mp3_available = {}};
  EXPECT_EQ(settle(s, gone, R"({"action":"reveal","folder":"export"})").error(),
            "That export is no longer there. Export the song again to make it.");
  // An export may be a folder as well as a file, and a folder that exists is shown without an
  // error.
  fs::create_directories(s.data / "stems");
  st::Context stems{.desktop = {}, .executable_folder = {}, .last_export = [&] { return st::OptionalPath(s.data / "stems"); },
                    .mp3_available = {}};
  EXPECT_TRUE(settle(s, stems, R"({"action":"reveal","folder":"export"})"));

  // No session bus and no file manager: the real helpers fail, and so does
  // the request, with the folder's text.
  st::set_file_manager_programs("/usr/bin/gdbus", "/usr/bin/gio");
  Env bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
  EXPECT_EQ(s.call("desktop_settings", request(R"({"action":"reveal","folder":"songs"})")).error(),
            "The file manager could not show that folder.");
  // Programs that can't be started give a different text from programs that start and fail: this
  // one carries the system's reason.
  st::set_file_manager_programs("/nonexistent/gdbus", "/nonexistent/gio");
  EXPECT_EQ(s.call("desktop_settings", request(R"({"action":"reveal","folder":"songs"})")).error(),
            "The file manager could not be asked: No such file or directory (os error 2)");
  // The programs are process-wide, so they are put back for the tests that run after this one.
  st::set_file_manager_programs("/usr/bin/gdbus", "/usr/bin/gio");
  // The space becomes %20 and é becomes its two UTF-8 bytes, %C3%A9, while slashes stay. The
  // single quote has to be encoded because the URI is placed between single quotes in the
  // argument.
  EXPECT_EQ(st::file_uri("/a b/é'\"x"), "file:///a%20b/%C3%A9%27%22x");
}

TEST(SettingsRequests, AssistantRequestsAnswerTheFreshStatus) {
  Session s(false);
  vorn_test::TempFolder home;
  Env h("HOME", home.path.string());
  Env xdg("XDG_CONFIG_HOME", std::nullopt);
  // Codex is pointed at a folder other than .codex, so the config file found there later proves
  // that the variable is followed.
  Env codex("CODEX_HOME", (home / "codex-here").string());
  Env claude("CLAUDE_CONFIG_DIR", std::nullopt);
  Env path("PATH", "/usr/bin:/bin");
  Env shell("SHELL", "/bin/true");
  fs::create_directories(home / ".config/Claude");
  fs::create_directories(home / "codex-here");
  auto status = s.call("desktop_settings", request(R"({"action":"assistant"})"));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["codex"]["state"], "none");
  EXPECT_EQ((*status)["claudeApp"]["state"], "none");
  EXPECT_EQ((*status)["claudeCode"]["found"], false);
  // This test program has no vorn-mcp beside it.
  EXPECT_TRUE((*status)["server"].is_null());
  // Through the session's own command, the folder of the test program is where the server is
  // looked for, and it has none. The direct calls below name a bundle folder that does.
  EXPECT_EQ(s.call("desktop_settings", request(R"({"action":"connect","assistant":"claudeApp"})")).error(),
            "This copy of VORN has no bundled MCP server.");

  vorn_test::TempFolder root;
  const fs::path macos = root / "VORN.app/Contents/MacOS";
  write_file(macos / "vorn-mcp", "");
  st::Context bundle{.desktop = {}, .executable_folder = macos, .last_export = {}, .mp3_available = {}};
  auto connected = settle(s, bundle, R"({"action":"connect","assistant":"codex"})");
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_EQ((*connected)["codex"]["state"], "connected");
  EXPECT_TRUE(fs::exists(home / "codex-here/config.toml"));
  // Connect and disconnect answer with the status as it is after the change, so the page needs no
  // second request.
  auto gone = settle(s, bundle, R"({"action":"disconnect","assistant":"codex"})");
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["codex"]["state"], "none");
  // The server is present this time, so the refusal comes from the missing Claude Code program,
  // which the status above gave as not found.
  EXPECT_EQ(settle(s, bundle, R"({"action":"connect","assistant":"claudeCode"})").error(),
            "Claude Code was not found on this computer. Copy the line instead and paste it in a terminal.");
}

}  // namespace settings_test
