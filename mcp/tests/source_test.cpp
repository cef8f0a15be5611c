/*
 * Checks the readers that turn a tool call's arguments into something to render: source() for an
 * instrument or inline definition, phrase() for the notes and settings to play, and the helpers
 * that size, rewrite and place errors in documents. Each test passes JSON text through the
 * fixture, which parses it and calls the reader with a context over a fresh library folder.
 * Refusals are checked by three parts: which input is at fault, the path within it and the
 * message. Saved phrases are files in that library, so the tests on them depend on the order of
 * saves and reads.
 */
#include "mcp/src/tools/source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "instrument/src/chain/character.h"
#include "mcp/tests/definitions.h"

namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
using json::Value;
using namespace vorn_mcp;

using vorn_mcp::test::sine;

// Library and scratch area are optional because they can only be made in SetUp, once the root is
// known; ctx() must not be called before that.
struct Readers : ::testing::Test {
  fs::path root;
  config::Config config;
  std::optional<library::Library> lib;
  std::optional<scratch::Scratch> area;

  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders.
    // What an earlier run with the same id left behind is removed first.
    root = fs::path(VORN_TEST_BINARY_DIR) / ("readers-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "library");
    lib = library::Library::make(root / "library");
    area = scratch::Scratch{root / "scratch"};
  }
  void TearDown() override { fs::remove_all(root); }

  // Built anew for each call, so a test can change config between two calls and the second one
  // sees it.
  tools::Ctx ctx() { return tools::Ctx{config, *lib, *area, "2025-11-25", nullptr, {}}; }
  // The text must itself be valid JSON; broken input is tested inside string values instead.
  static Value args(std::string_view text) { return json::parse(text).value(); }
  tools::Read<tools::Source> source(std::string_view arguments) { return tools::source(ctx(), args(arguments)); }
  tools::Read<tools::PhraseArg> phrase(std::string_view arguments) { return tools::phrase(ctx(), args(arguments)); }
  // SetUp does not create this folder, so its existence shows that a phrase was saved.
  fs::path phrases() const { return lib->root() / "phrases"; }
};

// An error without a source or a path is compared as the empty string, and the message is printed
// on a mismatch to show which error came instead.
void expect_error(const error::ToolError& e, std::string_view in, std::string_view path, std::string_view message) {
  EXPECT_EQ(e.in.value_or(""), in) << e.message;
  EXPECT_EQ(e.path.value_or(""), path) << e.message;
  EXPECT_EQ(e.message, message);
}

// Binary mode keeps the bytes as written, since callers compare exact text. A file that cannot be
// opened reads as empty.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Two shipped characters of one field, for trying on in order.
std::pair<std::string, std::string> two_attitudes() {
  // The ids are picked by compiling the shipped characters, not written out, so the tests hold
  // when the set changes. at() throws if fewer than two are attitudes, which fails the test at
  // once.
  std::vector<std::string> found;
  for (std::string_view id : vorn_instrument::chain::character_ids()) {
    auto c = vorn_instrument::chain::compile_character(*vorn_instrument::chain::character(id));
    if (c && c->field == vorn_dsp::chain::Field::Attitude) found.emplace_back(id);
  }
  return {found.at(0), found.at(1)};
}

TEST_F(Readers, SourceRefusals) {
  struct Case {
    // An empty message means that the text is not compared, only the source and path.
    std::string arguments, in, path, message;
  };
  const std::string inline_def = "\"definition\": " + std::string(sine);
  const Case cases[] = {
      {"{}", "arguments", "$.instrument", "give an instrument id or an inline definition"},
      {R"({"instrument": "glass", )" + inline_def + "}", "arguments", "$.definition",
       "give instrument or definition, not both"},
      {R"({"instrument": "glass", "files_from": "glass"})", "arguments", "$.files_from",
       "only goes with an inline definition (a library instrument uses its own folder)"},
      {"{" + inline_def + R"(, "files_from": "vorn-piano"})", "arguments", "$.files_from",
       "names a built-in, which has no folder"},
      {R"({"definition": {"format": "vorn.instrument/1"}})", "definition", "$.id", ""},
  };
  for (const Case& c : cases) {
    auto got = source(c.arguments);
    ASSERT_FALSE(got) << c.arguments;
    EXPECT_EQ(got.error().in.value_or(""), c.in) << c.arguments;
    EXPECT_EQ(got.error().path.value_or(""), c.path) << c.arguments;
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message, c.message);
    }
  }
  // The definition is a text holding cut-off JSON, so the arguments parse and the definition does
  // not. Only the start of the message is fixed, as the parser's own words follow.
  auto syntax = source(R"({"definition": "{\"format\": "})");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().in.value_or(""), "definition");
  EXPECT_TRUE(syntax.error().message.starts_with("not valid JSON: ")) << syntax.error().message;
  auto compile = source(R"({"definition": {"format": "vorn.instrument/1"}})");
  // A definition that parses but does not compile also carries details, with a "kind" that callers
  // can read without taking the message apart.
  ASSERT_TRUE(compile.error().details);
  EXPECT_TRUE((*compile.error().details).contains("kind"));
}

