/*
 * Imports kit files that are built in memory, first through the step that stores the samples, then
 * through the whole import, in which a session adopts the kit. `KitFile` puts the same sample into
 * its archives, and the tests vary the kit's name or the pad label to get equal or different kits.
 * Samples are stored before the session is asked, so the tests look at the sample store and the
 * kits folder separately: with a session that answers, with a silent one, and with several imports
 * at once.
 */
#include "desktop/src/library_files/kits.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>
#include <vector>
#include <string>

#include "desktop/tests/support/scripted.h"
#include "desktop/tests/support/session.h"
#include "native-window/src/view/user_kits.h"
#include "test-support/src/temp_folder.h"
#include "vorn-file/src/hash.h"
#include "vorn-file/src/kinds/kit.h"
#include "vorn-file/tests/fixture.h"

namespace kits_test {

namespace fs = std::filesystem;
namespace files = vorn_desktop::library_files;
namespace json = vorn_base::json;
using vorn_core::drum_machine::KitSound;
using vorn_core::drum_machine::PadSample;
using vorn_file::manifest::Kind;
using vorn_file::manifest::Role;
using vorn_test::write_file;

// A kit file whose snare pad carries a sample; `version` 0 is the newest
// format this build reads.
struct KitFile {
  // Plain text, not sound: these imports go by the bytes and their hash. `sha` is computed from
  // `sample`, so it must stay declared after it.
  std::string sample = std::string(400, 's');
  std::string sha = vorn_file::hash::sha256(sample);

  // `pad` is the label stored with the sample. Another label makes another kit, though the
  // sample's bytes and hash stay the same.
  std::string bytes(const std::string& name, std::uint64_t version = 0, std::string_view pad = "snare") const {
    // An empty object reads as a complete default sound, to which one sample is then added.
    KitSound sound = *KitSound::read(json::Value::object());
    sound.voices[3].sample = PadSample::make(sha, pad);
    auto items = vorn_file_test::document_items(Kind::Kit, json::dump(vorn_file::kinds::kit::document(name, sound)),
                                                {{"samples/" + sha + ".wav", sample, Role::Sample, std::nullopt}}, version);
    auto zipped = vorn_file_test::zip(items);
    // An EXPECT, because an ASSERT can't be used in a function that returns a value. After a
    // failure the empty text goes on to the test.
    EXPECT_TRUE(zipped);
    return zipped ? *zipped : "";
  }
};

TEST(KitFiles, TheSamplesGoIntoTheStoreBeforeAnyKitIsRead) {
  vorn_test::TempFolder root;
  const KitFile kit;
  write_file(root / "Garage.vornkit", kit.bytes("Garage"));
  auto read = files::import_kit_samples(root / "Garage.vornkit", root / "data");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->name, "Garage");
  // The hash is computed again from the stored file, so this checks the content and not just the
  // name it was filed under.
  EXPECT_EQ(vorn_file::hash::sha256(vorn_test::read_file(root / ("data/audio/samples/" + kit.sha + ".wav"))), kit.sha);

  // Version 99 is newer than this build reads. The refusal comes before any sample is stored, so
  // `fresh/audio` must not appear.
  write_file(root / "New.vornkit", kit.bytes("Garage", 99));
  EXPECT_EQ(files::import_kit_samples(root / "New.vornkit", root / "fresh").error(),
            "This kit was made with a newer VORN. Update VORN to import it.");
  EXPECT_FALSE(fs::exists(root / "fresh/audio"));
  write_file(root / "Junk.vornkit", "PK junk");
  EXPECT_TRUE(files::import_kit_samples(root / "Junk.vornkit", root / "fresh").error().starts_with(
      "This file can't be imported: "));
  EXPECT_EQ(files::import_kit_samples(root / "None.vornkit", root / "fresh").error(),
            "This file couldn't be opened: No such file or directory (os error 2).");
}

