/*
 * Checks the text side of skills: cutting a document into heading and body, reading the heading's
 * values, applying the rules for a valid skill, and writing or renaming headings. Split finds the
 * block, heading turns its lines into optional fields, and parse adds limits and fallbacks on top.
 * The fixture with PyYAML passes written files through a Python script and compares its reading
 * with ours, so the small heading format stays a subset that real YAML readers agree on. Random
 * documents from fixed seeds look for crashes and for values that don't survive a round trip.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/src/json.h"
#include "base/src/unicode.h"
#include "core/src/skills/built_in_texts.h"
#include "core/src/skills/document.h"
#include "core/src/skills/editing.h"
#include "core/src/skills/save.h"
#include "core/tests/support.h"

namespace sk = vorn_core::skills;
using namespace vorn_core_test;

namespace {

// A fatal assertion needs a function returning void, so a failure is recorded with EXPECT and an
// empty heading is returned to let the caller go on.
sk::Heading heading_of(std::string_view text) {
  auto read = sk::heading(text);
  EXPECT_TRUE(read) << text;
  return read ? *read : sk::Heading{};
}

const std::string no_heading =
    "It doesn't start with a skill heading (a block between two --- lines with its name and description).";

}  // namespace

TEST(SkillDocument, SplitFindsTheHeading) {
  struct Case {
    std::string_view text;
    bool found;
    std::vector<std::string> lines;
    std::string body;
  };
  // A byte order mark and blank lines may precede the opening fence, and a fence may have trailing
  // spaces or a carriage return. It may not be indented or carry other text, and without a closing
  // fence there is no heading. The body comes back untrimmed.
  const Case cases[] = {
      {"\xEF\xBB\xBF\n\n---\nname: a\n---\nbody\n", true, {"name: a"}, "body\n"},
      {"\r\n---  \r\nname: a\r\n--- \r\nx", true, {"name: a"}, "x"},
      {"---\n---", true, {}, ""},
      {" ---\nname: a\n---\n", false, {}, ""},
      {"---\nname: a\n", false, {}, ""},
      {"---", false, {}, ""},
      {"", false, {}, ""},
      {"--- x\n---\n", false, {}, ""},
  };
  for (const auto& c : cases) {
    const auto split = sk::split(c.text);
    ASSERT_EQ(split.has_value(), c.found) << testing::PrintToString(c.text);
    if (!split) continue;
    EXPECT_EQ(split->lines, c.lines);
    EXPECT_EQ(split->body, c.body);
  }
  EXPECT_EQ(sk::heading(" ---\nname: a\n---\n").error(), no_heading);
}

TEST(SkillDocument, HeadingValues) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view key;  // which Heading member
    std::optional<std::string> value;
  };
  // A hash starts a comment only at the start of a value or after a space. Folded text joins lines
  // with spaces and turns a blank line into one line feed; literal text loses the indentation of
  // its first line. In double quotes an escaped r yields nothing and an unknown escape such as q
  // yields its letter. An unclosed quote swallows later keys, so there the name becomes part of
  // the description. A nested key is equal to a dotted one, while a top-level icon is ignored.
  const Case cases[] = {
      {"plain", "---\ndescription: Warm keys\n---\n", "description", "Warm keys"},
      {"comment cut", "---\nmetadata:\n  title: Warm # comment\n---\n", "title", "Warm"},
      {"hash inside a word stays", "---\ndescription: a#b\n---\n", "description", "a#b"},
      {"value beginning with a hash", "---\ndescription: #b\n---\n", "description", std::nullopt},
      {"indented plain lines under an empty key are children without colons",
       "---\ndescription:\n  Build a groove\n  and mix\n---\n", "description", std::nullopt},
      {"folded", "---\ndescription: >\n  Build a groove\n  and mix\n\n  Then play.\n---\n", "description",
       "Build a groove and mix\nThen play."},
      {"literal", "---\ndescription: |\n    one\n      two\n\n    three  \n---\n", "description",
       "one\n  two\n\nthree"},
      {"plain continuation", "---\ndescription: Build a groove\n  and mix it.\n  # skipped\n---\n", "description",
       "Build a groove and mix it."},
      {"plain continuation with a blank line", "---\ndescription: a\n\n  b\n---\n", "description", "a\nb"},
      {"double quotes over two lines", "---\ndescription: \"a\n   b\"\n---\n", "description", "a b"},
      {"double-quote escapes", R"(---
description: "q\"x\\y\tz\nw\r\q"
---
)",
       "description", "q\"x\\y\tz\nwq"},
      {"backslash at the very end", "---\ndescription: \"ab\\\n---\n", "description", "ab"},
      {"single quotes", "---\ndescription: 'it''s' ignored\n---\n", "description", "it's"},
      {"unclosed quote takes the rest", "---\ndescription: \"open\nname: x\n---\n", "description", "open name: x"},
      {"unclosed single quote takes the rest", "---\ndescription: 'open\n  it''s\n---\n", "description",
       "open it's"},
      {"a backslash at a line's end escapes the joining space", "---\ndescription: \"a\\\n  b\"\n---\n",
       "description", "a b"},
      {"a single quote at a line's end closes there", "---\ndescription: 'it'\n  's'\n---\n", "description", "it"},
      {"a doubled single quote split over lines", "---\ndescription: 'it''\n  s'\n---\n", "description", "it' s"},
      {"name written twice keeps the later", "---\nname: a\nname: b\n---\n", "name", "b"},
      {"dotted top-level key", "---\nmetadata.title: Direct\n---\n", "title", "Direct"},
      {"child's value on deeper lines", "---\nmetadata:\n  title:\n    Warm\n    piano\n---\n", "title",
       "Warm piano"},
      {"list items and comments skipped", "---\nmetadata:\n  - item: x\n  # c\n  title: T\n---\n", "title", "T"},
      {"deeper line after a child is skipped", "---\nmetadata:\n  summary: \"s\"\n    title: no\n  title: yes\n---\n",
       "title", "yes"},
      {"tab indentation counts as one", "---\nmetadata:\n\ttitle: Tab\n---\n", "title", "Tab"},
      {"a blank value is absent", "---\ndescription: \"  \"\n---\n", "description", std::nullopt},
      {"unindented line ends the parent", "---\nmetadata:\n  icon: drums\nicon: keys\n---\n", "icon", "drums"},
  };
  for (const auto& c : cases) {
    const sk::Heading h = heading_of(c.text);
    const std::optional<std::string>& got = c.key == "name"          ? h.name
                                            : c.key == "description" ? h.description
                                            : c.key == "title"       ? h.title
                                            : c.key == "summary"     ? h.summary
                                            : c.key == "say"         ? h.say
                                                                     : h.icon;
    EXPECT_EQ(got, c.value) << c.name;
  }
  // Blank lines around the body go, but the spaces on its own line stay.
  EXPECT_EQ(heading_of("---\nname: a\n---\n\r\n  body \n\n").body, "  body ");
}

// The shapes that once made reading quadratic: an opening quote whose value
// never closes collects every later line of the heading.
TEST(SkillDocument, AnUnclosedQuoteOverAWholeFileReadsAsTheRest) {
  for (const char quote : {'"', '\''}) {
    std::string text = "---\nname: long\ndescription: ";
    text += quote;
    std::string expected;
    // Stops 100 bytes short of 256 KB, which leaves room for the last line, the closing fence and
    // the body.
    for (int i = 0; text.size() < 256 * 1024 - 100; ++i) {
      const std::string line = "line " + std::to_string(i) + " of an unclosed value \\ with words";
      text += "  " + line + "\n";
      expected += (expected.empty() ? "" : " ") + line;
    }
    text += "---\nbody\n";
    const sk::Heading h = heading_of(text);
    // The backslash acts as an escape in double quotes only, so it vanishes there and both spaces
    // around it remain. In single quotes it is an ordinary character, and the expected text is
    // left as built.
    if (quote == '"') {
      // Each "\\ " reads as a plain space.
      std::string unescaped;
      for (std::size_t i = 0; i < expected.size(); ++i)
        if (expected[i] != '\\') unescaped += expected[i];
      expected = unescaped;
    }
    EXPECT_EQ(h.description, expected) << quote;
    EXPECT_EQ(h.name, "long");
    // The heading still ends at its fence although the quote is open, so parsing gets as far as
    // the length rule.
    EXPECT_EQ(sk::parse(text, true).error(), "Its description is longer than 1024 characters.");
  }
}

TEST(SkillDocument, ScalarAdvancesOverItsLines) {
  const std::vector<std::string> lines = {"description: >", "  one", "  two", "", "metadata:", "  title: t"};
  std::size_t i = 0;
  EXPECT_EQ(sk::scalar(lines, i, " >", 0), "one two");
  EXPECT_EQ(i, 2u);
  // This result, by contrast, is one past the entry's last line. The entry at 4 includes its
  // indented child and so ends at 6, the end of the list.
  EXPECT_EQ(sk::entry_end(lines, 0), 3u) << "stops before the blank line";
  EXPECT_EQ(sk::entry_end(lines, 4), 6u);
  EXPECT_EQ(sk::entry_end(lines, 5), 6u);
  // The result is the index of the closing quote. In the first string the quote at 2 is escaped
  // and the one at 4 closes. Two single quotes in a row stand for one character, so the third
  // string has no closing quote at all.
  EXPECT_EQ(sk::closing("a\\\"b\"", '"'), 4u);
  EXPECT_EQ(sk::closing("it''s'", '\''), 5u);
  EXPECT_EQ(sk::closing("it''", '\''), std::nullopt);
  EXPECT_EQ(sk::closing("x'", '\''), 1u);
  EXPECT_EQ(sk::plain("a #b"), "a");
  EXPECT_EQ(sk::plain("#b"), "");
}

TEST(SkillDocument, TitlesSentencesAndNames) {
  EXPECT_EQ(sk::title_of("drums-from-a-song"), "Drums from a song");
  EXPECT_EQ(sk::title_of(""), "");
  // Hyphens at the ends leave no spaces behind, and upper-casing can lengthen the text: the sharp
  // s becomes SS.
  EXPECT_EQ(sk::title_of("-ß-x-"), "SS x");
  EXPECT_EQ(sk::title_of("élan"), "Élan");

  // An end mark counts only before white space, a no-break space included, or at the end of the
  // text, so the dot in 1.5 is passed over. A full stop is dropped, while a question or
  // exclamation mark stays.
  EXPECT_EQ(sk::first_sentence("Build a groove. Then mix."), "Build a groove");
  EXPECT_EQ(sk::first_sentence("Ready? Go."), "Ready?");
  EXPECT_EQ(sk::first_sentence("Version 1.5 is out."), "Version 1.5 is out");
  EXPECT_EQ(sk::first_sentence("  No end mark at all "), "No end mark at all");
  EXPECT_EQ(sk::first_sentence("Wow!\xC2\xA0Then"), "Wow!");

  const std::string sixty_four(64, 'a');
  // The function returns the error text, or nothing for a good name, hence the reversed
  // expectations.
  for (std::string_view good : {std::string_view("a"), std::string_view("a-b"), std::string_view("9"),
                                std::string_view(sixty_four)})
    EXPECT_FALSE(sk::bad_name(good)) << good;
  for (std::string_view bad : {"", "-a", "a-", "a--b", "Ab", "a b", "a/b", "..", "é"})
    EXPECT_TRUE(sk::bad_name(bad)) << bad;
  EXPECT_TRUE(sk::bad_name(std::string(65, 'a')));
  EXPECT_EQ(*sk::bad_name("Ab"),
            "Its name, \u201c" "Ab\u201d, isn't a skill name: use 1 to 64 lowercase letters, digits and single "
            "hyphens (like drums-from-a-song).");
}

TEST(SkillDocument, ParseStrictAndLenient) {
  auto doc = [](std::string heading) { return "---\n" + heading + "---\nBody.\n"; };
  struct Case {
    std::string text;
    bool strict;
    std::string error;  // empty: parses
  };
  // One character over the limit of 1024.
  const std::string long_description(1025, 'x');
  // Strict and lenient reading both demand a description. The last row has 1023 x's and one
  // two-byte letter, 1025 bytes but 1024 characters, and passes.
  const Case cases[] = {
      {"no heading", true, no_heading},
      {doc("description: d\n"), true, "It has no name (the heading's name: line)."},
      {doc("name: Bad Name\ndescription: d\n"), true, *sk::bad_name("Bad Name")},
      {doc("name: ok\n"), true, "It has no description (the heading's description: line)."},
      {doc("name: ok\n"), false, "It has no description (the heading's description: line)."},
      {doc("name: ok\ndescription: " + long_description + "\n"), true,
       "Its description is longer than 1024 characters."},
      {doc("name: ok\ndescription: " + std::string(1024, 'x') + "\n"), true, ""},
      {doc("name: ok\ndescription: " + std::string(1023, 'x') + "\xC3\xA9\n"), true, ""},
  };
  for (const auto& c : cases) {
    auto skill = sk::parse(c.text, c.strict);
    if (c.error.empty()) {
      EXPECT_TRUE(skill) << skill.error();
    } else {
      ASSERT_FALSE(skill) << c.text;
      EXPECT_EQ(skill.error(), c.error);
    }
  }
  // 1024 two-byte characters are 1024 characters, not 2048.
  std::string accents;
  for (int i = 0; i < 1024; ++i) accents += "é";
  EXPECT_TRUE(sk::parse(doc("name: ok\ndescription: " + accents + "\n"), true));

  // Lenient reading accepts a bad name but leaves it empty, and the title, which is derived from
  // the name, is empty with it. The summary falls back to the first sentence of the description.
  // Icon names are case-sensitive, so Drums is unknown and becomes spark.
  auto lenient = sk::parse(doc("name: Bad Name\ndescription: Build a groove. Then mix.\nmetadata:\n  icon: Drums\n"),
                           false);
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->name, "");
  EXPECT_EQ(lenient->title, "");
  EXPECT_EQ(lenient->summary, "Build a groove");
  EXPECT_EQ(lenient->icon, "spark");
  EXPECT_EQ(lenient->body, "Body.");
  EXPECT_FALSE(lenient->built_in);
  EXPECT_FALSE(lenient->folder);
  EXPECT_FALSE(lenient->path());

  auto full = sk::parse(doc("name: beat-maker\ndescription: d\nmetadata:\n  title: T\n  summary: S\n  say: Say it\n"
                            "  icon: tape\n"),
                        true);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->name, "beat-maker");
  EXPECT_EQ(full->title, "T");
  EXPECT_EQ(full->summary, "S");
  EXPECT_EQ(full->say, "Say it");
  EXPECT_EQ(full->icon, "tape");
  // With no title given, the valid name supplies one.
  auto untitled = sk::parse(doc("name: beat-maker\ndescription: d\n"), true);
  EXPECT_EQ(untitled->title, "Beat maker");
}

TEST(SkillDocument, YamlQuotesWhatNeedsIt) {
  struct Case {
    std::string_view value, written;
  };
  // Quotes are added where a YAML reader could take the bare text for something else: a number, a
  // truth value, null, a comment or a mapping. A colon matters only before a space or at the end,
  // so a:b stays bare. YAML 1.1 reads 1:30 in base 60, as 90, which is why it is quoted. Outer
  // white space is quoted too, since a bare value would lose it.
  const Case cases[] = {
      {"", "\"\""},
      {"drums", "drums"},
      {"Warm piano", "Warm piano"},
      {"123", "\"123\""},
      {"true", "\"true\""},
      {"TRUE", "\"TRUE\""},
      {"Off", "\"Off\""},
      {"~", "\"~\""},
      {"a: b", "\"a: b\""},
      {"a:b", "a:b"},
      {"ends:", "\"ends:\""},
      {"a #b", "\"a #b\""},
      {"a#b", "a#b"},
      {" lead", "\" lead\""},
      {"trail\xC2\xA0", "\"trail\xC2\xA0\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tab\there", "\"tab\\there\""},
      {"line\nfeed", "\"line\\nfeed\""},
      {"-x", "\"-x\""},
      {"'q", "\"'q\""},
      {"`x`", "\"`x`\""},
      {"inf", "\"inf\""},
      {"NaN", "\"NaN\""},
      {"Infinity", "\"Infinity\""},
      {"1e3", "\"1e3\""},
      {"e3", "e3"},
      {"it's", "it's"},
      // YAML 1.1 readers take these bare forms as numbers, dates or keys.
      {"0x1F", "\"0x1F\""},
      {"1_000", "\"1_000\""},
      {"1:30", "\"1:30\""},
      {"2024-01-05", "\"2024-01-05\""},
      {".5", "\".5\""},
      {".inf", "\".inf\""},
      {"+1", "\"+1\""},
      {"=", "\"=\""},
      {"<<", "\"<<\""},
      {"<3", "<3"},
      {"Café Olé!", "Café Olé!"},
  };
  for (const auto& c : cases) EXPECT_EQ(sk::yaml(c.value), c.written) << c.value;
}

// The built-in headings, values written by `yaml` and documents written by
// `render` read the same in PyYAML as in our reader, and every value stays text.
class PyYaml : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test's body, so a machine without PyYAML reports a skip,
    // not a failure.
    if (!have_pyyaml()) GTEST_SKIP() << "/usr/bin/python3 with PyYAML is not installed (python3-yaml)";
    // The script cuts out the lines between the fences if the first line is one, and otherwise
    // reads the whole file. Nested keys are joined with dots, giving metadata.title. Each value
    // keeps its Python type name, so a name read as a number or a date shows up even if it prints
    // the same. A file that fails to load yields an error entry, which keeps the results in the
    // order of the files.
    write_file(dir.path / "read.py", R"(import json, sys, yaml
def flat(d, prefix=""):
    out = {}
    for k, v in d.items():
        key = prefix + str(k)
        if isinstance(v, dict):
            out.update(flat(v, key + "."))
        else:
            out[key] = [type(v).__name__, v if isinstance(v, str) else repr(v)]
    return out
results = []
for path in sys.argv[1:]:
    text = open(path, encoding="utf-8").read()
    lines = text.split("\n")
    if lines[0].rstrip() == "---":
        end = next(i for i in range(1, len(lines)) if lines[i].rstrip() == "---")
        text = "\n".join(lines[1:end])
    try:
        results.append(flat(yaml.safe_load(text) or {}))
    except Exception as e:
        results.append({"error": ["error", str(e)]})
print(json.dumps(results))
)");
  }

  // PyYAML's reading of each file: key → [type name, value].
  vorn_base::json::Value read(const std::vector<std::string>& files) {
    std::string command = "/usr/bin/python3 " + shell_quote((dir.path / "read.py").string());
    for (const auto& f : files) command += " " + shell_quote(f);
    command += " > " + shell_quote((dir.path / "out.json").string());
    // A failure here is not fatal by itself; if no result can be parsed, the empty value returned
    // makes the callers' size check stop the test.
    EXPECT_EQ(run(command), 0);
    auto parsed = vorn_base::json::parse(read_file(dir.path / "out.json"));
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? *parsed : vorn_base::json::Value();
  }

  static void expect_text(const vorn_base::json::Value& read, const std::string& key, std::string_view value,
                          const std::string& context) {
    // A fatal failure leaves just this helper, and the test goes on with its next key. The check
    // has to come before the lookups, which rely on the key being there.
    ASSERT_TRUE(read.contains(key)) << context << ": PyYAML has no " << key << " in " << read.dump();
    EXPECT_EQ(read[key][0], "str") << context << ": " << key << " read as " << read[key].dump();
    EXPECT_EQ(read[key][1], std::string(value)) << context << ": " << key;
  }

  TempFolder dir;
};

TEST_F(PyYaml, BuiltInHeadingsReadTheSame) {
  std::vector<std::string> files;
  for (std::size_t i = 0; i < sk::built_in_texts().size(); ++i) {
    files.push_back((dir.path / ("built-in-" + std::to_string(i) + ".md")).string());
    write_file(files.back(), sk::built_in_texts()[i]);
  }
  const auto results = read(files);
  ASSERT_EQ(results.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto h = sk::heading(sk::built_in_texts()[i]);
    ASSERT_TRUE(h);
    const auto& r = results[i];
    // Name, description and the four metadata values: an extra or lost key would change the count.
    EXPECT_EQ(r.size(), 6u) << r.dump();
    expect_text(r, "name", *h->name, files[i]);
    expect_text(r, "description", *h->description, files[i]);
    expect_text(r, "metadata.title", *h->title, files[i]);
    expect_text(r, "metadata.summary", *h->summary, files[i]);
    expect_text(r, "metadata.say", *h->say, files[i]);
    expect_text(r, "metadata.icon", *h->icon, files[i]);
  }
}

TEST_F(PyYaml, WrittenValuesAndDocumentsReadBackAsTheSameText) {
  // Characters that matter to YAML, a few words that readers resolve, and
  // letters beyond ASCII. Carriage returns, control characters and the
  // Unicode line separators are left out: the heading format has no escape
  // for them.
  const std::vector<std::string> pieces = {
      "a", "Z", "0", "1", "9", " ", "  ", ":", "#", "-", "?", ",", "[", "]", "{", "}", "&", "*", "!", "|", ">", "'",
      "\"", "%", "@", "`", "\\", "\t", "\n", ".", "+", "_", "=", "<", "~", "e", "E", "x", "true", "no", "null", "inf",
      "é", "ß", "\xC2\xA0", "\xE3\x80\x80", "\xF0\x9F\x8E\xB9", "0x", "1_0", "2024-01-05", ".5"};
  // The seed is fixed and the engine's output is defined by the C++ standard. Taking remainders,
  // instead of a library distribution, keeps the texts the same across standard libraries.
  std::mt19937 random(20240105);
  auto random_text = [&](std::size_t max_pieces) {
    std::string out;
    const std::size_t n = random() % (max_pieces + 1);
    for (std::size_t i = 0; i < n; ++i) out += pieces[random() % pieces.size()];
    return out;
  };

  // Values, one key each, in one YAML document.
  std::vector<std::string> values;
  std::string document;
  for (int i = 0; i < 400; ++i) {
    // The first 200 values have at most two pieces, which makes short risky words such as "no" or
    // "1e" likely; the rest have up to six.
    values.push_back(random_text(i < 200 ? 2 : 6));
    document += "k" + std::to_string(i) + ": " + sk::yaml(values.back()) + "\n";
  }
  write_file(dir.path / "values.yaml", document);

  // Whole documents from `render`, with names that look like other YAML types.
  const std::vector<std::string> names = {"true", "no", "null", "123", "1e3", "2024-01-05", "0x1f", "a-b", "skill"};
  // The values file takes index 0, so the document of draft i is at i + 1 in the files and in the
  // results.
  std::vector<std::string> files = {(dir.path / "values.yaml").string()};
  std::vector<sk::Draft> drafts;
  for (int i = 0; i < 60; ++i) {
    sk::Draft d;
    // The leading letter keeps title and description from being blank after trimming, whatever the
    // random part holds. The body has no such need.
    d.title = "t" + random_text(4);
    d.description = "d" + random_text(8);
    d.body = random_text(5);
    // The three conditions mix present and absent fields: draft 0 has none of them, draft 1 has
    // all three, and draft 3 has a summary and an icon but no say.
    if (i % 2) d.summary = random_text(3);
    if (i % 3) d.say = random_text(3);
    if (i % 5) d.icon = std::string(sk::icon_names[random() % sk::icon_names.size()]);
    drafts.push_back(d);
    files.push_back((dir.path / ("doc-" + std::to_string(i) + ".md")).string());
    write_file(files.back(), sk::render(names[i % names.size()], d));
  }

  const auto results = read(files);
  ASSERT_EQ(results.size(), files.size());
  for (int i = 0; i < 400; ++i) {
    const std::string context = "value " + testing::PrintToString(values[i]) + " written " + sk::yaml(values[i]);
    expect_text(results[0], "k" + std::to_string(i), values[i], context);
  }
  namespace vu = vorn_base::unicode;
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    const std::string text = read_file(files[i + 1]);
    const auto& r = results[i + 1];
    const auto& d = drafts[i];
    expect_text(r, "name", names[i % names.size()], text);
    // The expected text is trimmed because outer white space isn't kept when a draft is written.
    expect_text(r, "description", vu::trim(d.description), text);
    expect_text(r, "metadata.title", vu::trim(d.title), text);
    auto optional = [&](const char* key, const std::optional<std::string>& v) {
      // A value that is blank after trimming must leave no key at all, just like one that was
      // never set.
      if (v && !vu::trim(*v).empty()) expect_text(r, std::string("metadata.") + key, vu::trim(*v), text);
      else EXPECT_FALSE(r.contains(std::string("metadata.") + key)) << text;
    };
    optional("summary", d.summary);
    optional("say", d.say);
    optional("icon", d.icon);

    // Our own reader agrees.
    auto skill = sk::parse(text, true);
    ASSERT_TRUE(skill) << skill.error() << "\n" << text;
    EXPECT_EQ(skill->name, names[i % names.size()]);
    EXPECT_EQ(skill->description, vu::trim(d.description)) << text;
    EXPECT_EQ(skill->title, vu::trim(d.title)) << text;
  }
}

// Random documents made of heading-like pieces never crash the reader, the
// sections or the heading rewrite, and a rewrite always keeps a heading.
TEST(SkillDocument, RandomDocumentsAreHandled) {
  // The list includes a byte that can't occur in UTF-8 and a lead byte without its continuation,
  // so broken text reaches the reader too.
  const std::vector<std::string> pieces = {
      "---\n", "name: a\n", "name:", "description:", " >\n", " |\n", "  ", "\t", "\"", "'", "''", "\\", "#", " #",
      "metadata:\n", "  title: t\n", "    deeper\n", "- item\n", "\n", "\r\n", "1. ", "* ", "```\n", "[x](y)", "_",
      "**", "\xEF\xBB\xBF", "\xFF", "\xC3", "é", ":", "x"};
  std::mt19937 random(7);
  for (int i = 0; i < 3000; ++i) {
    // Every other document opens with a fence, which gets it past the first condition for a
    // heading.
    std::string text = i % 2 ? "---\n" : "";
    const std::size_t n = random() % 40;
    for (std::size_t k = 0; k < n; ++k) text += pieces[random() % pieces.size()];
    (void)sk::parse(text, true);
    // The results of most calls are discarded, since returning at all is what counts. Sections are
    // requested only if the lenient parse succeeded.
    auto lenient = sk::parse(text, false);
    if (lenient) (void)lenient->sections();
    (void)sk::sections::make(text);
    (void)sk::plain_text(text);
    // The colon and space in the new title force quoting. A refusal to rename is accepted, but
    // text that does come back must have a readable heading.
    auto renamed = sk::rename(text, "fresh-name", std::string("T: x"));
    if (renamed) {
      EXPECT_TRUE(sk::heading(*renamed)) << testing::PrintToString(text);
    }
  }
}

TEST(SkillDocument, RenameInsertsTheNameWhereItReadsBack) {
  // Stray indented lines at the top would read as the name's continuation.
  auto renamed = sk::rename("---\n  title: stray\ndescription: d\n---\n", "fresh", std::nullopt);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, "---\n  title: stray\nname: fresh\ndescription: d\n---\n");
  EXPECT_EQ(sk::heading(*renamed)->name, "fresh");
}