TEST_F(Readers, InlineDefinitionAsTextOrObject) {
  auto as_object = source("{\"definition\": " + std::string(sine) + "}");
  // The same document given as a JSON string. Both forms must end as one identical text, so
  // nothing later depends on how the caller sent it.
  auto as_text = tools::source(ctx(), Value{{"definition", std::string(sine)}});
  ASSERT_TRUE(as_object);
  ASSERT_TRUE(as_text);
  EXPECT_EQ(as_object->definition, as_text->definition);
  EXPECT_EQ(as_object->definition.back(), '\n');
  EXPECT_EQ(as_object->id, "test-sine");
  // An inline definition has no built-in id and, without files_from, no folder to take files from.
  EXPECT_FALSE(as_object->builtin);
  EXPECT_FALSE(as_object->folder);
}

TEST_F(Readers, BuiltinsCharactersAndTheMigratedPiano) {
  auto glass = source(R"({"instrument": "glass"})");
  ASSERT_TRUE(glass);
  EXPECT_EQ(glass->builtin.value_or(""), "glass");
  EXPECT_FALSE(glass->folder);

  auto [first, second] = two_attitudes();
  auto tried = source(R"({"instrument": "glass", "characters": [{"character": ")" + first +
                      R"("}, {"character": ")" + second + R"(", "mode": "append"}]})");
  ASSERT_TRUE(tried) << tried.error().message;
  // With a character put in, the instrument is no longer the built-in as shipped, so it must be
  // rendered from its text and not by id.
  EXPECT_FALSE(tried->builtin);
  ASSERT_EQ(tried->characters.size(), 2u);
  EXPECT_EQ(json::dump(tried->characters[0]),
            R"({"character":")" + first + R"(","field":"attitude","origin":"shipped","mode":"replace"})");
  EXPECT_EQ(tried->characters[1]["mode"], "append");
  // The appended character's blocks follow the first's in the attitude chain.
  auto played = json::parse(tried->definition).value();
  auto only_first = json::parse(source(R"({"instrument": "glass", "characters": [{"character": ")" + first +
                                       R"("}]})")
                                    ->definition)
                        .value();
  // Longer than with the first character alone, and starting with the same block: the second was
  // added behind it and replaced nothing.
  EXPECT_GT(played["attitude"]["chain"].size(), only_first["attitude"]["chain"].size());
  EXPECT_EQ(played["attitude"]["chain"][0], only_first["attitude"]["chain"][0]);

  auto odd_mode = source(R"({"instrument": "glass", "characters": [{"character": ")" + first +
                         R"(", "mode": "Append"}]})");
  ASSERT_TRUE(odd_mode);
  // Modes are matched by exact case. "Append" is not refused but taken as the default, replace.
  EXPECT_EQ(odd_mode->characters[0]["mode"], "replace");

  auto bad = source(R"({"instrument": "glass", "characters": [{"character": {"format": "vorn.character/1"}}]})");
  ASSERT_FALSE(bad);
  // The error names the entry in the list, counted from 0, so a caller with several characters
  // knows which one failed.
  EXPECT_EQ(bad.error().in.value_or(""), "characters[0].character");

  auto piano = source(R"({"instrument": "lofi"})");
  ASSERT_TRUE(piano);
  // With no sample bank configured, this id gives a definition that refers to vorn-piano and is
  // not marked as a built-in. Once config.samples is set, the same call gives the built-in id
  // again.
  EXPECT_FALSE(piano->builtin);
  EXPECT_EQ(piano->id, "lofi");
  EXPECT_NE(piano->definition.find("vorn-piano"), std::string::npos);
  config.samples = "/somewhere/bank";
  auto with_bank = source(R"({"instrument": "lofi"})");
  ASSERT_TRUE(with_bank);
  EXPECT_EQ(with_bank->builtin.value_or(""), "lofi");
}

TEST_F(Readers, DocumentSizeLimitIsInclusive) {
  Value doc = Value::object();
  doc["pad"] = "";
  // The size of the document with empty padding, plus one for the newline at its end. Each x then
  // adds exactly one byte, so padding of the limit minus base lands on 4194304, and one more x
  // makes the 4194305 in the message.
  const std::size_t base = json::dump_pretty(doc).size() + 1;
  doc["pad"] = std::string(config.max_document_bytes - base, 'x');
  auto at_limit = tools::document_text(ctx(), doc, "definition");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), 4'194'304u);
  doc["pad"] = std::string(config.max_document_bytes - base + 1, 'x');
  auto over = tools::document_text(ctx(), doc, "definition");
  ASSERT_FALSE(over);
  expect_error(over.error(), "arguments", "$.definition", "is 4194305 bytes; documents are taken up to 4194304 bytes");
}

