/*
 * Packs songs, an instrument and a kit from a temporary data folder and checks the archive, its
 * manifest and the lists of what was left out or missing. Folder writes the library files and
 * song() makes a document that refers to them; the pack functions read those files through a Store
 * and write to a file or memory sink. A pack opens a take twice, first to measure it and then to
 * write it, and ChangesBetween steps in between the two. The last test sends a packed song through
 * an import and back again.
 */
#include "vorn-file/src/pack.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "vorn-file/src/import/apply.h"
#include "vorn-file/src/import/plan.h"
#include "vorn-file/src/store/data_dir.h"
#include "vorn-file/tests/fixture.h"
#include "vorn-file/tests/folder_fixture.h"
#include "vorn-file/tests/store/forwarding.h"

namespace {

using namespace vorn_file_test;
using vorn_file::pack::pack_instrument;
using vorn_file::pack::pack_song;
using vorn_file::store::data_dir::DataDir;
namespace json = vorn_base::json;

// The two spaces are deliberate: the manifest's title comes out as "My song" with one.
const vorn_file::pack::About about{"My  song", "1.2"};
const std::string take = "RIFF take";
const std::string good_sample = "RIFF sample";

// Reads standard output until it ends, then takes the exit status from pclose. A command that
// fails marks the test as failed but its output is still returned. Callers put paths in single
// quotes.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  EXPECT_EQ(::pclose(p), 0) << command;
  return out;
}

// A data folder holding two identical takes with notes, a pad sample, a
// damaged one, a user instrument and a user character.
struct Folder {
  // dir has to stay above store: members are built in this order and store needs dir.path.
  TempFolder dir;
  DataDir store{dir.path};
  std::string sample_sha = vorn_file::hash::sha256(good_sample);
  // Well formed as a hash, but not the hash of the bytes stored under it, so a pack leaves that
  // sample out.
  std::string bad_sha = std::string(64, 'b');
  // t1 and t2 have the same WAV bytes but different notes, so their archive names collide while
  // the takes remain two.
  Folder() {
    write_file(dir / "audio/t1.wav", take);
    write_file(dir / "audio/t1.json", R"({"id": "t1"})");
    write_file(dir / "audio/t2.wav", take);
    write_file(dir / "audio/t2.json", R"({"id": "t2"})");
    write_file(dir / ("audio/samples/" + sample_sha + ".wav"), good_sample);
    write_file(dir / ("audio/samples/" + bad_sha + ".wav"), "changed");
    write_file(dir / "instruments/keys/definition.json", instrument_text("keys"));
    write_file(dir / "characters/warm.json", character_text("warm"));
  }
  // Makes one layer for each id, in the order given; ids are pasted into the JSON as they are. The
  // song also names "glass", for which the folder has no files.
  json::Value song(std::vector<std::string> takes = {"t1", "t2"}) const {
    json::Value layers = json::Value::array();
    for (const std::string& id : takes)
      layers.push_back(json::parse(R"({"track": 0, "notes": [], "span": [0, 4], "audio": {"id": ")" + id + R"(", "at": 0}})").value());
    json::Value s = json::parse(R"({"version": 8, "length": 4, "kinds": ["audio"], "instruments": ["keys", "glass"],
      "drums": {"samples": [{"hash": ")" + sample_sha + R"("}, {"hash": ")" + bad_sha + R"("}]},
      "sound": {"environment": {"character": "warm"}}})").value();
    s["layers"] = layers;
    return s;
  }
};

vorn_file::Result<vorn_file::pack::Packed> pack_to(const fs::path& file, const json::Value& song,
                                                   vorn_file::store::Store& store) {
  // O_TRUNC matters when the file exists: without it the tail of a longer old archive would stay
  // behind the new one.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  vorn_file::container::io::FdSink sink(fd);
  auto packed = pack_song(song, store, about, sink);
  ::close(fd);
  return packed;
}

TEST(PackSong, TheZipToolsAgreeWithTheManifest) {
  Folder f;
  const fs::path file = f.dir / "out.vornsong";
  auto packed = pack_to(file, f.song(), f.store);
  ASSERT_TRUE(packed) << packed.error().text();
  // The count reported by the pack must match what really reached the disk.
  EXPECT_EQ(packed->written, fs::file_size(file));
  EXPECT_EQ(packed->manifest.title, "My song");
  // The output is not used; output_of fails the test if unzip finds a bad entry.
  output_of("unzip -tq '" + file.string() + "'");
  // The archive's order is fixed: mimetype, manifest, document, then the assets in the manifest's
  // order.
  std::string expected = "mimetype\nmanifest.json\nsong.json\n";
  for (const auto& a : packed->manifest.assets) expected += a.path + "\n";
  EXPECT_EQ(output_of("zipinfo -1 '" + file.string() + "'"), expected);
  for (const auto& a : packed->manifest.assets) {
    const std::string entry = "unzip -p '" + file.string() + "' '" + a.path + "'";
    // sha256sum prints the hash and a file name; cut keeps the hash, and the line end it adds is
    // matched by the "\n".
    EXPECT_EQ(output_of(entry + " | sha256sum | cut -d' ' -f1"), a.sha256 + "\n") << a.path;
    EXPECT_EQ(std::stoull(output_of(entry + " | wc -c")), a.bytes) << a.path;
  }
}

