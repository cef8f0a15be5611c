/*
 * Checks how an import plan maps a song's files onto a library: what is new, what is reused, what
 * gets a numbered name and what is refused. MemoryStore stands in for the library, so a test can
 * place namesakes directly in its file map and count writes. plan_import returns items, writes,
 * installs and a rewritten song, and the tests compare these with each other, because a renamed
 * file needs its references in the song renamed too.
 */
#include "vorn-file/src/import/plan.h"

#include "vorn-file/src/import/apply.h"
#include "vorn-file/src/import/naming.h"
#include "vorn-file/src/store/memory.h"
#include "vorn-file/tests/import/song_fixture.h"

namespace {

using namespace vorn_file_test;
using namespace vorn_file::import::plan;
using vorn_file::manifest::Role;
using vorn_file::store::memory::MemoryStore;
namespace json = vorn_base::json;

// An instrument is installed as a whole folder and is listed by its id, while other installs are
// single places listed by their key. The order is kept, since the tests check it.
std::vector<std::string> keys_of(const Plan& plan) {
  std::vector<std::string> out;
  for (const Install& i : plan.installs)
    out.push_back(std::holds_alternative<InstallInstrument>(i) ? "instruments/" + std::get<InstallInstrument>(i).id
                                                               : std::get<vorn_file::store::Place>(i).key());
  return out;
}

TEST(PlanImport, IntoAnEmptyStoreEverythingIsFreshInGroupOrderAndNothingIsWritten) {
  auto song = song_file();
  MemoryStore store;
  const auto plan = plan_import(*song->file, store);
  ASSERT_TRUE(plan) << plan.error().text();
  const std::string take = take_name(SongParts{}.take);
  const std::string sample = vorn_file::hash::sha256(SongParts{}.sample);
  // The order is part of the expectation: samples, takes, characters, then instruments. Other
  // tests rely on it when they take items.back() as the instrument.
  EXPECT_EQ(keys_of(*plan), (std::vector<std::string>{"audio/samples/" + sample + ".wav", "audio/" + take + ".json",
                                                      "audio/" + take + ".wav", "characters/warm.json",
                                                      "instruments/keys"}));
  for (const Planned& p : plan->items) EXPECT_TRUE(p.fresh) << p.from;
  EXPECT_EQ(plan->writes.size(), 5u);
  // dump returns JSON text, so the expected id carries its quotes. The planned song must refer to
  // the take by the name it is installed under.
  EXPECT_EQ(json::dump(plan->song["layers"][0]["audio"]["id"]), "\"" + take + "\"");
  EXPECT_FALSE(plan->existing);
  // Planning only reads: the store's write counter and its file map must be unchanged afterwards.
  EXPECT_EQ(store.writes, 0u);
  EXPECT_TRUE(store.files.empty());
}

TEST(PlanImport, AReimportReusesEverythingAndFindsTheSong) {
  auto song = song_file();
  MemoryStore store;
  auto first = plan_import(*song->file, store);
  ASSERT_TRUE(first);
  auto applied = vorn_file::import::apply::apply_import(*song->file, std::move(*first), store);
  ASSERT_TRUE(applied) << applied.error().text();
  // The test stores the applied song itself, so that the next plan has a song to recognise as
  // already present.
  store.songs["my-song"] = applied->song;
  const std::size_t writes = store.writes;

  const auto again = plan_import(*song->file, store);
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_EQ(again->items.size(), 5u);
  // Reused files still appear among the items, marked as not fresh; only the lists of writes and
  // installs become empty.
  for (const Planned& p : again->items) EXPECT_FALSE(p.fresh) << p.from;
  EXPECT_TRUE(again->writes.empty());
  EXPECT_TRUE(again->installs.empty());
  EXPECT_EQ(again->existing, "my-song");
  EXPECT_EQ(store.writes, writes);
}

TEST(PlanImport, ACharacterNamesakeIsNumberedOrItsIdenticalCopyReused) {
  auto song = song_file();
  const std::string bytes = SongParts{}.character;
  // Plans against the store as it stands and returns the character's target name and whether it is
  // new. An empty name means that the plan held no character.
  auto planned_as = [&](MemoryStore& store) {
    auto plan = plan_import(*song->file, store);
    EXPECT_TRUE(plan) << plan.error().text();
    for (const Planned& p : plan->items)
      if (p.kind == Role::Character) return std::pair{p.to, p.fresh};
    return std::pair{std::string(), false};
  };
  MemoryStore store;
  store.files["characters/warm.json"] = character_text("warm", "Other");
  EXPECT_EQ(planned_as(store), std::pair(std::string("warm-2"), true));
  store.files["characters/warm-2.json"] = character_text("warm-2", "Other");
  EXPECT_EQ(planned_as(store), std::pair(std::string("warm-3"), true));
  // warm-2 now holds the song's own character with only the id changed. The planner must see it as
  // the same character and reuse it, so a repeated import doesn't go on to warm-3.
  store.files["characters/warm-2.json"] = with_id("x", bytes, "warm-2").value();
  EXPECT_EQ(planned_as(store), std::pair(std::string("warm-2"), false));
  auto plan = plan_import(*song->file, store);
  // The song's reference must follow the chosen name, or it would play the other character called
  // "warm".
  EXPECT_EQ(json::dump(plan->song["sound"]["environment"]["character"]), "\"warm-2\"");
}

TEST(PlanImport, AnInstrumentFolderWithAnExtraWavMakesANumberedInstrument) {
  auto song = song_file();
  MemoryStore store;
  store.files["instruments/keys/definition.json"] = instrument_text("keys");
  // The definition matches the song's, but the folder holds one file more. The whole folder is
  // compared, so this counts as a different instrument and the import takes keys-2.
  store.files["instruments/keys/extra.wav"] = "RIFF";
  const auto plan = plan_import(*song->file, store);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->items.back(), (Planned{"keys", "keys-2", true, Role::Instrument}));
  const Write& def = plan->writes.back();
  EXPECT_EQ(def.place.key(), "instruments/keys-2/definition.json");
  // The archived definition still says "keys", so it can't be copied as it is. The write carries
  // new bytes with the id replaced.
  ASSERT_TRUE(std::holds_alternative<Bytes>(def.source));
  EXPECT_EQ(json::find_str(json::parse(std::get<Bytes>(def.source).bytes).value(), "id"), "keys-2");
  // The rename must reach the instrument list as well as the key in the mix, and the old key must
  // be gone, or the level set for "keys" would no longer belong to the instrument.
  EXPECT_EQ(json::dump(plan->song["instruments"]), R"(["keys-2"])");
  EXPECT_TRUE(json::find(plan->song["mix"]["sounds"], "keys-2"));
  EXPECT_FALSE(json::find(plan->song["mix"]["sounds"], "keys"));