TEST_F(Readers, AsBuilders) {
  // Text that is not JSON comes back unchanged. Otherwise the origin is set to "builder", over an
  // existing value in its place or as a new member after the others.
  EXPECT_EQ(tools::as_builders("not json {"), "not json {");
  EXPECT_EQ(tools::as_builders(R"({"id": "a", "origin": "import", "z": 1})"),
            "{\n  \"id\": \"a\",\n  \"origin\": \"builder\",\n  \"z\": 1\n}\n");
  EXPECT_EQ(tools::as_builders(R"({"id": "a"})"), "{\n  \"id\": \"a\",\n  \"origin\": \"builder\"\n}\n");
}

TEST_F(Readers, PhraseDefaultsAndMerge) {
  auto plain = phrase("{}");
  ASSERT_TRUE(plain);
  // A call without notes plays one note, and the same defaults fill whatever a given note leaves
  // out, as the next case shows with only a key.
  EXPECT_EQ(json::dump(plain->record), R"({"notes":[{"key":60,"velocity":0.8,"start":0,"duration":1}]})");

  auto notes = phrase(R"({"notes": [{"key": 64}]})");
  ASSERT_TRUE(notes);
  EXPECT_EQ(json::dump(notes->record["notes"]), R"([{"key":64,"velocity":0.8,"start":0,"duration":1}])");

  auto merged = phrase(R"({"phrase": {"notes": [{"key": 60, "velocity": 1, "start": 0, "duration": 1}], "controls": {"attitude": {"x": 0.1},
                          "reverb": 0.2}}, "rate": 96000, "tail": 1, "controls": {"attitude": {"y": 0.9}}})");
  ASSERT_TRUE(merged) << merged.error().path.value_or("") << ": " << merged.error().message;
  // Controls are merged by top-level name only: the call's attitude {"y":0.9} replaces the
  // phrase's {"x":0.1} whole, while reverb, which the call does not name, stays.
  EXPECT_EQ(json::dump(merged->record["controls"]), R"({"attitude":{"y":0.9},"reverb":0.2})");
  EXPECT_EQ(merged->parsed.rate, 96000u);
  EXPECT_EQ(merged->parsed.tail, 1.0);
  // Controls that are not an object cannot be merged into, so the call's own take their place.
  auto replaced = phrase(R"({"phrase": {"notes": [{"key": 60, "velocity": 1, "start": 0, "duration": 1}], "controls": 3}, "controls": {"reverb": 0.5}})");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(json::dump(replaced->record["controls"]), R"({"reverb":0.5})");
}

TEST_F(Readers, PhraseRefusals) {
  struct Case {
    std::string arguments, in, path, message;
  };
  const Case cases[] = {
      {R"({"phrase": {"notes": []}, "notes": [{"key": 1}]})", "arguments", "$.notes",
       "give phrase or notes, not both"},
      {R"({"phrase": "Intro"})", "arguments", "$.phrase", std::string(tools::phrase_name_rule)},
      {R"({"phrase": "intro"})", "arguments", "$.phrase",
       "no saved phrase 'intro' (none saved yet); save one with save_phrase on render_phrase"},
      {R"({"phrase": [1]})", "phrase", "$", "the phrase is an object"},
      {R"({"notes": [{"key": 60, "duration": 57.04}]})", "phrase", "$",
       "plays 60.0 s (last release plus tail); renders are capped at 60 s"},
      {R"({"notes": [{"key": 60}], "save_phrase": "Bad name"})", "arguments", "$.save_phrase",
       std::string(tools::phrase_name_rule)},
  };
  // The duration of 57.04 ends 0.04 s over the cap and so prints as 60.0 in the message. The 57
  // tried after the loop reaches exactly 60 with the default tail of 3 s.
  for (const Case& c : cases) {
    auto got = phrase(c.arguments);
    ASSERT_FALSE(got) << c.arguments;
    expect_error(got.error(), c.in, c.path, c.message);
  }
  EXPECT_TRUE(phrase(R"({"notes": [{"key": 60, "duration": 57}]})")) << "exactly the cap is accepted";
  // This covers the row with a bad save name too: the name is checked before the folder is made.
  EXPECT_FALSE(fs::exists(phrases())) << "no refused call saved anything";

  auto velocity = phrase(R"({"notes": [{"key": 60, "velocity": 2}]})");
  ASSERT_FALSE(velocity);
  EXPECT_EQ(velocity.error().in.value_or(""), "phrase");
  // The path leads to the field of the note at fault, not just to the phrase.
  EXPECT_EQ(velocity.error().path.value_or(""), "$.notes[0].velocity");
}