TEST(PackSong, IdenticalTakesGetNumberedStemsAndOnlyGoodFilesTravel) {
  Folder f;
  std::string out;
  vorn_file::container::io::MemorySink sink(out);
  auto packed = pack_song(f.song(), f.store, about, sink);
  ASSERT_TRUE(packed) << packed.error().text();
  const std::string s = vorn_file::hash::sha256(take);
  std::vector<std::string> paths;
  for (const auto& a : packed->manifest.assets) paths.push_back(a.path);
  // Paths are in byte order, and '-' (0x2D) sorts before '.' (0x2E). So the numbered "-2" pair
  // comes ahead of the plain one, and index 1 is the WAV of t2.
  EXPECT_EQ(paths, (std::vector<std::string>{"audio/" + s + "-2.json", "audio/" + s + "-2.wav", "audio/" + s + ".json",
                                             "audio/" + s + ".wav", "characters/warm.json",
                                             "instruments/keys/definition.json", "samples/" + f.sample_sha + ".wav"}));
  EXPECT_EQ(packed->manifest.assets[1].id, "t2");
  // left_out gives the place in the data folder, not a path in the archive.
  EXPECT_EQ(packed->left_out, (std::vector<std::string>{"audio/samples/" + f.bad_sha + ".wav"}));
  EXPECT_TRUE(packed->missing.empty());  // glass ships with VORN
}

TEST(PackSong, ReferencesTheFolderLacksOrNoFileCanHaveAreMissing) {
  Folder f;
  json::Value song = f.song({"t1", "a/b", "t3"});
  // "keys" is in the folder, and "vorn-piano" and "dream-glass" must not be reported although they
  // have no files there. "../x" can have no place and "gone" is simply absent; both count as
  // missing.
  song["instruments"] = json::parse(R"(["../x", "keys", "gone", "vorn-piano", "dream-glass"])").value();
  song["sound"]["environment"]["character"] = "nowhere";
  // A built-in character has no file in the folder either and must not be reported. Its id is
  // taken from the list itself, so the test does not depend on one name.
  song["sound"]["tracks"] =
      json::parse(R"([{"attitude": {"character": ")" + std::string(vorn_instrument::chain::character_ids().front()) + R"("}}])").value();
  // The song check refuses the take "a/b" before packing, so gather it alone.
  auto gathered = vorn_file::pack::gather(song, f.store);
  ASSERT_TRUE(gathered) << gathered.error().text();
  // Takes come first, then instruments, then characters, the first two in the song's order. An id
  // that no place accepts is still shown as the path it would have had.
  EXPECT_EQ(gathered->missing, (std::vector<std::string>{"audio/a/b.wav", "audio/t3.wav", "instruments/../x",
                                                         "instruments/gone", "characters/nowhere.json"}));
  // Layer 1 is the one with "a/b"; without it the song can be packed, and the other missing
  // references do not stop the pack.
  song["layers"].erase(1);
  std::string out;
  vorn_file::container::io::MemorySink sink(out);
  auto packed = pack_song(song, f.store, about, sink);
  ASSERT_TRUE(packed) << packed.error().text();
  EXPECT_EQ(packed->missing, (std::vector<std::string>{"audio/t3.wav", "instruments/../x", "instruments/gone",
                                                       "characters/nowhere.json"}));
}

TEST(PackInstrument, StockInstrumentsAreNotInTheLibrary) {
  Folder f;
  std::string out;
  vorn_file::container::io::MemorySink sink(out);
  EXPECT_EQ(pack_instrument("glass", f.store, about, sink).error().text(),
            "VORN file: instruments/glass is not an instrument in the library (stock instruments ship with every VORN).");
  auto packed = pack_instrument("keys", f.store, about, sink);
  ASSERT_TRUE(packed) << packed.error().text();
  EXPECT_EQ(packed->manifest.assets.size(), 1u);
  // The same store has just packed this instrument, so the refusal shows that the definition is
  // read and checked again for each pack.
  write_file(f.dir / "instruments/keys/definition.json", "{}");
  EXPECT_EQ(pack_instrument("keys", f.store, about, sink).error().text(),
            "VORN file: instruments/keys does not pass the library's check, so it cannot be saved as a file.");
}

