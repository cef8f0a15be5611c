/*
 * Follows a page's call into the shell: check_call decides whether the window and page may make
 * it, Args reads its arguments, and a Resolver carries back the single answer. Each stage reports
 * refusals as text, so the tests compare whole messages as well as results. Accelerator parsing
 * for menu keys is tested here too.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/src/shell/args.h"
#include "platform/src/shell/context.h"
#include "platform/src/shell/invocation.h"
#include "platform/src/shell/menu.h"

namespace {

namespace json = vorn_base::json;
namespace shell = vorn_platform::shell;

// Records answers in the order they arrive. The resolver's callback holds a pointer to this
// object, so it must outlive every resolver it hands out, including those that answer only on
// being destroyed.
struct Answers {
  std::vector<shell::Answer> got;
  shell::Resolver resolver() {
    return shell::Resolver([this](shell::Answer a) { got.push_back(std::move(a)); });
  }
};

TEST(Resolver, AnswersOnceAndADroppedOneStillAnswers) {
  Answers answers;
  {
    auto r = answers.resolver();
    // Moving passes on the duty to answer. The emptied r must not send a dropped answer when it
    // goes out of scope, or the count below would be too high.
    auto moved = std::move(r);
    EXPECT_FALSE(r.pending());
    moved.resolve(json::Value(3));
    EXPECT_FALSE(moved.pending());
  }
  { auto dropped = answers.resolver(); }
  {
    auto replaced = answers.resolver();
    replaced = answers.resolver();  // the first owed an answer: it gets one
    replaced.reject("No.");
  }
  // One answer from the moved resolver, one from the dropped, one from the replaced and one from
  // the rejection make four.
  ASSERT_EQ(answers.got.size(), 4u);
  EXPECT_EQ(answers.got[0].value(), json::Value(3));
  EXPECT_EQ(answers.got[1].error(), shell::dropped_answer);
  EXPECT_EQ(answers.got[2].error(), shell::dropped_answer);
  EXPECT_EQ(answers.got[3].error(), "No.");
}

TEST(ResolverDeathTest, ASecondAnswerIsAFault) {
  EXPECT_DEATH(
      {
        Answers answers;
        auto r = answers.resolver();
        r.resolve(json::Value(1));
        r.resolve(json::Value(2));
      },
      "answered twice");
}

TEST(Args, EachKindTakesItsRangeAndNamesTheKeyWhenNot) {
  // The values sit on the edges of their ranges: 4294967295 is the largest 32-bit number and
  // 4294967296 the first beyond it, and 255 and 256 do the same for a byte.
  const auto args = json::parse(R"({"u32":4294967295,"big":4294967296,"neg":-1,"byte":255,"wide":256,
    "nul":null,"flag":true,"name":"x","bytes":[0,255],"badbytes":[1,256],"paths":["/a","b"],"mixed":["/a",1],
    "frac":1.5,"obj":{"k":[1]}})")
                        .value();
  const shell::Args a(args, "cmd");
  // Turns a result of whatever type into text, so that a read which wrongly succeeds shows up as
  // "ok" in the comparison.
  const auto err = [](auto r) { return r ? std::string("ok") : r.error(); };
  EXPECT_EQ(a.u32("u32").value(), 4294967295u);
  EXPECT_EQ(a.u64("big").value(), 4294967296u);
  EXPECT_EQ(a.u8("byte").value(), 255u);
  // An optional argument reads as empty both when it is null and when its key is absent. A
  // required one fails in both cases, with different texts.
  EXPECT_EQ(a.optional_u8("nul").value(), std::nullopt);
  EXPECT_EQ(a.optional_u8("absent").value(), std::nullopt);
  EXPECT_EQ(a.optional_u8("byte").value(), std::optional<std::uint8_t>(255));
  EXPECT_TRUE(a.boolean("flag").value());
  EXPECT_EQ(a.text("name").value(), "x");
  EXPECT_EQ(a.bytes("bytes").value(), (std::vector<std::uint8_t>{0, 255}));
  EXPECT_EQ(a.paths("paths").value().at(1), "b");
  EXPECT_EQ(a.value("obj").value(), args["obj"]);

  EXPECT_EQ(err(a.u32("big")), "invalid args `big` for command `cmd`: invalid type: a number, expected an unsigned 32-bit number");
  EXPECT_EQ(err(a.u64("neg")), "invalid args `neg` for command `cmd`: invalid type: a number, expected an unsigned 64-bit number");
  EXPECT_EQ(err(a.u32("frac")), "invalid args `frac` for command `cmd`: invalid type: a number, expected an unsigned 32-bit number");
  EXPECT_EQ(err(a.optional_u8("wide")), "invalid args `wide` for command `cmd`: invalid type: a number, expected an unsigned 8-bit number");
  EXPECT_EQ(err(a.boolean("name")), "invalid args `name` for command `cmd`: invalid type: a string, expected a boolean");
  EXPECT_EQ(err(a.text("nul")), "invalid args `nul` for command `cmd`: invalid type: null, expected a string");
  // The error names the whole argument, not the position of the bad element: 1 is fine and 256 is
  // too large for a byte.
  EXPECT_EQ(err(a.bytes("badbytes")), "invalid args `badbytes` for command `cmd`: invalid type: a number, expected a byte 0..255");
  EXPECT_EQ(err(a.paths("mixed")), "invalid args `mixed` for command `cmd`: invalid type: a number, expected a path string");
  EXPECT_EQ(err(a.value("absent")), "invalid args `absent` for command `cmd`: command cmd missing required key absent");

  // The reader function's own error text is kept and put after the usual prefix naming the key and
  // command.
  const auto record = a.record<int>("obj", [](const json::Value&) -> vorn_base::Result<int> {
    return std::unexpected(std::string("unknown variant `x`"));
  });
  EXPECT_EQ(err(record), "invalid args `obj` for command `cmd`: unknown variant `x`");
}

TEST(CheckCall, ShellCommandsNeedALocalPageInAGrantedWindow) {
  const std::vector<shell::Permission> allowed = {
      {std::string(shell::commands::move_window), {"main"}, true},
      {"window.other", {"panel-*"}, true},
  };
  struct Case {
    std::string_view name, label, url;
    bool passes;
  };
  const Case cases[] = {
      {shell::commands::move_window, "main", "vorn://app/index.html?desktop=1", true},
      {shell::commands::move_window, "panel-mixer", "vorn://app/panel.html", false},
      {shell::commands::move_window, "mainly", "vorn://app/index.html", false},
      {shell::commands::move_window, "main", "http://127.0.0.1:8000/", false},
      {shell::commands::move_window, "main", "vorn://apps/index.html", false},
      {shell::commands::toggle_zoom, "main", "vorn://app/index.html", false},
      {shell::commands::dialog_open, "main", "vorn://app/index.html", false},
      {"window.other", "panel-mixer", "vorn://app/panel.html", true},
      {"window.other", "panel-", "vorn://app/panel.html", true},
      {"window.other", "main", "vorn://app/index.html", false},
      // The application's own commands pass from any window, but only from
      // its own pages.
      {"desktop_command", "video-out", "vorn://app/video-out.html", true},
      {"desktop_command", "main", "file:///tmp/x.html", false},
      {"desktop_command", "main", "about:blank", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shell::check_call(allowed, c.name, c.label, c.url).has_value(), c.passes)
        << c.name << " from " << c.label << " at " << c.url;
  }
  // The page is the application's own, so the text names only the window; a page from elsewhere
  // adds a further clause.
  EXPECT_EQ(shell::check_call(allowed, "dialog.open", "main", "vorn://app/").error(),
            "Command dialog.open not allowed for window main");
}

TEST(CheckCall, ARefusalQuotesTheFirstEightyCharactersOfAName) {
  // A page may name anything, of any length: its refusal stays small.
  const std::string huge = "\u00e9" + std::string(64u << 20, 'x');
  // The limit counts characters, not bytes. The accented letter takes two bytes but counts once,
  // so with 79 more letters the head is 80 characters and 81 bytes.
  const std::string head = "\u00e9" + std::string(79, 'x');
  EXPECT_EQ(shell::unknown_command(huge), "Command " + head + " not found");
  EXPECT_EQ(shell::check_call({}, huge, "main", "about:blank").error(),
            "Command " + head + " not allowed for window main showing a page outside the application");
  EXPECT_EQ(shell::unknown_command("desktop_x"), "Command desktop_x not found");
}

TEST(Accelerator, ModifiersAndKeyAreSplit) {
  using A = shell::Accelerator;
  // The three flags are CmdOrCtrl, Shift and Alt, in that order.
  EXPECT_EQ(shell::parse_accelerator("CmdOrCtrl+Comma"), (A{true, false, false, "Comma"}));
  EXPECT_EQ(shell::parse_accelerator("CmdOrCtrl+Shift+S"), (A{true, true, false, "S"}));
  EXPECT_EQ(shell::parse_accelerator("Alt+Left"), (A{false, false, true, "Left"}));
  // Plus is both the separator and a possible key. A second one at the end is taken as the key
  // itself.
  EXPECT_EQ(shell::parse_accelerator("CmdOrCtrl++"), (A{true, false, false, "+"}));
  EXPECT_EQ(shell::parse_accelerator("Space"), (A{false, false, false, "Space"}));
  // An unknown modifier refuses the whole text rather than being skipped, which would bind the
  // bare key.
  EXPECT_EQ(shell::parse_accelerator("Hyper+K"), std::nullopt);
  EXPECT_EQ(shell::parse_accelerator(""), std::nullopt);
}

}  // namespace
