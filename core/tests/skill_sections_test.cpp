/*
 * Checks how a skill's markdown body is split into an intro, steps and notes, and how inline
 * markup is reduced to plain text. The first two tests run tables of small inputs, each showing
 * one edge of the rules. The last one holds the built-in skills to a fixed shape, so editing a
 * built-in body can fail here without any change to the parser.
 */
#include <gtest/gtest.h>

#include "core/src/skills/catalogue.h"
#include "core/src/skills/sections.h"

namespace sk = vorn_core::skills;
using Kind = sk::sections::Block::Kind;

TEST(SkillSections, IntroStepsAndNotes) {
  struct Case {
    const char* name;
    std::string_view body;
    std::string intro;
    std::vector<std::string> steps;
    std::vector<sk::Note> notes;
  };
  // Steps come from the first numbered list alone: in the second case "Between." closes it, so the
  // later "1. c" becomes a bullet note. A marker has at most three digits and fewer than four
  // spaces before it. A line that is no marker, such as "10x. no", joins the item above it, giving
  // "two 10x. no".
  const Case cases[] = {
      {"intro, two steps, a closing paragraph", "Start here.\n\n1. Listen\n2. Sketch\n\nThen mix.", "Start here.",
       {"Listen", "Sketch"}, {{"Then mix.", "paragraph"}}},
      {"a second numbered list is notes of kind bullet", "1. a\n2) b\n\nBetween.\n\n1. c\n- d", "", {"a", "b"},
       {{"Between.", "paragraph"}, {"c", "bullet"}, {"d", "bullet"}}},
      {"no numbered items: heading and first paragraph are the intro", "# Title\nFirst para.\n\nSecond.\n* item",
       "Title\n\nFirst para.", {}, {{"Second.", "paragraph"}, {"item", "bullet"}}},
      {"no paragraph at all", "## A\n- b", "", {}, {{"A", "heading"}, {"b", "bullet"}}},
      {"four spaces of indent is no item", "Intro\n    1. not a step\n\n    1. still not", "Intro 1. not a step",
       {}, {{"1. still not", "paragraph"}}},
      {"indented paragraph of an item after a blank line", "1. step\n\n   more of it\n\nafter", "",
       {"step more of it"}, {{"after", "paragraph"}}},
      {"fenced lines stay apart and the fence lines vanish", "Intro\n```\ncode one\ncode two\n```\nafter", "Intro",
       {}, {{"code one", "paragraph"}, {"code two", "paragraph"}, {"after", "paragraph"}}},
      {"an empty heading is left out", "Intro\n\n###\n\n## Real", "Intro", {}, {{"Real", "heading"}}},
      {"marker alone and empty steps kept", "1.\n2. two\n10x. no", "", {"", "two 10x. no"}, {}},
      {"four digits are no marker", "1000. big", "1000. big", {}, {}},
      {"carriage returns", "Intro\r\n\r\n1. a\r\n", "Intro", {"a"}, {}},
  };
  for (const auto& c : cases) {
    const sk::Sections s = sk::sections::make(c.body);
    EXPECT_EQ(s.intro, c.intro) << c.name;
    EXPECT_EQ(s.steps, c.steps) << c.name;
    EXPECT_EQ(s.notes, c.notes) << c.name;
  }
}

TEST(SkillSections, PlainText) {
  struct Case {
    std::string_view markdown, plain;
  };
  // Underscores count as emphasis only at the edge of a word, and é is a letter here, so "été_2"
  // keeps its underscore while "x_ _y" loses both. Brackets are a link only with a complete target
  // after them. The no-break space collapses like other whitespace.
  const Case cases[] = {
      {"**bold** and *it*", "bold and it"},
      {"`code` stays", "code stays"},
      {"snake_case and __strong__ and _em_", "snake_case and strong and em"},
      {"été_2 x_ _y", "été_2 x y"},
      {"see [the **guide**](https://x.example/a_b) now", "see the guide now"},
      {"[beat, linear gain] pairs", "[beat, linear gain] pairs"},
      {"[open](no close", "[open](no close"},
      {"  many   spaces\tand\u00a0nbsp  ", "many spaces and nbsp"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sk::plain_text(c.markdown), c.plain) << c.markdown;
}

TEST(SkillSections, BuiltInBodiesHaveTheirShape) {
  for (const auto& skill : sk::built_in()) {
    const sk::Sections s = skill.sections();
    EXPECT_FALSE(s.intro.empty()) << skill.name;
    // An intro may join a heading and a paragraph with a blank line, as in the "# Title" case
    // above, so this rules out a built-in body that opens with a heading.
    EXPECT_EQ(s.intro.find("\n\n"), std::string::npos) << skill.name << ": one paragraph";
    EXPECT_EQ(s.steps.size(), 5u) << skill.name;
    // Must stop the test here, since front() on an empty vector is undefined.
    ASSERT_FALSE(s.notes.empty()) << skill.name;
    EXPECT_EQ(s.notes.front(), (sk::Note{"Notes for the assistant", "heading"})) << skill.name;
  }
}
