/*
 * Checks the shipped characters, the parser for character documents and the compiling of sections
 * into a track's chain. shipped() takes an id through lookup and compile_character(), and
 * value_of() then reads single parameters at the character's own axes. A character reaches a track
 * by way of character_section(), whose result becomes the attitude or environment member that
 * compile_track_sound() reads. The parametrised suite renders audio for each id and compares
 * loudness across the axes, and the checks against jq and Python go through run().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/src/json.h"
#include "instrument/src/chain/character.h"
#include "instrument/src/audition/chain.h"
#include "instrument/src/compile/instrument.h"
#include "instrument/tests/helpers.h"

namespace {

using namespace vorn_instrument;
using chain::Field;
using error::ErrorKind;
using test::doc;
using test::fails_with;
namespace dc = vorn_dsp::chain;

// Returns what the command prints to standard output. The exit status is dropped and a pipe that
// can't be opened gives an empty string, so callers notice a failure by comparing the text.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  return out;
}

// A failure is recorded and the test goes on: an unknown id compiles "{}", which is refused for
// its format, and the caller gets an empty character. ASSERT can't be used here, because it
// returns without a value.
chain::CompiledCharacter shipped(std::string_view id) {
  const auto text = chain::character(id);
  EXPECT_TRUE(text.has_value()) << id;
  auto compiled = chain::compile_character(text.value_or("{}"));
  EXPECT_TRUE(compiled.has_value()) << id << ": " << (compiled ? "" : compiled.error().text());
  return compiled ? std::move(*compiled) : chain::CompiledCharacter{};
}

// The value of a block parameter at the character's own axes.
double value_of(const chain::CompiledCharacter& c, const std::string& id) {
  const chain::ChainParameter* p = c.chain.parameter(id);
  EXPECT_NE(p, nullptr) << id;
  // An unknown id gives NaN, which equals nothing, so a comparison in the caller fails as well.
  return p ? p->evaluate(c.chain.default_position(), 48000.0) : NAN;
}

TEST(ShippedCharacters, AllCompileInTheirTableWithTheirFixedMembers) {
  const auto ids = chain::character_ids();
  ASSERT_EQ(ids.size(), 25u);
  EXPECT_EQ(ids.front(), "worn-cassette");
  EXPECT_EQ(ids.back(), "spring-tank");
  std::size_t attitudes = 0;
  for (const std::string_view id : ids) {
    const auto c = shipped(id);
    EXPECT_EQ(c.id, id);
    EXPECT_LE(c.chain.cost, 160u) << id;
    attitudes += c.field == Field::Attitude;
    const auto document = doc(*chain::character(id));
    // One or two sentences that speak of the axes by their names.
    std::string description = document["description"];
    for (char& ch : description) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::string_view words[2][2] = {{"worn", "pushed"}, {"far", "vast"}};
    // The bool picks the row, 0 for the attitude and 1 for the environment. The words are the
    // upper ends of the x and y axes, and both have to occur in the description.
    for (const std::string_view word : words[c.field == Field::Environment]) {
      EXPECT_NE(description.find(word), std::string::npos) << id << ": " << description;
    }
    // Parameters are numbers or short terms of x and y; loudness is a fitted polynomial.
    for (const auto& block : document["chain"]) {
      for (const auto& [key, value] : block.items()) {
        // Numbers need no search, and the members named here hold names rather than expressions.
        if (!value.is_string() || key == "type" || key == "id" || key == "curve" || key == "detector" ||
            key == "key")
          continue;
        const std::string text = value;
        // The search is by substring, so a banned word also counts inside a longer one, while lerp
        // passes. sr is the sample rate, which these terms may not depend on.
        for (const char* banned : {"exp", "log", "pow", "min(", "max(", "clamp", "sr"}) {
          EXPECT_EQ(text.find(banned), std::string::npos) << id << "." << key << ": " << text;
        }
      }
    }
  }
  EXPECT_EQ(attitudes, 16u);
  // Ids are matched exactly: neither a capital nor a trailing space is forgiven.
  EXPECT_FALSE(chain::character("Worn-cassette").has_value());
  EXPECT_FALSE(chain::character("spring-tank ").has_value());
  EXPECT_EQ(doc(*chain::character("spring-tank"))["field"], "environment");

  // What the shipped rack chains take over from them.
  const auto phased = shipped("phased-seventies");
  const auto& tone = phased.chain.blocks[3];
  // The block is reached by position, so its id is checked before its kind is read; std::get would
  // throw on a block of another kind.
  ASSERT_EQ(tone.id, "tone");
  EXPECT_EQ(std::get<dc::Kind::Eq>(tone.kind.config).bands,
            (std::vector<dc::EqBand>{{2, 12}, {3, 12}}));
  // A parameter id runs field, block id, member, band index, parameter. For a parameter of the
  // block itself the two in the middle fall away, as in attitude.deck.bump_db.
  EXPECT_EQ(value_of(phased, "attitude.tone.bands.0.frequency"), 140.0);
  EXPECT_EQ(value_of(phased, "attitude.tone.bands.0.gain_db"), 1.0);
  EXPECT_EQ(value_of(phased, "attitude.tone.bands.1.frequency"), 7000.0);
  const auto tube = shipped("warm-tube-studio");
  EXPECT_EQ(std::get<dc::Kind::Eq>(tube.chain.blocks[4].kind.config).bands,
            (std::vector<dc::EqBand>{{2, 12}, {4, 12}, {3, 12}}));
  EXPECT_EQ(value_of(shipped("worn-cassette"), "attitude.deck.bump_db"), 2.0);
  const auto spring = shipped("spring-tank");
  EXPECT_EQ(std::get<dc::Kind::Spring>(spring.chain.blocks[0].kind.config).springs, 3);
  const auto plate = shipped("seventies-plate");
  const auto plate_rows = dc::Kind(dc::Kind::Plate{}).params();
  // Each plate parameter has to lie in its range and also be written in the document, so a changed
  // default of the block can't alter this character.
  for (const dc::ParamRef& row : plate_rows) {
    const double v = value_of(plate, "environment.plate." + std::string(row.name));
    EXPECT_GE(v, row.min) << row.name;
    EXPECT_LE(v, row.max) << row.name;
    EXPECT_TRUE(doc(*chain::character("seventies-plate"))["chain"][0].contains(std::string(row.name))) << row.name;
  }
  for (const char* id : {"small-wood-room", "spring-tank"}) {
    const auto c = shipped(id);
    for (const chain::ChainBlock& b : c.chain.blocks) {
      EXPECT_FALSE(b.impulse.has_value()) << id;
      EXPECT_FALSE(chain::track_key_of(b.kind).has_value()) << id;
    }
  }
  EXPECT_EQ(shipped("make-room-for-the-voice").chain.key_track(), 1u);
}

// Each file's id is listed exactly once and the totals agree, so the list holds no id without a
// file. The totals alone would miss one id listed twice while another is left out.
TEST(ShippedCharacters, EveryFileIsEmbeddedAsWrittenAndListedOnce) {
  std::size_t on_disk = 0;
  for (const auto& entry : std::filesystem::directory_iterator(VORN_CHARACTERS_DIR)) {
    const std::string id = entry.path().stem().string();
    EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto embedded = chain::character(id);
    ASSERT_TRUE(embedded.has_value()) << id;
    EXPECT_EQ(*embedded, text) << id;
    const auto ids = chain::character_ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 1) << id;
    ++on_disk;
  }
  EXPECT_EQ(on_disk, chain::character_ids().size());
}

// One case a character, so the renders spread over the cores.
class CharacterCorners : public ::testing::TestWithParam<std::string_view> {};

TEST_P(CharacterCorners, LoudnessStaysFlatAtTheAxisCorners) {
  // Measured in process (BS.1770 integrated loudness) on the test signal.
  static const auto signal = audition::test_signal(6.0);
  chain::NoFiles files;
  const std::string_view id = GetParam();
  const auto c = shipped(id);
  // Each position gets a newly prepared chain, so tails and detector states from one render don't
  // reach the next. A failed preparation or a non-finite frame returns NaN, which fails both the
  // check of the centre and the comparison at a corner.
  const auto measure = [&](double x, double y) -> double {
    auto prepared = c.prepare(x, y, files, vorn_base::ProcessSpec{audition::audition_rate});
    EXPECT_TRUE(prepared.has_value()) << id;
    if (!prepared) return NAN;
    const auto out = audition::render(**prepared, signal);
    for (const auto& f : out) {
      if (!std::isfinite(f.left) || !std::isfinite(f.right)) return NAN;
    }
    return audition::loudness(out);
  };
  const double centre = measure(0.5, 0.5);
  ASSERT_TRUE(std::isfinite(centre)) << id;
  for (const auto& [x, y] : {std::pair{0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}, {1.0, 1.0}}) {
    const double corner = measure(x, y);
    // With the centre at -18, for example, a corner may read from -19 to -17.
    EXPECT_NEAR(corner, centre, 1.0) << id << " at x = " << x << ", y = " << y;
  }
}

// The parameters are string_views, so the ids must point to text that outlives the tests.
// GoogleTest names hold letters, digits and underscores, so worn-cassette becomes worn_cassette;
// two ids that differed just in - and _ would clash.
INSTANTIATE_TEST_SUITE_P(ShippedCharacters, CharacterCorners, ::testing::ValuesIn(chain::character_ids()),
                         [](const ::testing::TestParamInfo<std::string_view>& info) {
                           std::string name(info.param);
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

TEST(ShippedCharacters, SectionFormAndIdentities) {
  const auto document = doc(*chain::character("worn-cassette"));
  // The section form leaves out format and field and carries the id on under the name character. A
  // document without an id is therefore refused further down.
  const auto section = chain::character_section(document);
  ASSERT_TRUE(section.has_value());
  const auto path = std::filesystem::path(VORN_TEST_BINARY_DIR) / "worn-cassette-section.json";
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string text = vorn_base::json::dump(*section);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  EXPECT_EQ(run("jq -c keys_unsorted '" + path.string() + "'"),
            "[\"name\",\"description\",\"words\",\"axes\",\"chain\",\"character\"]\n");
  EXPECT_EQ((*section)["character"], "worn-cassette");
  json::Value no_id = document;
  no_id.erase("id");
  EXPECT_FALSE(chain::character_section(no_id).has_value());

  // The identity is the owner text's FNV-1a 64, as a reference computes it.
  const std::string script =
      "h=0xcbf29ce484222325\n"
      "import sys\n"
      "for s in sys.argv[1:]:\n"
      "  h=0xcbf29ce484222325\n"
      "  for b in s.encode(): h=((h^b)*0x100000001b3)%(1<<64)\n"
      "  print('%016x'%h)\n";
  // The script sits in double quotes for the shell, so it has to keep to single quotes itself. The
  // third word is the character's id, which is the owner text of its chain, and the fourth is the
  // fixed owner text of a track.
  const std::string got = run("/usr/bin/python3 -c \"" + script + "\" '' a worn-cassette audio-track");
  char want[128];
  std::snprintf(want, sizeof want, "%016llx\n%016llx\n%016llx\n%016llx\n",
                static_cast<unsigned long long>(chain::fnv1a64("")), static_cast<unsigned long long>(chain::fnv1a64("a")),
                static_cast<unsigned long long>(shipped("worn-cassette").chain.identity),
                static_cast<unsigned long long>(chain::fnv1a64("audio-track")));
  EXPECT_EQ(got, want);
  // Two lines of 16 hex digits and a line end make 34 characters. Comparing them with fixed text
  // checks the reference script too, not just that both sides agree.
  EXPECT_EQ(got.substr(0, 34), "cbf29ce484222325\naf63dc4c8601ec8c\n");
}

TEST(CharacterDocuments, FirstErrorAtItsPath) {
  const std::string members = "format, field, id, name, description, words, axes, chain, author, license";
  const std::string good_head =
      R"("format": "vorn.character/1", "field": "attitude", "id": "mine", "name": "Mine", "description": "Mine.", "words": ["mine"])";
  // rest begins with a comma, as it continues the members of good_head, which has what a document
  // needs except the chain.
  const auto with = [&](std::string_view rest) { return "{" + good_head + std::string(rest) + "}"; };
  std::string long_chain = ", \"chain\": [";
  for (int i = 0; i < 25; ++i) long_chain += std::string(i ? ", " : "") + R"({"type": "gain"})";
  long_chain += "]";
  struct Case {
    std::string text;
    test::Expected error;
  };
  // The cases also fix which error wins when several apply: {} is refused for its format although
  // the field is absent too, and the id Mine is reported before the absent name. An empty name is
  // accepted, as that case goes on to the description, while an empty description or list of words
  // counts as missing. In the last case 195 units at 6.25 ns each make the 1218.75 ns of the
  // message, against 1000 ns for the budget of 160.
  const Case cases[] = {
      {"{", {ErrorKind::Json, "$", ""}},
      {"[]", {ErrorKind::Type, "$", "expected an object"}},
      {"{}", {ErrorKind::Format, "$.format", "expected 'vorn.character/1'"}},
      {R"({"format": "vorn.character/2"})", {ErrorKind::Format, "$.format", "expected 'vorn.character/1'"}},
      {with(R"(, "chain": [], "version": 1)"),
       {ErrorKind::UnknownField, "$.version", "unknown field 'version' (allowed: " + members + ")"}},
      {R"({"format": "vorn.character/1"})", {ErrorKind::Missing, "$.field", "required field 'field' is missing"}},
      {R"({"format": "vorn.character/1", "field": "space"})",
       {ErrorKind::Type, "$.field", "'space' is not one of: attitude, environment"}},
      {R"({"format": "vorn.character/1", "field": "attitude", "id": "Mine"})",
       {ErrorKind::Type, "$.id", "id must be 1-64 characters of a-z, 0-9, _ and -, starting with a letter"}},
      {R"({"format": "vorn.character/1", "field": "attitude", "id": "mine", "chain": []})",
       {ErrorKind::Missing, "$", "a character needs a name"}},
      {R"({"format": "vorn.character/1", "field": "attitude", "id": "mine", "name": "", "description": "", "chain": []})",
       {ErrorKind::Missing, "$", "a character needs a short description"}},
      {R"({"format": "vorn.character/1", "field": "attitude", "id": "mine", "name": "", "description": "d", "words": [], "chain": []})",
       {ErrorKind::Missing, "$", "a character needs a few words"}},
      {with(", \"author\": \"" + std::string(121, 'a') + "\", \"chain\": []"),
       {ErrorKind::Range, "$.author", "longer than 120 characters"}},
      {with(R"(, "axes": {"x": 2}, "chain": [])"), {ErrorKind::Range, "$.axes.x", "2 is outside 0..=1"}},
      {with(""), {ErrorKind::Missing, "$.chain", "required field 'chain' is missing"}},
      {with(R"(, "chain": [{"type": "reverb"}])"),
       {ErrorKind::Unsupported, "$.chain[0].type", "reverb belongs in the environment (where it lives), not the attitude"}},
      {with(long_chain), {ErrorKind::Range, "$.chain", "a bus chain holds at most 24 blocks"}},
      {with(R"(, "chain": [{"type": "gain", "gain_db": "tone"}])"),
       {ErrorKind::UnknownIdentifier, "$.chain[0].gain_db", "unknown identifier 'tone' (allowed here: sr, x, y)"}},
      {with(R"(, "chain": [{"type": "saturation", "oversampling": 4}, {"type": "saturation", "oversampling": 4}, {"type": "saturation", "oversampling": 4}])"),
       {ErrorKind::OverBudget, "$.chain", "bus chain cost 195 exceeds the budget of 160 (1218.75 ns per bus-sample)"}},
  };
  for (const Case& c : cases) {
    const auto got = chain::compile_character(c.text);
    // The wording after the prefix is left open for JSON errors, so these are compared piece by
    // piece; rfind with position 0 tests the start of the message alone.
    if (c.error.kind == ErrorKind::Json) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, ErrorKind::Json);
      EXPECT_EQ(got.error().path, "$");
      EXPECT_EQ(got.error().message.rfind("not valid JSON: ", 0), 0u) << got.error().message;
      continue;
    }
    EXPECT_TRUE(fails_with(got, c.error)) << c.text;
  }
  // An empty name is allowed and stays empty, and axes that aren't given sit at 0.5.
  const auto plain = chain::compile_character(
      R"({"format": "vorn.character/1", "field": "environment", "id": "room", "name": "", "description": "A room.", "words": ["room"], "chain": [{"type": "reverb"}]})");
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(plain->field, Field::Environment);
  ASSERT_EQ(plain->chain.fields.size(), 1u);
  EXPECT_EQ(plain->chain.fields[0].character, "room");
  EXPECT_EQ(plain->chain.fields[0].x, 0.5);
  EXPECT_EQ(plain->chain.fields[0].name, "");
}

TEST(TrackSounds, CompileBothSectionsInOrder) {
  // The result has two layers: the outer says whether the sections are valid, the inner whether
  // they hold a chain. An empty object is valid and gives no chain.
  EXPECT_FALSE(chain::compile_track_sound(doc("{}"))->has_value());
  EXPECT_TRUE(fails_with(chain::compile_track_sound(doc(R"({"bus": {}})")),
                         {ErrorKind::UnknownField, "$.bus", "unknown field 'bus' (allowed: attitude, environment)"}));
  EXPECT_TRUE(fails_with(chain::compile_track_sound(doc(R"({"attitude": {"axes": {"x": 2}, "chain": []}})")),
                         {ErrorKind::Range, "$.attitude.axes.x", "2 is outside 0..=1"}));

  // The environment goes in first and the attitude still comes first in the compiled chain, so the
  // order of the members doesn't decide the order of the sound.
  auto sections = json::Value::object();
  sections["environment"] = *chain::character_section(doc(*chain::character("big-hall")));
  sections["attitude"] = *chain::character_section(doc(*chain::character("worn-cassette")));
  const auto c = chain::compile_track_sound(sections);
  ASSERT_TRUE(c.has_value()) << c.error();
  ASSERT_TRUE(c->has_value());
  const chain::CompiledChain& track = **c;
  EXPECT_EQ(track.identity, chain::fnv1a64("audio-track"));
  ASSERT_EQ(track.fields.size(), 2u);
  EXPECT_EQ(track.fields[0].field, Field::Attitude);
  EXPECT_EQ(track.fields[0].character, "worn-cassette");
  // first is an index into blocks: the attitude fills 0 to 6 and the environment starts at 7.
  EXPECT_EQ(track.fields[1].first, 7u);
  EXPECT_EQ(track.blocks.back().id, "hall");
  EXPECT_EQ(track.parameters.back().id, "environment.hall.mix");

  // An instrument's macros are named in the sections, and its body comes first.
  compile::CompiledInstrument instrument;
  // With an instrument given, a macro's name is an identifier in expressions; in a character
  // compiled alone, as in the cases above, tone is unknown. The default of 0.25 is carried in the
  // chain, where -6 * tone comes to -1.5.
  compile::MacroSpec tone;
  tone.name = "tone";
  tone.max = 1;
  tone.default_value = 0.25;
  instrument.macros = {tone};
  instrument.body = doc(R"({"chain": [{"type": "gain", "gain_db": "-6 * tone"}]})");
  const auto with_macros = chain::compile_track_sound_for(
      doc(R"({"attitude": {"chain": [{"type": "width", "width": "tone + x"}]}})"), &instrument);
  ASSERT_TRUE(with_macros.has_value()) << with_macros.error();
  EXPECT_EQ((*with_macros)->blocks.size(), 2u);
  EXPECT_EQ((*with_macros)->parameters[0].id, "body.gain.gain_db");
  EXPECT_EQ((*with_macros)->macros[0], 0.25);
}

}  // namespace