TEST(PackKit, ANameOfOnlySpaceIsRefused) {
  Folder f;
  std::string out;
  vorn_file::container::io::MemorySink sink(out);
  // A space, a tab, a control character and a space leave no name at all.
  EXPECT_EQ(vorn_file::pack::pack_kit(" \t\x01 ", {}, f.store, about, sink).error().text(),
            "VORN file: kit.json does not name the kit.");
  // The name is checked before the first byte is written, so a refused pack leaves the sink
  // untouched.
  EXPECT_TRUE(out.empty());
}

// Runs `between` when a place is opened the second time: after measuring,
// as the writer reaches it.
class ChangesBetween final : public Forwarding {
 public:
  // key is compared with Place::key(), the path within the data folder such as "audio/t1.wav", not
  // the archive path.
  ChangesBetween(vorn_file::store::Store& inner, std::string key, std::function<void()> between)
      : Forwarding(inner), key_(std::move(key)), between_(std::move(between)) {}
  vorn_file::Result<std::optional<std::unique_ptr<vorn_file::container::io::Reader>>> open(
      const vorn_file::store::Place& p) override {
    // The key is tested first, so opening other places does not advance the count. Comparing with
    // exactly 2 makes between_ run once, and it runs before the call is passed on, so the second
    // reader already meets the change.
    if (p.key() == key_ && ++opens_ == 2) between_();
    return Forwarding::open(p);
  }

 private:
  std::string key_;
  std::function<void()> between_;
  int opens_ = 0;
};

TEST(PackSong, ATakeChangedOrRemovedAfterMeasuringFailsThePack) {
  Folder f;
  const std::string entry = "audio/" + vorn_file::hash::sha256(take) + ".wav";
  std::string out;
  vorn_file::container::io::MemorySink sink(out);
  // "RIFF TAKE" is 9 bytes long like "RIFF take", so a comparison of lengths would miss the
  // change.
  ChangesBetween changed(f.store, "audio/t1.wav", [&] { write_file(f.dir / "audio/t1.wav", "RIFF TAKE"); });
  const auto e1 = pack_song(f.song({"t1"}), changed, about, sink);
  ASSERT_FALSE(e1);
  // The error names the archive entry, not the file in the folder.
  EXPECT_EQ(e1.error().text(), entry + ": changed while the file was being written; save again");
  // The original bytes must be back before the second pack, and a new wrapper starts its count at
  // 0.
  write_file(f.dir / "audio/t1.wav", take);
  ChangesBetween removed(f.store, "audio/t1.wav", [&] { fs::remove(f.dir / "audio/t1.wav"); });
  const auto e2 = pack_song(f.song({"t1"}), removed, about, sink);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().text(), entry + ": is gone");
}

TEST(PackSong, ARoundTripThroughAnImportChangesNothing) {
  Folder f;
  const fs::path first = f.dir / "first.vornsong";
  ASSERT_TRUE(pack_to(first, f.song(), f.store));

  // Goes through a whole import: open, verify, plan, apply. The plan is made against the store's
  // present content and then moved into apply_import, so it serves one import.
  auto import_into = [](const fs::path& file, DataDir& store) {
    auto opened = vorn_file::open::open_kind(vorn_file::container::io::FdSource::open(file).value(),
                                             vorn_file::manifest::Kind::Song);
    EXPECT_TRUE(opened) << opened.error().text();
    EXPECT_TRUE(opened->verify());
    auto plan = vorn_file::import::plan::plan_import(*opened, store);
    EXPECT_TRUE(plan) << plan.error().text();
    auto applied = vorn_file::import::apply::apply_import(*opened, std::move(*plan), store);
    EXPECT_TRUE(applied) << applied.error().text();
    return std::move(*applied);
  };
  TempFolder empty;
  DataDir fresh(empty.path);
  const auto imported = import_into(first, fresh);
  EXPECT_EQ(imported.installed, 5u);  // the two identical takes are one stored take
  // Saves the imported song in the fresh folder, so the second import can find it there; "s", the
  // file name without .json, is what it must report as existing.
  write_file(empty / "songs/s.json", json::dump(imported.song));

  const fs::path second = empty / "second.vornsong";
  ASSERT_TRUE(pack_to(second, imported.song, fresh));
  // Lists each regular file with its hash, sorted so that two runs compare as text. An added,
  // removed or altered file would show, including a staging file left behind. The archive itself
  // is skipped, since it is not library data.
  const auto before = output_of("cd '" + empty.path.string() + "' && find . -path ./second.vornsong -prune -o -type f -print0 | sort -z | xargs -0 sha256sum");
  const auto again = import_into(second, fresh);
  // The first import has already stored everything in this archive, so nothing may be installed
  // again.
  EXPECT_EQ(again.installed, 0u);
  EXPECT_EQ(again.existing, "s");
  EXPECT_EQ(output_of("cd '" + empty.path.string() + "' && find . -path ./second.vornsong -prune -o -type f -print0 | sort -z | xargs -0 sha256sum"), before);
}

}  // namespace