TEST_F(Readers, SavedPhrases) {
  auto saved = phrase(R"({"notes": [{"key": 62}], "rate": 44100, "tail": 0.5, "controls": {"reverb": 0.3},
                         "save_phrase": "b"})");
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->parsed.rate, 44100u);
  // Only the notes are saved, with their defaults filled in. Rate, tail and controls belong to the
  // call and are left out of the file.
  EXPECT_EQ(slurp(phrases() / "b.json"),
            "{\n  \"notes\": [\n    {\n      \"key\": 62,\n      \"velocity\": 0.8,\n      \"start\": 0,\n"
            "      \"duration\": 1\n    }\n  ]\n}\n");
  ASSERT_TRUE(phrase(R"({"notes": [{"key": 63}], "save_phrase": "a"})"));
  // The hidden file must not be listed among the saved names. bad.json must be, since listing goes
  // by file name and broken content shows only on loading.
  std::ofstream(phrases() / ".hidden.json") << "{}";
  std::ofstream(phrases() / "bad.json") << "{";

  auto missing = phrase(R"({"phrase": "intro"})");
  ASSERT_FALSE(missing);
  // The names are sorted: b was saved before a.
  EXPECT_EQ(missing.error().message,
            "no saved phrase 'intro' (saved: a, b, bad); save one with save_phrase on render_phrase");
  auto again = phrase(R"({"phrase": "b", "rate": 96000})");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->record["notes"][0]["key"], 62);
  // The rate comes from this call; the 44100 used when saving was not kept.
  EXPECT_EQ(again->parsed.rate, 96000u);
  auto broken = phrase(R"({"phrase": "bad"})");
  ASSERT_FALSE(broken);
  // Broken content is blamed on the phrase and the message leads with the file's path, so the user
  // can find and mend it.
  EXPECT_EQ(broken.error().in.value_or(""), "phrase");
  EXPECT_TRUE(broken.error().message.starts_with((phrases() / "bad.json").string() + ": "));
  // A second save under a name replaces the first.
  ASSERT_TRUE(phrase(R"({"notes": [{"key": 70}], "save_phrase": "b"})"));
  EXPECT_NE(slurp(phrases() / "b.json").find("70"), std::string::npos);
}

// A saved phrase that is there but cannot be read says what failed.
TEST_F(Readers, UnreadableSavedPhrasesSayWhy) {
  ASSERT_TRUE(phrase(R"({"notes": [{"key": 62}], "save_phrase": "real"})"));
  // The link points to a phrase that can be read, so only its being a link can cause the refusal.
  fs::create_symlink(phrases() / "real.json", phrases() / "linked.json");
  // Opening a FIFO for reading normally waits until something writes to it, so a reader that did
  // not turn it away could hang here.
  ASSERT_EQ(::mkfifo((phrases() / "fifo.json").c_str(), 0600), 0);
  std::ofstream(phrases() / "huge.json") << std::string(4'194'305, ' ');
  // The byte E9 opens a three-byte sequence in UTF-8, but a quote follows it, so the text is not
  // valid UTF-8.
  std::ofstream(phrases() / "latin.json") << "{\"n\": \"\xE9\"}";
  const std::string folder = phrases().string() + "/";
  struct Case {
    const char* name;
    std::string message;
  };
  const Case cases[] = {
      {"linked", folder + "linked.json is a symbolic link; the server does not read or write through links"},
      {"fifo", folder + "fifo.json: Invalid argument"},
      {"huge", folder + "huge.json is 4194305 bytes; documents are read up to 4194304 bytes"},
      {"latin", folder + "latin.json: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto got = phrase(std::string(R"({"phrase": ")") + c.name + "\"}");
    ASSERT_FALSE(got) << c.name;
    // These files fail before their content is parsed, so the error points at the phrase argument,
    // unlike the broken JSON in the test above, which is blamed on the phrase itself.
    expect_error(got.error(), "arguments", "$.phrase", c.message);
  }
}

// The lab's messages begin with a place and a colon. A place starting with "phrase" becomes a path
// from $: phrase.notes[0].velocity turns into $.notes[0].velocity and leaves the message. Text
// with no colon, or with another word before it, is kept whole and placed at $.
TEST(PhraseError, PlacesLabMessagesAtThePhrase) {
  auto e = tools::phrase_error("phrase.notes[0].velocity: is above 1");
  expect_error(e, "phrase", "$.notes[0].velocity", "is above 1");
  expect_error(tools::phrase_error("phrase: give 1 to 512 notes"), "phrase", "$", "give 1 to 512 notes");
  expect_error(tools::phrase_error("no colon here"), "phrase", "$", "no colon here");
  expect_error(tools::phrase_error("render: x"), "phrase", "$", "render: x");
}

}  // namespace
