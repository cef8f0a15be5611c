/*
 * Checks how a library turns an id into a built-in, a suite or a folder, and what it refuses to
 * read, create or list. The tests lay out real files and links under a temporary folder, call the
 * library and compare whole messages or JSON text, so wording and member order are part of what is
 * held. Tests on LibraryTest use small made-up definitions, where a "refuse" list in the
 * definition dictates the issues that come back. Those on RealLibraryTest put definitions through
 * the real instrument layer and the shipped instruments.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "instrument/src/builtins/shipped.h"
#include "mcp/src/library/status.h"
#include "mcp/tests/library/fixture.h"

namespace vorn_mcp::library::test {
namespace {

// An existing root is resolved through links, and the trailing slash goes with them. A root that
// does not exist yet has nothing to resolve and keeps its spelling.
TEST_F(LibraryTest, RootIsCanonicalOrAsGiven) {
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  EXPECT_EQ(Library::make(dir / "link/").root(), fs::path(dir / "real"));
  EXPECT_EQ(Library::make(dir / "not-yet").root(), dir / "not-yet");
  EXPECT_EQ(Library::make(dir / "not-yet").instruments(), dir / "not-yet/instruments");
  EXPECT_FALSE(fs::exists(dir / "not-yet"));  // making a library creates nothing
}

// std::get throws when the variant holds another kind, so each text or path check also proves
// which kind was found.
TEST_F(LibraryTest, ResolveOrder) {
  make_instrument("piano");  // a folder never hides the built-in
  make_instrument("mine");
  auto piano = lib->resolve("piano", "instrument");
  ASSERT_TRUE(piano);
  EXPECT_EQ(std::get<Builtin>(*piano).text, R"({"id": "piano", "name": "Piano"})");
  // A suite id resolves with no folder of that name in the library.
  auto stock = lib->resolve("vorn-piano", "instrument");
  ASSERT_TRUE(stock);
  EXPECT_TRUE(std::holds_alternative<Suite>(*stock));
  auto mine = lib->resolve("mine", "instrument");
  ASSERT_TRUE(mine) << mine.error().message;
  EXPECT_EQ(std::get<Folder>(*mine).path, instrument("mine"));
  EXPECT_EQ(std::get<Folder>(*mine).definition, definition("mine"));
}

// An id is first judged by its spelling, then looked up, and each failure has its own sentence.
// The lookup messages name the path that was tried.
TEST_F(LibraryTest, ResolveRefusals) {
  // A file standing where the instrument folder should be counts as no instrument, with the same
  // message as a name that is absent.
  put(instrument("plain-file"), "not a folder");
  struct Case {
    std::string id;
    std::string message;
  } cases[] = {
      {"Piano", "'Piano' is not an instrument id (1-64 characters of a-z, 0-9, _ and -, starting with a letter)"},
      {"", "'' is not an instrument id (1-64 characters of a-z, 0-9, _ and -, starting with a letter)"},
      {"nothing", "no instrument 'nothing': not a built-in and not in the library (" +
                      instrument("nothing").string() + ")"},
      {"plain-file", "no instrument 'plain-file': not a built-in and not in the library (" +
                         instrument("plain-file").string() + ")"},
  };
  for (const auto& c : cases) {
    auto resolved = lib->resolve(c.id, "instrument");
    ASSERT_FALSE(resolved) << c.id;
    EXPECT_EQ(json::dump(resolved.error().to_json()),
              json::dump(json::Value{{"error", {{"message", c.message}, {"path", "$.instrument"}, {"in", "arguments"}}}}))
        << c.id;
  }
  // A folder that cannot be looked at says why rather than that it is absent.
  fs::create_symlink(instrument("loop"), instrument("loop"));
  // The link points at itself, so following it fails with ELOOP and the system's text is passed
  // on.
  auto looped = lib->resolve("loop", "instrument");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().message, instrument("loop").string() + ": " + std::strerror(ELOOP));
  // Root passes permission checks, so the refusal can only be provoked as another user.
  if (::geteuid() != 0) {
    fs::permissions(lib->instruments(), fs::perms::none);
    auto shut = lib->resolve("mine", "instrument");
    // Access comes back before any assertion: a failing ASSERT returns at once and would leave a
    // folder that cannot be entered or cleaned up.
    fs::permissions(lib->instruments(), fs::perms::owner_all);
    ASSERT_FALSE(shut);
    // No folder "mine" was made in this test, yet the answer is the denied access, because absence
    // could not be established.
    EXPECT_EQ(shut.error().message, instrument("mine").string() + ": " + std::strerror(EACCES));
  }

  // Checking an id for a new instrument also refuses names already taken, by suites such as
  // "vorn-bells" as well as by built-ins. "a-b_9" passes with every kind of character the rule
  // allows.
  auto taken = lib->check_instrument_id("lofi", "id");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "'lofi' is a built-in instrument; library instruments take another id");
  EXPECT_FALSE(lib->check_instrument_id("vorn-bells", "id"));
  EXPECT_TRUE(lib->check_instrument_id("a-b_9", "id"));
}

// The first issue supplies the error's own message and file, and details repeats all three in
// their order. Its null path is left out at the top but written as null in the list, where every
// issue has the same members.
TEST_F(LibraryTest, RefusedFolderCarriesAllIssues) {
  put(instrument("bad") / "definition.json",
      R"({"refuse": [["samples/a.wav", "is missing", null], ["definition.json", "too loud", "$.gain"],
                     ["attitude.json", "is broken", "$"]]})");
  auto resolved = lib->resolve("bad", "id");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(json::dump(resolved.error().to_json()),
            R"({"error":{"message":"is missing","in":"samples/a.wav","details":{"app_refuses":true,"issues":[)"
            R"({"in":"samples/a.wav","path":null,"message":"is missing"},)"
            R"({"in":"definition.json","path":"$.gain","message":"too loud"},)"
            R"({"in":"attitude.json","path":"$","message":"is broken"}]}}})");
}

TEST_F(LibraryTest, ReadTextLimitsLinksAndAbsence) {
  // 4194304 is 4 * 1024 * 1024. The limit itself is still read; one byte more is refused with both
  // sizes in the message.
  const std::string limit(4194304, 'a');
  put(dir / "exact.json", limit);
  put(dir / "over.json", limit + "a");
  auto exact = lib->read_text(dir / "exact.json");
  // Two layers are tested: the outer one says the read did not fail, the inner one that there was
  // a file.
  ASSERT_TRUE(exact && *exact);
  EXPECT_EQ((*exact)->size(), 4194304u);
  auto over = lib->read_text(dir / "over.json");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message,
            (dir / "over.json").string() + " is 4194305 bytes; documents are read up to 4194304 bytes");

  put(dir / "readable.json", "{}");
  // The target is a small readable document, so the link alone is the ground for refusal.
  fs::create_symlink(dir / "readable.json", dir / "link.json");
  auto linked = lib->read_text(dir / "link.json");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message,
            (dir / "link.json").string() + " is a symbolic link; the server does not read or write through links");
  // A missing file is a success with an empty inner value, which lets callers treat an optional
  // document as absent without sorting through errors.
  auto missing = lib->read_text(dir / "missing.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // A lone 0xE9 opens a multi-byte UTF-8 sequence that never continues, so the text is not valid
  // UTF-8 and is refused.
  put(dir / "latin1.txt", "caf\xe9");
  EXPECT_FALSE(lib->read_text(dir / "latin1.txt"));
  fs::create_directories(dir / "folder.json");
  auto folder = lib->read_text(dir / "folder.json");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().message.starts_with((dir / "folder.json").string() + ": ")) << folder.error().message;
}

// Links are allowed at the level of a whole instrument folder or right under the root, and refused
// deeper down. The same tree serves the allowed case first and then the refusals.
TEST_F(LibraryTest, EnsureDirLinkRules) {
  const fs::path root = lib->root();
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere / "inst");
  fs::create_directories(elsewhere / "deep");
  put(elsewhere / "file", "x");

  // "instruments" itself a link to a folder; instruments/a a link to a folder.
  fs::create_directories(root);
  fs::create_symlink(elsewhere / "inst", root / "instruments");
  fs::create_symlink(elsewhere / "deep", elsewhere / "inst/a");
  // Two links are crossed: instruments leads to elsewhere/inst and its "a" to elsewhere/deep, so
  // "b" is created in elsewhere/deep. The returned path keeps the spelling that was asked for.
  auto made = lib->ensure_dir(root, root / "instruments/a/b");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(fs::is_directory(elsewhere / "deep/b"));
  EXPECT_EQ(*made, root / "instruments/a/b");

  // Seen from the root this link is instruments/a/b/c, which lies inside the instrument "a" and is
  // therefore refused, though it leads to a folder that exists.
  fs::create_symlink(elsewhere / "deep", elsewhere / "deep/b/c");
  fs::create_symlink(elsewhere / "deep", root / "chars");
  fs::create_directories(root / "characters");
  // One level below the root a link is accepted under instruments but not under characters.
  fs::create_symlink(elsewhere / "deep", root / "characters/x");
  fs::create_symlink(elsewhere / "file", root / "to-file");
  put(root / "plain", "x");
  const std::string inside = " is a symbolic link; inside an instrument folder the server does not write through "
                             "links (link the whole instrument folder instead)";
  // The "instruments/../x" case would end up inside the root once shortened, but any ".." is
  // refused as it stands. The last case is a sibling whose name begins with the root's name, so
  // containment has to be judged by whole path components, not by leading characters.
  struct Case {
    fs::path dir;
    std::string message;
  } cases[] = {
      {root / "instruments/a/b/c/d", (root / "instruments/a/b/c").string() + inside},
      {root / "characters/x/y", (root / "characters/x").string() + inside},
      {root / "to-file/y", (root / "to-file").string() + " is a link to something that is not a folder"},
      {root / "plain/y", (root / "plain").string() + " is a file, not a folder"},
      {root / "instruments/../x", (root / "instruments/../x").string() + " is not a plain path inside the library"},
      {dir.parent_path() / "outside", (dir.parent_path() / "outside").string() + " is outside the library " + root.string()},
      {root.parent_path() / (root.filename().string() + "x/y"),
       (root.parent_path() / (root.filename().string() + "x/y")).string() + " is outside the library " + root.string()},
  };
  for (const auto& c : cases) {
    auto result = lib->ensure_dir(root, c.dir);
    ASSERT_FALSE(result) << c.dir;
    EXPECT_EQ(result.error().message, c.message);
    // The error names no argument, since the folder is not something the caller passed under a
    // JSON path.
    EXPECT_FALSE(result.error().path);
  }
  EXPECT_TRUE(lib->ensure_dir(root, root / "chars/sub"));  // a link right under the root is allowed
}

// Covers what counts as an entry: folders and links to folders do, even broken ones; plain files,
// dot names and dangling links are passed over without a record.
TEST_F(LibraryTest, ListingRecords) {
  make_instrument("alpha", {{"samples/a.wav", "12345"}, {"capture.json", "{}"}, {"environment.json", "{}"}});
  put(instrument("bad") / "definition.json", R"({"refuse": [["definition.json", "nope", "$.voice"]]})");
  put(instrument("stray-file"), "a file, not a folder");
  put(instrument(".hidden") / "definition.json", definition("hidden"));
  // An empty folder with a built-in's name is still listed, so that its owner sees the clash; the
  // name is reported, not the absent definition.
  fs::create_directories(instrument("piano"));
  fs::create_directories(dir / "linked-away");
  put(dir / "linked-away/definition.json", definition("linked", R"("origin": "builder")"));
  fs::create_symlink(dir / "linked-away", instrument("linked"));
  fs::create_symlink(dir / "nowhere", instrument("dangling"));

  const auto records = lib->list_instruments();
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "bad", "linked", "piano"}));

  const json::Value& alpha = records[0];
  std::vector<std::string> keys;
  // The order of members is part of the contract, so keys are compared as a sequence.
  for (const auto& [key, value] : alpha.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "builtin", "family", "description", "words", "fields",
                                            "own_environment", "macros", "variations", "cost", "status", "linked",
                                            "folder", "files", "bytes", "captured", "folder_characters", "app",
                                            "live"}));
  EXPECT_EQ(alpha["status"], "valid");
  EXPECT_EQ(alpha["linked"], false);
  EXPECT_EQ(alpha["files"], 4);
  // The sum is the definition plus 5 bytes of a.wav and 2 each for the two "{}" files, which also
  // shows that subfolders are counted.
  EXPECT_EQ(alpha["bytes"], definition("alpha").size() + 5 + 2 + 2);
  EXPECT_EQ(alpha["captured"], true);
  EXPECT_EQ(alpha["folder_characters"], json::Value::array({"environment.json"}));
  EXPECT_EQ(alpha["app"]["where"], "the Sound panel's Custom folder, desktop app");
  EXPECT_EQ(alpha["live"]["known"], false);

  // An invalid entry has just these five members, and its problem is the same error object that
  // resolve gives for that id.
  EXPECT_EQ(json::dump(records[1]), json::dump(json::Value{
                                        {"id", "bad"},
                                        {"builtin", false},
                                        {"status", "invalid"},
                                        {"folder", instrument("bad").string()},
                                        {"problem", lib->resolve("bad", "id").error().to_json()["error"]}}));
  // Linking does not make an entry invalid; the record only notes it. The "builder" origin in the
  // definition decides which folder of the panel is named.
  EXPECT_EQ(records[2]["linked"], true);
  EXPECT_EQ(records[2]["app"]["where"], "the Sound panel's Builder folder, desktop app");
  EXPECT_EQ(records[3]["status"], "invalid");
  EXPECT_EQ(records[3]["problem"]["message"], "'piano' is a built-in instrument; library instruments take another id");
}

// Folders are made from i299 down to i000, against name order, so a listing that cut off before
// sorting could not be relied on to keep i000 to i255.
TEST_F(LibraryTest, ListingStopsAt256ByName) {
  for (int i = 0; i < 300; ++i) {
    char id[16];
    // Padding to three digits makes name order equal number order; without it "i10" would sort
    // before "i2".
    std::snprintf(id, sizeof id, "i%03d", 299 - i);
    make_instrument(id);
  }
  const auto records = lib->list_instruments();
  ASSERT_EQ(records.size(), 256u);
  EXPECT_EQ(records.front()["id"], "i000");
  EXPECT_EQ(records.back()["id"], "i255");
}


TEST_F(RealLibraryTest, CheckedThroughTheInstrumentLayer) {
  put(instrument("keys") / "definition.json", real_definition("keys"));
  auto resolved = lib->resolve("keys", "instrument");
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(std::get<Folder>(*resolved).definition, real_definition("keys"));

  // The definition is sound in itself but carries another id than its folder, which is enough for
  // a refusal.
  put(instrument("other") / "definition.json", real_definition("someone-else"));
  auto mismatched = lib->resolve("other", "instrument");
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().details.value()["app_refuses"], true);

  auto candidate = lib->check_candidate(instrument("keys"), Candidate{"keys", real_definition("keys"), {}, {}}, {});
  ASSERT_TRUE(candidate) << candidate.error().message;
  // The folder on disk still holds a good definition, so this refusal shows that the candidate's
  // text is judged and not the file.
  auto broken = lib->check_candidate(instrument("keys"), Candidate{"keys", "{", {}, {}}, {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().in, "definition.json");

  const auto listed = lib->list_instruments();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["status"], "valid");
  EXPECT_EQ(listed[0]["name"], "Test sine");
  EXPECT_EQ(listed[0]["family"], "modal");
  EXPECT_EQ(listed[1]["status"], "invalid");

  // A broken character file fails the call and is named in the error, while after its removal the
  // call succeeds with both halves empty.
  put(instrument("keys") / "attitude.json", "{not json");
  auto characters = lib->folder_characters(instrument("keys"));
  ASSERT_FALSE(characters);
  EXPECT_EQ(characters.error().in, "attitude.json");
  fs::remove(instrument("keys") / "attitude.json");
  auto none = lib->folder_characters(instrument("keys"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->first || none->second);
}


// The folder's definition is valid here, so it loses to the shipped instrument by precedence and
// not because it was refused.
TEST_F(RealLibraryTest, ShippedInstrumentsWinOverFolders) {
  put(instrument("piano") / "definition.json", real_definition("piano"));
  auto piano = lib->resolve("piano", "instrument");
  ASSERT_TRUE(piano) << piano.error().message;
  EXPECT_EQ(std::get<Builtin>(*piano).text, *vorn_instrument::bundled("piano"));
  auto stock = lib->resolve("vorn-piano", "instrument");
  ASSERT_TRUE(stock);
  EXPECT_EQ(std::get<Suite>(*stock).text, *vorn_instrument::suite::suite("vorn-piano"));

  // "piano" is not shown under its own name and points to the suite that opens in its place. Its
  // pad is an empty object rather than null, while "lofi" opens with a pad value of its own.
  const json::Value listing = app_listing("piano");
  EXPECT_EQ(listing["shown"], false);
  EXPECT_EQ(listing["opens_as"]["id"], "vorn-piano");
  EXPECT_TRUE(listing["opens_as"]["name"].is_string());
  EXPECT_EQ(listing["opens_as"]["pad"], json::Value::object());
  EXPECT_EQ(app_listing("lofi")["opens_as"]["pad"]["k3"], 0.1);
  EXPECT_EQ(app_listing("vorn-piano")["position"], 1);
  EXPECT_EQ(app_listing("vorn-star-saw")["position"], 11);
  // A library id has no shipped entry, and the answer is null instead of a record with shown
  // false.
  EXPECT_EQ(app_listing("keys"), nullptr);
}

}  // namespace
}  // namespace vorn_mcp::library::test
