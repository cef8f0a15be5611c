/*
 * Checks how alert requests are read from JSON, cleaned, and shown as a dialog on a fake shell
 * that logs each message. Some tests call read, checked_with_confirm and dialog directly; Fixture
 * runs the whole desktop_alert task to its end. In the whole call the order counts: the version is
 * checked before the texts, and the texts before anything is shown or written. With a QA folder, a
 * line in a file takes the place of the dialog.
 */
#include "desktop/src/alerts/alert.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test-support/src/shell/jobs.h"
#include "test-support/src/shell/fake_shell.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace alert = vorn_desktop::alert;
namespace json = vorn_base::json;
namespace shell = vorn_platform::shell;
using vorn_test::settles;
using vorn_test::start;

// The kind is a warning unless a test changes it afterwards. Giving `confirm` turns the alert into
// a decision with two buttons.
alert::Request request(std::string message, std::optional<std::string> detail = {},
                       std::optional<std::string> confirm = {}) {
  return alert::Request{std::move(message), std::move(detail), alert::Kind::warning, std::move(confirm)};
}

TEST(Alerts, TextsAreCleanedWithTheirLimitsCountedBeforeTheTrim) {
  // The message limit is 400 characters, spaces included: the cut leaves 10 spaces and 390
  // letters, and the trim then takes the spaces.
  const auto spaces_then_letters = request(std::string(10, ' ') + std::string(400, 'm')).checked_with_confirm();
  ASSERT_TRUE(spaces_then_letters);
  EXPECT_EQ(spaces_then_letters->message, std::string(390, 'm'));

  std::string long_detail;
  for (int i = 0; i < 300; ++i) long_detail += "ab\tc\r\nd";  // 5 kept characters each
  const auto detailed = request("Saved", long_detail).checked_with_confirm();
  ASSERT_TRUE(detailed);
  std::string kept;
  // 200 pieces of 5 characters make the detail's limit of 1000. The tabs and carriage returns are
  // dropped first and do not count towards it; line breaks stay.
  for (int i = 0; i < 200; ++i) kept += "abc\nd";
  EXPECT_EQ(detailed->detail, kept);

  // A message keeps its line break, but the confirm word loses it and is cut to 24 characters.
  const auto decision = request("Line one\nline two", std::nullopt, std::string(30, 'w') + "\n").checked_with_confirm();
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->message, "Line one\nline two");
  EXPECT_EQ(decision->confirm, std::string(24, 'w'));
  EXPECT_EQ(decision->detail, "");
  EXPECT_EQ(request("Go", {}, "De\nlete").checked_with_confirm()->confirm, "Delete");
}

TEST(Alerts, AnEmptyMessageOrConfirmWordIsRefusedTheWordFirst) {
  // The tab and the control characters are dropped and the spaces trimmed, so nothing is left of
  // this message.
  EXPECT_EQ(request(" \t\x01\x7f ").checked_with_confirm().error(), "An alert needs a message.");
  EXPECT_EQ(request("Fine", {}, "   ").checked_with_confirm().error(), "A decision needs its key's word.");
  // Both texts are empty here, and the error is the one about the word.
  EXPECT_EQ(request(" ", {}, "\n").checked_with_confirm().error(), "A decision needs its key's word.");
  EXPECT_TRUE(request("Fine", "").checked_with_confirm());
}

TEST(Alerts, RequestsDecodeStrictly) {
  // A null refusal means the text must be accepted; otherwise it is a part that the error must
  // contain.
  const struct {
    const char* text;
    const char* refusal;
  } cases[] = {
      {R"({"message":"m"})", nullptr},
      {R"({"message":"m","detail":"d","kind":"error","confirm":"Go"})", nullptr},
      {R"({"detail":"d"})", "missing field `message`"},
      {R"({"message":"m","kind":"fatal"})", "unknown variant `fatal`"},
      {R"({"message":"m","title":"t"})", "unknown field `title`"},
      {R"({"message":3})", "invalid type: integer `3`"},
  };
  for (const auto& c : cases) {
    const auto got = alert::Request::read(json::parse(c.text).value());
    if (c.refusal == nullptr) {
      EXPECT_TRUE(got) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_NE(got.error().find(c.refusal), std::string::npos) << got.error();
    }
  }
  EXPECT_EQ(alert::Request::read(json::parse(R"({"message":"m"})").value())->kind, alert::Kind::warning);
}

