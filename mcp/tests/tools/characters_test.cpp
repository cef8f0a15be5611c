// The character tools and applying a character, and the chain tools, on a
// real library folder.
#include "mcp/src/tools/characters.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/src/atomic_write.h"
#include "instrument/src/chain/character.h"
#include "instrument/src/rack/document.h"
#include "mcp/src/tools/chains.h"
#include "mcp/src/tools/instruments.h"
#include "mcp/tests/tools/fixture.h"

namespace vorn_mcp::tools::test {
namespace {

using namespace characters;

// A shipped character under a library id.
Value renamed_character(std::string_view shipped, std::string_view id) {
  // The lookup result is dereferenced unchecked, so `shipped` has to name a character that exists.
  Value c = parse(*vorn_instrument::chain::character(shipped));
  // Only the id changes. The name member stays the shipped one, so
  // renamed_character("worn-cassette", "my-tape") has the id my-tape and still carries
  // worn-cassette's name.
  c["id"] = std::string(id);
  return c;
}

// Adds two helpers to the shared tool fixture: one prepares a library instrument with extra files
// beside its definition, the other runs the apply tool and returns a single value to check.
struct Characters : ToolTest {
  // Creates the library instrument through the put tool, then drops two files straight into its
  // folder. attitude.json is the file an attitude applied in place has to remove, and notes.txt is
  // the file save_as has to copy. A failed ASSERT leaves only this helper, so the calling test
  // goes on and reports its own failures too.
  void keys_with_attitude() const {
    auto put = instruments::put_instrument(ctx(), Value{{"definition", parse(library::test::real_definition("keys"))}});
    ASSERT_TRUE(put) << put.error().message;
    library::test::put(instrument("keys") / "attitude.json",
                       json::dump_pretty(renamed_character("worn-cassette", "my-tape")) + "\n");
    library::test::put(instrument("keys") / "notes.txt", "mine");
  }
  // Returns a value, and gtest's ASSERT macros need a void function, so a refusal is recorded with
  // EXPECT and answered with a null Value. Use it only where the tool is meant to succeed;
  // refusals are tested on the tool directly.
  Value apply(std::string_view arguments) const {
    auto got = apply_character_tool(ctx(), parse(arguments));
    EXPECT_TRUE(got) << arguments << ": " << (got ? "" : got.error().message);
    if (!got) return Value();
    Value out = got->structured;
    // The answer's text is folded into the structured part under "text", so a test can check both
    // through one Value.
    out["text"] = got->text;
    return out;
  }
};

TEST_F(Characters, PutGetAndList) {
  const Value character = renamed_character("worn-cassette", "my-tape");
  // The first write passes the character as a JSON string; a later one passes the same character
  // as an object and must leave identical bytes.
  auto written = put_character(ctx(), Value{{"character", json::dump(character)}});
  ASSERT_TRUE(written) << written.error().message;
  const fs::path path = lib->characters() / "my-tape.json";
  // This is worn-cassette's own name, since the renaming touched the id alone. The message must
  // show the id and the name in their separate places.
  const std::string name(json::find_str(character, "name").value_or("?"));
  EXPECT_EQ(written->text,
            "Wrote the attitude character 'my-tape' to " + path.string() + ". In the app it is the word '" + name +
                "' under Attitude on a track's sound page, which only the desktop app launched with the hidden pro "
                "flag (VORN_PRO=1) shows; in a normal launch characters appear nowhere, and the Sound panel lists "
                "instruments only. To give the person something to pick, build it into an instrument: "
                "apply_character with save_as writes a new library instrument, which the Sound panel lists in its "
                "Builder folder.");
  EXPECT_EQ(json::dump(written->structured["warnings"]), "[]");
  // Given as an object or as text, the same pretty text lands.
  const std::string as_text = library::test::slurp(path);
  // The file already exists and no overwrite member is given, yet the call succeeds: for this
  // tool, leaving it out means replacing. save_as has the opposite default, as the apply test
  // shows.
  ASSERT_TRUE(put_character(ctx(), Value{{"character", character}}));
  EXPECT_EQ(library::test::slurp(path), as_text);
  EXPECT_EQ(as_text, json::dump_pretty(character) + "\n");

  // The clash is reported at $.id inside the character, not at the overwrite argument. The chain
  // tool places the same clash at $.overwrite.
  expect_error(refused(put_character, Value{{"character", character}, {"overwrite", false}}), "character", "$.id",
               "the library already has a character 'my-tape'");
  // A shipped id stays refused even with overwrite set, so that flag covers library files only.
  auto shipped = put_character(ctx(), Value{{"character", *vorn_instrument::chain::character("big-hall")}, {"overwrite", true}});
  ASSERT_FALSE(shipped);
  EXPECT_EQ(shipped.error().in.value_or(""), "character");

  // Plants a library file under a shipped id, bypassing the tool that would refuse it.
  // get_character must still answer with the shipped one, so a file on disk cannot take over a
  // shipped id.
  library::test::put(lib->characters() / "worn-cassette.json", json::dump(character));
  const Output got = ok(get_character, R"({"id": "worn-cassette"})");
  EXPECT_EQ(got.structured["origin"], "shipped");
  const Output mine = ok(get_character, R"({"id": "my-tape"})");
  EXPECT_EQ(mine.structured["origin"], "library");
  EXPECT_TRUE(mine.text.starts_with(name + " (attitude, library): ")) << mine.text;

  const Output environments = ok(list_characters, R"({"field": "environment"})");
  // This loop would also pass on an empty list; it only shows that no record of another field gets
  // through the filter.
  for (const Value& record : environments.structured["characters"]) EXPECT_EQ(record["field"], "environment");
  EXPECT_TRUE(environments.text.ends_with("): none.")) << environments.text;
}

// The steps build on one another: previews run first on untouched files, then the environment is
// applied, then the attitude, which deletes attitude.json. That file is put back before save_as,
// so its absence from the new folder means something.
TEST_F(Characters, ApplyPreviewInPlaceAndSaveAs) {
  keys_with_attitude();
  // The snapshot is compared again after the preview, which proves that write false leaves the
  // files as they were.
  const auto before = everything();
  const Value preview = apply(R"({"instrument": "keys", "character": "worn-cassette", "write": false})");
  EXPECT_EQ(preview["written"], false);
  EXPECT_TRUE(json::is_object(preview["definition"]));
  EXPECT_TRUE(preview["text"].get<std::string>().starts_with("Previewed the attitude 'worn-cassette' (shipped) as keys's attitude"))
      << preview["text"];
  EXPECT_EQ(everything(), before);
  // A built-in can be previewed without save_as because nothing is written. The same request
  // without write false is refused at the end of this test.
  EXPECT_EQ(apply(R"({"instrument": "glass", "character": "big-hall", "write": false})")["written"], false);

  // An environment in place keeps the folder's attitude.json.
  const Value environment = apply(R"({"instrument": "keys", "character": "big-hall"})");
  EXPECT_TRUE(environment["text"].get<std::string>().starts_with("Applied the environment 'big-hall' (shipped) as keys's environment"));
  EXPECT_TRUE(fs::exists(instrument("keys") / "attitude.json"));

  // An attitude in place removes it and changes only that member, in its place.
  const Value stored = parse(library::test::slurp(instrument("keys") / "definition.json"));
  // With mode append the text says the attitude went "after" the instrument's own, where the
  // preview without a mode said "as".
  const Value attitude = apply(R"({"instrument": "keys", "character": "dusty-vinyl", "mode": "append"})");
  EXPECT_EQ(attitude["written"], true);
  EXPECT_TRUE(attitude["text"].get<std::string>().starts_with("Applied the attitude 'dusty-vinyl' (shipped) after keys's attitude"));
  EXPECT_FALSE(fs::exists(instrument("keys") / "attitude.json"));
  const Value now = parse(library::test::slurp(instrument("keys") / "definition.json"));
  std::vector<std::string> before_keys, now_keys;
  for (const auto& m : stored.items()) before_keys.push_back(m.key());
  for (const auto& m : now.items()) now_keys.push_back(m.key());
  // Key order counts. If the stored definition has no attitude member, the new one must come last:
  // keys a, b become a, b, attitude. If it has one, the list of keys must be unchanged.
  if (!json::find(stored, "attitude")) before_keys.push_back("attitude");
  EXPECT_EQ(now_keys, before_keys);
  for (const auto& m : stored.items()) {
    if (m.key() != "attitude") {
      EXPECT_TRUE(json::same(m.value(), now[m.key()])) << m.key();
    }
  }

  // save_as copies every file but the three JSON ones, once.
  library::test::put(instrument("keys") / "attitude.json",
                     json::dump_pretty(renamed_character("worn-cassette", "my-tape")) + "\n");
  // The source folder now holds definition.json, attitude.json and notes.txt again, and only
  // notes.txt may show up in "copied".
  const Value saved = apply(R"({"instrument": "keys", "character": "big-hall", "save_as": "hall-keys", "name": "Hall keys"})");
  EXPECT_EQ(json::dump(saved["copied"]), R"(["notes.txt"])");
  EXPECT_EQ(saved["instrument"], "hall-keys");
  EXPECT_TRUE(saved["text"].get<std::string>().ends_with("; saved as 'hall-keys'.")) << saved["text"];
  EXPECT_FALSE(fs::exists(instrument("hall-keys") / "attitude.json"));
  const Value made = parse(library::test::slurp(instrument("hall-keys") / "definition.json"));
  EXPECT_EQ(made["origin"], "builder");
  EXPECT_EQ(made["name"], "Hall keys");
  // The info object comes from looking at the new instrument after the write. When that look fails
  // it is null, which a later test covers.
  EXPECT_TRUE(json::is_object(saved["info"]));

  // Without an overwrite member, save_as refuses an id that exists; the call after it passes
  // overwrite true and replaces the instrument.
  auto again = apply_character_tool(ctx(), parse(R"({"instrument": "keys", "character": "big-hall", "save_as": "hall-keys"})"));
  ASSERT_FALSE(again);
  expect_error(again.error(), "arguments", "$.save_as", "the library already has 'hall-keys' (overwrite replaces it)");
  EXPECT_EQ(apply(R"({"instrument": "keys", "character": "big-hall", "save_as": "hall-keys", "overwrite": true})")["written"], true);

  // The built-in source contributes no extra files, so the list of copied files is empty rather
  // than absent.
  const Value from_builtin = apply(R"({"instrument": "glass", "character": "big-hall", "save_as": "glass-hall"})");
  EXPECT_EQ(json::dump(from_builtin["copied"]), "[]");
  expect_error(refused(apply_character_tool, parse(R"({"instrument": "glass", "character": "big-hall"})")), "arguments",
               "$.save_as", "'glass' is a read-only built-in; give save_as, a new library id");
  // Here the character must be an id. JSON text is refused, although put_character accepts it for
  // its own character argument.
  expect_error(refused(apply_character_tool, parse(R"({"instrument": "glass", "character": "{\"format\": 1}"})")),
               "arguments", "$.character", "'{\"format\": 1}' is not a character id");
}

// Everything is written when the look back fails: the answer says so rather
// than refuse, so a retry does not meet its own new instrument.
TEST_F(Characters, ApplyAnswersAfterTheWriteWhenTheLookBackFails) {
  // A static needs no capture in the lambda. It is set to zero on its own line because a static's
  // initial value is applied once, and the test may be repeated in one process.
  static int folder_checks;
  folder_checks = 0;
  library::Seam s = library::standard();
  // The standard check is kept before the member is replaced, so the lambda can hold it by value
  // without referring back to the seam it now sits in.
  const auto check = s.check_folder;
  s.check_folder = [check](const fs::path& folder) -> library::Checked {
    // Built-ins are never checked on disk: the first folder check is the look back.
    if (++folder_checks >= 1) return library::Rejection{{library::Issue{"definition.json", "went away", std::nullopt}}};
    return check(folder);
  };
  // A named object, so the replacement lives until the end of the test and covers the tool call
  // below.
  library::Override swapped(s);
  auto got = apply_character_tool(ctx(), parse(R"({"instrument": "glass", "character": "big-hall", "save_as": "glass-hall"})"));
  ASSERT_TRUE(got) << got.error().message;
  // The issue's message is passed on as a note after the normal success text, and info is null
  // because there was nothing to read back.
  EXPECT_TRUE(got->text.ends_with("; saved as 'glass-hall'. Note: went away.")) << got->text;
  EXPECT_TRUE(json::is_null(got->structured["info"]));
  // The definition on disk is what makes success the right answer: a refusal would lead to a retry
  // that finds 'glass-hall' already taken.
  EXPECT_TRUE(fs::exists(instrument("glass-hall") / "definition.json"));
}

// Two processes making one new id without leave to overwrite: one wins.
TEST_F(Characters, TwoServersCreatingOneIdOneWins) {
  const Value chain = vorn_instrument::rack::shipped_chains().front().json();
  Value mine = chain;
  mine["id"] = "twin";
  Value character = renamed_character("worn-cassette", "twin");
  // Each entry names one kind of write and a function telling whether it succeeded. The children
  // turn that result into their exit code.
  struct Race {
    std::string what;
    std::function<bool()> write;
  };
  // The chain and character writes must say overwrite false, while save_as refuses an existing id
  // without being told.
  const Race races[] = {
      {"chain", [&] { return chains::put_chain(ctx(), Value{{"chain", mine}, {"overwrite", false}}).has_value(); }},
      {"character",
       [&] { return put_character(ctx(), Value{{"character", character}, {"overwrite", false}}).has_value(); }},
      {"save_as", [&] {
         return apply_character_tool(ctx(), parse(R"({"instrument": "glass", "character": "big-hall", "save_as": "twin"})"))
             .has_value();
       }},
  };
  for (const Race& race : races) {
    fs::remove_all(lib->root() / "chains");
    fs::remove_all(lib->characters());
    // Run once without a rival first, so that a loss in the rounds below comes from the race and
    // not from a request that could never succeed.
    EXPECT_TRUE(race.write()) << race.what << " alone";
    // Timing decides whether the two writes really overlap, so the race is run three times. The
    // folders are emptied before each round, since a twin left from the last one would make both
    // lose.
    for (int round = 0; round < 3; ++round) {
      fs::remove_all(lib->root() / "chains");
      fs::remove_all(lib->characters());
      fs::remove_all(instrument("twin"));
      // The pipe is a starting gate. Nothing is ever written to it; the children block in read
      // until no write end is left open, and then both see end of file.
      int go[2];
      ASSERT_EQ(::pipe(go), 0);
      pid_t children[2];
      for (pid_t& child : children) {
        child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit, which skips destructors and exit handlers, so it does
        // not run the fixture's cleanup on the folder that the parent and the other child still
        // use.
        if (child == 0) {
          // The child must close its own copy of the write end before reading, or that copy would
          // keep the pipe open and its read would never return.
          char c;
          ::close(go[1]);
          if (::read(go[0], &c, 1) < 0) ::_exit(3);  // the end of the pipe starts both
          ::_exit(race.write() ? 0 : 1);
        }
      }
      ::close(go[0]);
      ::close(go[1]);  // both start at once
      int won = 0, lost = 0;
      for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child killed by a signal has no exit code, so it fails the test instead of being
        // counted as a loser.
        ASSERT_TRUE(WIFEXITED(status));
        (WEXITSTATUS(status) == 0 ? won : lost)++;
      }
      // Two winners would mean that one silently replaced the other's file, and none that both
      // gave way.
      EXPECT_EQ(won, 1) << race.what;
      EXPECT_EQ(lost, 1) << race.what;
    }
  }
}

// Another writer's file arriving between the look and the rename is kept.
TEST_F(Characters, ANameTakenAtTheLastMomentIsRefusedAndKept) {
  static std::string theirs;
  theirs = "{\"theirs\": true}\n";
  // The hook plays the other writer: it runs just before the move, after the tool has looked and
  // found the name free. It writes only where nothing exists, and the three targets below are all
  // new.
  vorn_base::set_before_move([](const fs::path& target) {
    if (!fs::exists(target)) library::test::put(target, theirs);
  });
  Value chain = vorn_instrument::rack::shipped_chains().front().json();
  chain["id"] = "late";
  auto put = chains::put_chain(ctx(), Value{{"chain", chain}, {"overwrite", false}});
  auto character =
      put_character(ctx(), Value{{"character", renamed_character("worn-cassette", "late")}, {"overwrite", false}});
  auto saved = apply_character_tool(ctx(), parse(R"({"instrument": "glass", "character": "big-hall", "save_as": "late"})"));
  // The hook is removed before the first ASSERT, because a failing ASSERT returns from the test
  // and would leave the hook in place for later ones.
  vorn_base::set_before_move(nullptr);
  ASSERT_FALSE(put);
  // Losing at the last moment gives the same message and place as finding the name taken at the
  // start, so a caller has one case to handle. The file contents then show that the other writer's
  // bytes survived.
  expect_error(put.error(), "arguments", "$.overwrite", "the library already has 'late'");
  EXPECT_EQ(library::test::slurp(lib->root() / "chains/late.json"), theirs);
  ASSERT_FALSE(character);
  expect_error(character.error(), "character", "$.id", "the library already has a character 'late'");
  EXPECT_EQ(library::test::slurp(lib->characters() / "late.json"), theirs);
  ASSERT_FALSE(saved);
  expect_error(saved.error(), "arguments", "$.save_as", "the library already has 'late' (overwrite replaces it)");
  EXPECT_EQ(library::test::slurp(instrument("late") / "definition.json"), theirs);
}

struct Chains : ToolTest {};

TEST_F(Chains, ListReadAndWrite) {
  const Output empty = ok(chains::list_chains, "{}");
  // In an empty library the structured list still holds the shipped chains, while the text ends
  // with "none".
  EXPECT_EQ(empty.structured["chains"].size(), vorn_instrument::rack::shipped_chains().size());
  EXPECT_TRUE(empty.text.ends_with("): none.")) << empty.text;
  EXPECT_EQ(json::dump(empty.structured["problems"]), "[]");

  Value chain = vorn_instrument::rack::shipped_chains().front().json();
  chain["id"] = "my-chain";
  chain["name"] = "My chain";
  // The chain is dumped inside an object that is dumped again, so it arrives as a string holding
  // JSON. Further down the same chain is given as an object.
  const Output put = ok(chains::put_chain, json::dump(Value{{"chain", json::dump(chain)}}));
  const fs::path path = lib->root() / "chains/my-chain.json";
  EXPECT_EQ(put.text, "Wrote the chain 'My chain' to " + path.string() + ".");
  EXPECT_EQ(put.structured["id"], "my-chain");
  auto document = vorn_instrument::rack::compile_chain_document(chain);
  ASSERT_TRUE(document);
  // What lands on disk is the compiled document written out again, not the caller's text, so the
  // expected bytes are made by the same compile step.
  EXPECT_EQ(library::test::slurp(path), json::dump_pretty(document->json()) + "\n");
  expect_error(refused(chains::put_chain, Value{{"chain", chain}, {"overwrite", false}}), "arguments", "$.overwrite",
               "the library already has 'my-chain'");
  // Without an overwrite member an existing library chain is replaced, as put_character does.
  ok(chains::put_chain, json::dump(Value{{"chain", chain}}));
  const Value shipped_id = vorn_instrument::rack::shipped_chains().front().json();
  expect_error(refused(chains::put_chain, Value{{"chain", shipped_id}}), "arguments", "$.chain",
               "'" + vorn_instrument::rack::shipped_chains().front().id + "' is a shipped chain's id");

  const Output got = ok(chains::get_chain, R"({"id": "my-chain"})");
  EXPECT_EQ(got.structured["origin"], "library");
  EXPECT_EQ(got.text, "My chain (" + std::to_string(document->units.size()) + " units).");
  expect_error(refused(chains::get_chain, Value{{"id", "nope"}}), "arguments", "$.id",
               "there is no chain 'nope' (list_chains lists them)");
}

TEST_F(Chains, UnusableFilesAreProblemsWithoutHanging) {
  // The prefixes a to d fix the order, since the problems are checked by position below.
  const fs::path folder = lib->root() / "chains";
  library::test::put(folder / "a-broken.json", "{ nope");
  library::test::put(outside / "real.json", "{}");
  fs::create_symlink(outside / "real.json", folder / "b-link.json");
  library::test::put(folder / "c-big.json", std::string(5 * 1048576, ' '));
  // Opening a named pipe for reading normally blocks until a writer appears, and none ever does
  // here. The listing has to recognise it without such an open, or this test would hang.
  ASSERT_EQ(::mkfifo((folder / "d-fifo.json").c_str(), 0600), 0);
  const Output listed = ok(chains::list_chains, "{}");
  const Value& problems = listed.structured["problems"];
  // An ASSERT, because the lines below index four entries.
  ASSERT_EQ(problems.size(), 4u) << json::dump(problems);
  EXPECT_EQ(problems[0]["file"], (folder / "a-broken.json").string());
  EXPECT_NE(problems[1]["problem"].get<std::string>().find("symbolic link"), std::string::npos);
  EXPECT_NE(problems[2]["problem"].get<std::string>().find("bytes; documents are read up to"), std::string::npos);
  EXPECT_EQ(problems[3]["file"], (folder / "d-fifo.json").string());
  EXPECT_TRUE(listed.text.ends_with("): none.")) << listed.text;
}

}  // namespace
}  // namespace vorn_mcp::tools::test