  // Without the extra file the stored folder is the same instrument.
  store.files.erase("instruments/keys/extra.wav");
  const auto same = plan_import(*song->file, store);
  EXPECT_EQ(same->items.back(), (Planned{"keys", "keys", false, Role::Instrument}));
}

TEST(PlanImport, ANumberedInstrumentSkipsNamesTheSongAlreadyUses) {
  SongParts parts;
  // The mix already has settings under "keys-2". That name is free in the store, but using it
  // would make two sounds of the song share one key, so the planner goes on to keys-3.
  parts.mix = R"({"sounds": {"keys": {"level": 1}, "keys-2": {"level": 1}}})";
  auto song = song_file(parts);
  MemoryStore store;
  store.files["instruments/keys/definition.json"] = instrument_text("other");
  const auto plan = plan_import(*song->file, store);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->items.back().to, "keys-3");
}

TEST(PlanImport, ATakeNameHoldingOtherContentRefusesThePlan) {
  auto song = song_file();
  MemoryStore store;
  const std::string take = take_name(SongParts{}.take);
  // Unlike characters and instruments, a take is not renamed when its name holds other content:
  // the plan is refused. The message gives both the archive entry and the taken name.
  store.files["audio/" + take + ".wav"] = "another take";
  EXPECT_EQ(plan_import(*song->file, store).error().text(),
            "VORN file: audio/" + vorn_file::hash::sha256(SongParts{}.take) +
                ".wav conflicts with another take already named " + take + ".");
}

TEST(PlanImport, InvalidIdsNeverReachThePlanner) {
  // An id that would build a path is refused when the file is opened.
  const std::string take = "RIFF";
  const std::string sha = vorn_file::hash::sha256(take);
  // The digest and size in the manifest match the take, and song and manifest agree on "a/b",
  // which leaves the slash in the id as the thing to refuse.
  const auto bytes = zip(document_items(
      manifest::Kind::Song,
      R"({"version": 8, "length": 4, "kinds": ["audio"], "layers": [{"track": 0, "notes": [], "span": [0, 4], "audio": {"id": "a/b", "at": 0}}]})",
      {{"audio/" + sha + ".wav", take, manifest::Role::Take, "a/b"}}));
  const auto opened = open_document(*bytes, manifest::Kind::Song);
  ASSERT_FALSE(opened);
  // Only part of the sentence is searched for, so the rest of the wording may change without
  // breaking this test.
  EXPECT_NE(opened.error().text().find("does not fit its role"), std::string::npos) << opened.error().text();
}

}  // namespace