struct Fixture {
  vorn_test::FakeShell fake;
  vorn_test::Clocked clocked;
  // Runs one desktop_alert until it settles and gives its answer or its error. The defaults are
  // the plain case: no QA folder, the window "main" and an accepted version.
  vorn_base::Result<bool> alert(alert::Request r, std::optional<std::filesystem::path> qa = {},
                                std::string caller = "main", std::uint32_t version = 47) {
    auto done = start(clocked.runtime,
                      alert::desktop_alert(clocked.runtime, fake, std::move(qa), std::move(caller), version, std::move(r)));
    EXPECT_TRUE(settles(done));
    return done.get();
  }
};

TEST(Alerts, TheDialogCarriesTheTextsLevelButtonsAndTheSendersWindow) {
  Fixture f;
  shell::WindowSpec main;
  main.label = "main";
  // Only "main" is built, so a dialog from "panel-mixer" has no parent window further down.
  ASSERT_TRUE(f.fake.build_window(main));
  // The number is the button pressed: 0 is the confirm key and gives true, 1 is Cancel and gives
  // false. Each answer serves one message.
  f.fake.answer_message(0);
  auto r = request("Delete the take?", "It cannot be undone.", "Delete");
  r.kind = alert::Kind::error;
  EXPECT_EQ(f.alert(r), true);
  f.fake.answer_message(1);
  EXPECT_EQ(f.alert(r), false);
  EXPECT_EQ(f.alert(request("Saved")), false);  // dismissed
  f.fake.answer_message(0);
  EXPECT_EQ(f.alert(request("Saved"), std::nullopt, "panel-mixer"), true);
  // The log holds only texts and answers, so level, buttons and parent are checked on the dialog
  // itself. Building it shows nothing and adds no log line.
  const auto shown = alert::dialog(f.fake, "main", *r.checked_with_confirm());
  EXPECT_EQ(shown.level, shell::Level::error);
  EXPECT_EQ(shown.buttons, (std::vector<std::string>{"Delete", "Cancel"}));
  EXPECT_EQ(shown.parent, "main");
  const auto plain = alert::dialog(f.fake, "panel-mixer", *request("Saved").checked_with_confirm());
  EXPECT_EQ(plain.level, shell::Level::warning);
  EXPECT_TRUE(plain.buttons.empty());  // the shell's one OK button
  EXPECT_FALSE(plain.parent);
  EXPECT_EQ(f.fake.log(), (std::vector<std::string>{
                              "build main ",
                              "message Delete the take?: It cannot be undone. -> 0",
                              "message Delete the take?: It cannot be undone. -> 1",
                              "message Saved:  -> none",
                              "message Saved:  -> 0",
                          }));
}

TEST(Alerts, QaRunsWriteOneLineEachAndAnswerFalse) {
  vorn_test::TempFolder folder;
  Fixture f;
  // This answer would make a shown dialog return true, so the false below also tells that none was
  // shown.
  f.fake.answer_message(0);
  EXPECT_EQ(f.alert(request("Look\there"), folder.path, "panel-skill"), false);
  EXPECT_EQ(f.alert(request("Sure?", "Two\nlines", "Yes"), folder.path), false);
  EXPECT_EQ(f.alert(request("  "), folder.path).error(), "An alert needs a message.");
  std::ifstream in(folder.path / "alerts.jsonl");
  std::stringstream text;
  text << in.rdbuf();
  // Three calls leave two lines, as the refused one writes nothing. The texts are the cleaned
  // ones; a missing detail is written as "" but a missing confirm word as null.
  EXPECT_EQ(text.str(),
            "{\"window\":\"panel-skill\",\"message\":\"Lookhere\",\"detail\":\"\",\"confirm\":null}\n"
            "{\"window\":\"main\",\"message\":\"Sure?\",\"detail\":\"Two\\nlines\",\"confirm\":\"Yes\"}\n");
  EXPECT_TRUE(f.fake.log().empty());  // no dialog
  // A folder that cannot take the file answers false all the same.
  EXPECT_EQ(f.alert(request("Again"), folder.path / "missing"), false);
}

TEST(Alerts, AnotherVersionIsRefusedBeforeTheTexts) {
  Fixture f;
  // The empty message would be refused as well, so getting the version's text shows which check
  // runs first.
  EXPECT_EQ(f.alert(request(""), std::nullopt, "main", 46).error(), "Unsupported VORN desktop bridge version");
}

}  // namespace
