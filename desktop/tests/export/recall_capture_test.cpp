/*
 * Tests three pieces around exporting: saving a recalled phrase as MIDI through a fake save panel,
 * reading the automation settings from the environment, and capturing the current music. The MIDI
 * test compares files on disk and reads one back with midicsv. The capture tests send commands one
 * at a time to a live session, or build a captured value by hand, and check the reply's fields.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/src/recall/memory.h"
#include "desktop/src/capture/capture.h"
#include "desktop/src/export/recall_midi.h"
#include "desktop/tests/support/session.h"
#include "test-support/src/jq_keys.h"
#include "test-support/src/scoped_env.h"
#include "test-support/src/shell/fake_shell.h"
#include "test-support/src/temp_folder.h"

namespace export_recall_capture_test {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace ex = vorn_desktop::exports;
using vorn_desktop_test::eventually;
using vorn_desktop_test::Session;

// Four notes, 60 to 63, start at 0, 0.5, 1.0 and 1.5 seconds and last 0.4 each, so they never
// overlap and the last ends at 1.9, inside the 2.0 second phrase. The result is the same on each
// call, which lets the tests compare whole files.
vorn_native_window::view::RecalledMidi phrase() {
  auto p = std::make_shared<vorn_core::recall::Phrase>();
  for (int i = 0; i < 4; ++i)
    p->notes.push_back(vorn_core::recall::Strike{.start = 0.5 * i, .end = 0.5 * i + 0.4, .beat = -1,
                                                 .velocity = 0.8f, .midi = static_cast<std::uint8_t>(60 + i)});
  p->seconds = 2.0;
  return {.instrument = "Glass", .phrase = std::move(p), .tempo = 90.0};
}

vorn_platform::shell::FilePanel panel() {
  vorn_platform::shell::FilePanel p;
  p.title = "Save recalled MIDI";
  return p;
}

// The extension is matched without regard to case, and a wrong or absent one is refused, not
// completed. A refusal must leave no file under the chosen name.
TEST(RecallMidi, TheChosenNameMustEndInMidOrMidi) {
  vorn_test::TempFolder folder;
  vorn_test::FakeShell shell;
  struct Case {
    const char* name;
    bool written;
  };
  const Case cases[] = {{"Phrase.MIDI", true}, {"Phrase.mid", true}, {"Phrase.txt", false}, {"Phrase", false}};
  for (const Case& c : cases) {
    shell.answer_save(folder / c.name);
    const auto saved = ex::recall_midi(shell, panel(), phrase());
    EXPECT_EQ(saved.has_value(), c.written) << c.name;
    if (!saved) {
      EXPECT_EQ(saved.error(), "Choose a filename ending in .mid or .midi.");
    }
    EXPECT_EQ(fs::exists(folder / c.name), c.written) << c.name;
  }
  // midicsv reads the phrase with its tempo: 60000000 / 90 µs a beat, rounded.
  const std::string csv = vorn_test::output_of("midicsv " + vorn_test::quoted(folder / "Phrase.mid"));
  EXPECT_NE(csv.find("Tempo, 666667"), std::string::npos) << csv;
  // The first note is at tick 0 on channel 0 with pitch 60. The text stops before the velocity,
  // which is not checked here.
  EXPECT_NE(csv.find("Note_on_c, 0, 60, "), std::string::npos) << csv;
  // A cancel writes nothing; an existing file is replaced whole.
  EXPECT_TRUE(ex::recall_midi(shell, panel(), phrase()));
  // The old file is far longer than the phrase's MIDI, so writing over its start without cutting
  // the rest would leave a tail and fail the comparison.
  const fs::path old = folder / "Old.mid";
  vorn_test::write_file(old, std::string(100000, 'x'));
  shell.answer_save(old);
  ASSERT_TRUE(ex::recall_midi(shell, panel(), phrase()));
  EXPECT_EQ(vorn_test::read_file(old), vorn_test::read_file(folder / "Phrase.mid"));
  EXPECT_TRUE(vorn_test::hidden_names(folder.path).empty());
}

// Digits with an optional leading plus are taken as milliseconds. A minus sign, trailing letters,
// no digits, a number too large to hold or no value at all fall back to 600.
TEST(QaFolder, TheSheetPauseReadsOnlyAnUnsignedDecimal) {
  using std::chrono::milliseconds;
  const std::pair<std::optional<std::string_view>, milliseconds> cases[] = {
      {"+250", milliseconds(250)},         {"0", milliseconds(0)},
      {"-5", milliseconds(600)},           {"abc", milliseconds(600)},
      {"", milliseconds(600)},             {"+", milliseconds(600)},
      {"1234567890123456789012345", milliseconds(600)}, {std::nullopt, milliseconds(600)},
      {"12x", milliseconds(600)},
  };
  for (const auto& [text, pause] : cases) EXPECT_EQ(ex::qa_sheet_pause(text), pause) << text.value_or("(none)");
}

// Two conditions are needed: the export folder variable must be set, and either the argument is
// true or the QA folder variable is set too.
TEST(QaFolder, TheFolderNeedsTheAutomationOutsideItsBuild) {
  vorn_test::ScopedEnv folder("VORN_DESKTOP_QA_EXPORT_DIR", "/exports here");
  vorn_test::ScopedEnv pause("VORN_DESKTOP_QA_EXPORT_SHEET_MS", "0");
  {
    // The block limits this unset variable to its two checks; the QA folder is given a value for
    // the later ones.
    vorn_test::ScopedEnv qa("VORN_DESKTOP_QA_DIR", std::nullopt);
    EXPECT_EQ(ex::qa_folder(false), std::nullopt);
    EXPECT_EQ(ex::qa_folder(true), fs::path("/exports here"));
  }
  vorn_test::ScopedEnv qa("VORN_DESKTOP_QA_DIR", "/qa");
  EXPECT_EQ(ex::qa_folder(false), fs::path("/exports here"));
  // With no export folder named, even a true argument yields nothing.
  vorn_test::ScopedEnv off("VORN_DESKTOP_QA_EXPORT_DIR", std::nullopt);
  EXPECT_EQ(ex::qa_folder(true), std::nullopt);
}

// Wraps a message in the version 47 envelope and waits for the reply. A failed call is recorded as
// a test failure and gives a null value, so the calling test goes on.
json::Value command(Session& s, json::Value message) {
  const auto answer = s.call("desktop_command", {{"version", 47}, {"message", std::move(message)}});
  EXPECT_TRUE(answer) << (answer ? "" : answer.error());
  return answer ? *answer : json::Value();
}

TEST(MusicCapture, TheReplyIsTheMusicAsTheCommandsBeforeItLeftIt) {
  Session s;
  // The session starts up on its own time, so the first capture waits until it runs, its storage
  // has loaded and a host is there.
  ASSERT_TRUE(eventually([&] {
    const auto now = s.handle().snapshot();
    return now.running && !now.storage.loading && now.host;
  }));
  const auto first = command(s, {{"type", "captureMusic"}});
  EXPECT_EQ(vorn_test::jq_keys(first), R"(["arrangement","preferences","muted","hardMuted"])");
  EXPECT_EQ(vorn_test::jq_keys(first["arrangement"]), R"(["revision","settingsRevision","tempo","document"])");
  EXPECT_TRUE(first["arrangement"]["document"].is_null());
  EXPECT_TRUE(first["preferences"].is_object());
  EXPECT_EQ(first["preferences"]["metronomeOn"], false);

  // Sent in order: the capture sees the tempo and the click before it.
  command(s, {{"type", "tempo"}, {"bpm", 97}});
  command(s, {{"type", "click"}, {"enabled", true}});
  // This reply is held while the tempo goes on to 140 and the click is turned off; it must still
  // say 97 and on.
  const auto during = command(s, {{"type", "captureMusic"}});
  command(s, {{"type", "tempo"}, {"bpm", 140}});
  command(s, {{"type", "click"}, {"enabled", false}});
  EXPECT_EQ(during["arrangement"]["tempo"], 97);
  EXPECT_EQ(during["preferences"]["bpm"], 97);
  EXPECT_EQ(during["preferences"]["metronomeOn"], true);
  const auto after = command(s, {{"type", "captureMusic"}});
  EXPECT_EQ(after["preferences"]["metronomeOn"], false);
  EXPECT_EQ(after["arrangement"]["tempo"], 140);
  // The two changes between the captures must raise the settings revision. Only the order is
  // checked, not the step.
  EXPECT_LT(during["arrangement"]["settingsRevision"].get<std::uint64_t>(),
            after["arrangement"]["settingsRevision"].get<std::uint64_t>());
}

// Converts a hand-made capture without a session. `click` comes out as the `metronomeOn`
// preference and `silent` as `muted`, while the hard mute stays separate. With no song set the
// document is absent, and that is still a valid reply.
TEST(MusicCapture, AValidCaptureKeepsTheMuteFlags) {
  vorn_native_window::session::CapturedMusic captured;
  captured.click = true;
  captured.silent = true;
  captured.hard_muted = false;
  const auto reply = vorn_desktop::capture::music(captured);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->muted);
  EXPECT_FALSE(reply->hard_muted);
  EXPECT_EQ(reply->preferences["metronomeOn"], true);
  EXPECT_EQ(reply->arrangement.document, std::nullopt);
}

}  // namespace export_recall_capture_test