// The session adopts the kit: once, and under a free name when another
// kit has the name.
TEST(KitFiles, TheSessionAdoptsEachKitOnce) {
  vorn_desktop_test::Session s;
  const KitFile kit;
  vorn_test::TempFolder files_here;
  write_file(files_here / "Garage.vornkit", kit.bytes("Garage"));
  write_file(files_here / "Other.vornkit", kit.bytes("Garage", 0, "rim"));

  auto first = s.runtime->wait(files::import_kit(*s.runtime, files_here / "Garage.vornkit", s.desktop));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->kind, vorn_desktop_protocol::song_file::LibraryFileKind::Kit);
  EXPECT_EQ(first->name, "Garage");
  EXPECT_FALSE(first->existing);
  // Read back from the kits folder, which shows that the session really saved the kit that the
  // reply names.
  const auto stored = vorn_native_window::view::user_kit(files::kits_dir(s.data.path), first->id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->sound.voices[3].sample->hash, kit.sha);

  // The same kit again: the reply gives the first id with `existing` set, and nothing is added.
  auto again = s.runtime->wait(files::import_kit(*s.runtime, files_here / "Garage.vornkit", s.desktop));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->id, first->id);
  EXPECT_TRUE(again->existing);

  // This file differs from the first by its pad label alone, `rim` against `snare`. That is enough
  // for a kit of its own, and as `Garage` is taken it becomes `Garage 2`. Three imports thus leave
  // two kits.
  auto other = s.runtime->wait(files::import_kit(*s.runtime, files_here / "Other.vornkit", s.desktop));
  ASSERT_TRUE(other) << other.error();
  EXPECT_NE(other->id, first->id);
  EXPECT_EQ(other->name, "Garage 2");
  EXPECT_EQ(vorn_native_window::view::user_kits(files::kits_dir(s.data.path)).size(), 2u);
}

// A session that never answers: the samples stay, no kit is added.
TEST(KitFiles, ASilentSessionKeepsTheSamples) {
  vorn_desktop_test::Scripted s;
  const KitFile kit;
  write_file(s.data / "in/Garage.vornkit", kit.bytes("Garage"));
  auto done = vorn_test::start(s.clocked.runtime, files::import_kit(s.clocked.runtime, s.data / "in/Garage.vornkit",
                                                                    s.desktop));
  // The import has to be waiting on the clock before it moves, or the five seconds would pass
  // before the wait starts.
  ASSERT_TRUE(vorn_test::waiting(*s.clocked.clock));
  s.clocked.advance(std::chrono::seconds(5));
  ASSERT_TRUE(vorn_test::settles(done));
  // Unlike a chain's rename, an import can't succeed without the session, since the session is
  // what adds the kit.
  EXPECT_EQ(done.get().error(), "The session did not answer. Try the import again.");
  // The sample was stored before the session was asked, and it stays for another try. The kits
  // folder, in contrast, wasn't even created.
  EXPECT_TRUE(fs::exists(s.data / ("audio/samples/" + kit.sha + ".wav")));
  EXPECT_FALSE(fs::exists(files::kits_dir(s.data.path)));
}

// Kit imports racing song-list actions on the pool: each finishes with its
// own answer (the store lets one import in at a time and tells the others
// to try again), and the song list stays whole.
TEST(KitFiles, ImportsRaceSongListActions) {
  vorn_desktop_test::Session s;
  const KitFile kit;
  vorn_test::TempFolder files_here;
  for (int n = 0; n < 4; ++n) {
    // All four kits are called `Kit` and share one sample, but their labels `pad 0` to `pad 3`
    // differ, so none can be answered with another's id as already existing.
    write_file(files_here / ("Kit " + std::to_string(n) + ".vornkit"), kit.bytes("Kit", 0, "pad " + std::to_string(n)));
  }
  std::vector<std::future<vorn_base::Result<vorn_desktop_protocol::song_file::LibraryFileImported>>> imports;
  for (int n = 0; n < 4; ++n) {
    // All four are started before the first result is read, so they can overlap with one another
    // and with the list calls below.
    imports.push_back(vorn_test::start(*s.runtime, files::import_kit(*s.runtime,
                                                                     files_here / ("Kit " + std::to_string(n) + ".vornkit"),
                                                                     s.desktop)));
  }
  for (int n = 0; n < 4; ++n) {
    auto listed = s.call("desktop_songs", {{"version", 47}, {"action", *json::parse(R"({"kind":"list"})")}});
    ASSERT_TRUE(listed) << listed.error();
    // The session's one song must be listed whatever state the imports are in.
    EXPECT_EQ((*listed)["songs"].size(), 1u);
  }
  std::set<std::string> ids;
  std::size_t refused = 0;
  for (auto& done : imports) {
    // Waits with a limit before `get`, so an import that never ends fails the test instead of
    // hanging it.
    ASSERT_TRUE(vorn_test::settles(done));
    auto imported = done.get();
    if (imported) {
      ids.insert(imported->id);
    } else {
      EXPECT_EQ(imported.error(), "This file couldn't be read (import: another import is running; try again when it ends).");
      ++refused;
    }
  }
  // How many get through depends on timing, so no exact number is expected, but one at least must.
  EXPECT_GE(ids.size(), 1u);
  // The set drops repeated ids, so two kits under the same id would make the sum fall short: three
  // ids and one refusal give 4, two ids and one refusal don't.
  EXPECT_EQ(ids.size() + refused, 4u);
  // A refused import must leave no kit behind, and an accepted one exactly one.
  EXPECT_EQ(vorn_native_window::view::user_kits(files::kits_dir(s.data.path)).size(), ids.size());
}

}  // namespace kits_test
