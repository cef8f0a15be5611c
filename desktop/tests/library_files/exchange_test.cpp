// Library files carried through the file panels of the fake shell, on the
// real session: exports open in the usual tools, and importing them back
// finds what is there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "desktop/src/library_files/chains.h"
#include "desktop/src/library_files/kits.h"
#include "desktop/src/waiters/waiters.h"
#include "desktop/tests/support/session.h"
#include "instrument/tests/definition_text.h"
#include "native-window/src/view/drum_samples.h"
#include "native-window/src/view/library.h"
#include "native-window/src/view/library_source.h"
#include "native-window/src/view/user_kits.h"
#include "test-support/src/scoped_env.h"
#include "test-support/src/temp_folder.h"
#include "vorn-file/src/hash.h"

namespace exchange_test {

namespace fs = std::filesystem;
namespace files = vorn_desktop::library_files;
namespace json = vorn_base::json;
namespace lib = vorn_native_window::view::library::published;
using vorn_test::output_of;
using vorn_test::quoted;
using vorn_test::read_file;
using vorn_test::write_file;

// The three variables are cleared before the session is built, so neither a library folder nor a
// QA folder from the surroundings takes part. `paths` comes last, since it is made from the
// session's data folder.
struct Exchange {
  vorn_test::ScopedEnv library_dir{"VORN_LIBRARY_DIR", std::nullopt};
  vorn_test::ScopedEnv qa_dir{"VORN_DESKTOP_QA_DIR", std::nullopt};
  vorn_test::ScopedEnv qa_export{"VORN_DESKTOP_QA_EXPORT_DIR", std::nullopt};
  vorn_desktop_test::Session s{true, {}, nullptr, true};
  vorn_test::TempFolder out;
  vorn_native_window::view::library::Folders paths = vorn_native_window::view::library::folders(s.data.path);

  // An id is added for exports; imports leave it out, as the file comes from the panel or from the
  // queue.
  vorn_platform::shell::Answer call(std::string_view name, std::optional<std::string> id = {}) {
    auto args = json::Value::object();
    args["version"] = 47;
    if (id) args["id"] = *id;
    return s.call(name, std::move(args));
  }
  // Counts the panels shown so far. A count of 0 after an error proves that the refusal came
  // before the person was asked for anything.
  std::size_t panels() const { return s.shell.shown_panels().size(); }
};

// No units, so chains made here differ in id and name alone. The text is built without escaping.
std::string chain_text(std::string_view id, std::string_view name) {
  return R"({"format": "vorn.chain/1", "id": ")" + std::string(id) + R"(", "name": ")" + std::string(name) +
         R"(", "units": []})";
}

TEST(LibraryExchange, ChainsGoOutAsJsonAndComeBackOnce) {
  Exchange e;
  write_file(e.paths.chains / "warm.json", chain_text("warm", "Warm"));
  write_file(e.paths.chains / "dots.json", chain_text("dots", "..."));

  // Shipped or unknown: refused before any panel.
  EXPECT_EQ(e.call("desktop_chain_file_export", "nope").error(),
            "That chain is no longer one of yours. Shipped chains come with every VORN.");
  EXPECT_EQ(e.panels(), 0u);
  // Cancelled: null.
  EXPECT_EQ(json::dump(*e.call("desktop_chain_file_export", "dots")), "null");
  // A name of dots leaves nothing usable for a file name, so the proposal falls back to `Song`
  // with the chain's extension.
  EXPECT_EQ(e.s.shell.shown_panels().back().proposed_name, "Song.vornchain");

  // The answer has no extension, and the export adds it: `Warm` becomes `Warm.vornchain`.
  e.s.shell.answer_save(e.out / "Warm");
  auto saved = e.call("desktop_chain_file_export", "warm");
  ASSERT_TRUE(saved) << saved.error();
  const fs::path file = e.out / "Warm.vornchain";
  // The reply holds the full path, the last part of the folder's path for display, and the size,
  // which is compared with the real file.
  EXPECT_EQ(json::dump(*saved), R"({"path":")" + file.string() + R"(","folder":")" + e.out.path.filename().string() +
                                    R"(","bytes":)" + std::to_string(fs::file_size(file)) + "}");
  EXPECT_TRUE(vorn_test::shell("jq -e '.format==\"vorn.chain/1\"' " + quoted(file)));
  // The second line starts with two spaces and a quote, and the last byte is a newline. The stored
  // text was one line without a final newline, so chains are laid out anew on export, not copied.
  EXPECT_EQ(output_of("sed -n 2p " + quoted(file)).substr(0, 3), "  \"");
  EXPECT_EQ(output_of("tail -c1 " + quoted(file) + " | xxd -p"), "0a\n");

  // Back in: the same chain is there already.
  e.s.shell.answer_open({file});
  auto again = e.call("desktop_chain_file_import");
  ASSERT_TRUE(again) << again.error();
  // Nothing is added for a chain that is already there, and `existing` tells the page so, although
  // the file's layout differs from the stored one.
  EXPECT_EQ(json::dump(*again), R"({"kind":"chain","id":"warm","name":"Warm","existing":true})");
  // Another chain of the same name and id takes free ones.
  write_file(e.out / "Other.vornchain",
             R"({"format": "vorn.chain/1", "id": "warm", "name": "Warm", "units": [{"type": "gain"}]})");
  // The gain unit makes this another chain, so the clash of id and name can't be taken for the
  // same one. Both get the first free number: `warm` becomes `warm-2` and `Warm` becomes `Warm 2`.
  e.s.shell.answer_open({e.out / "Other.vornchain"});
  auto other = e.call("desktop_chain_file_import");
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(json::dump(*other), R"({"kind":"chain","id":"warm-2","name":"Warm 2","existing":false})");
  // An answer serves one panel. None is left here, so this panel counts as cancelled and the
  // result is null.
  EXPECT_EQ(json::dump(*e.call("desktop_chain_file_import")), "null");
}

TEST(LibraryExchange, ACharacterGoesOutByteForByte) {
  Exchange e;
  // Stored as another program wrote it: its own key order, no final newline.
  const std::string stored =
      R"({"name": "Mine", "format": "vorn.character/1", "field": "environment", "id": "mine", "description": "Mine.", "words": ["mine"], "chain": []})";
  // The unusual key order and the missing newline would both be lost if the export parsed the
  // document and wrote it again.
  write_file(e.paths.characters / "mine.json", stored);

  // The extension is recognised in any mix of capitals, so the file keeps this spelling and gets
  // no second extension.
  e.s.shell.answer_save(e.out / "Mine.VornCharacter");
  auto saved = e.call("desktop_character_file_export", "mine");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_file(e.out / "Mine.VornCharacter"), stored);

  e.s.shell.answer_save(e.out / "x");
  // Ids are compared as they are written: `Mine` is the character's name, not its id, and gets
  // another message than the well-formed but unknown `ghost`.
  EXPECT_EQ(e.call("desktop_character_file_export", "Mine").error(), "That is not a character in your library.");
  e.s.shell.answer_save(e.out / "x");
  EXPECT_EQ(e.call("desktop_character_file_export", "ghost").error(),
            "That character is not in your library (shipped ones come with every VORN).");
  // Both refused calls had a save answer ready, so a file here would mean that an export went
  // ahead in spite of its error.
  EXPECT_FALSE(fs::exists(e.out / "x.vorncharacter"));

  e.s.shell.answer_open({e.out / "Mine.VornCharacter"});
  auto back = e.call("desktop_character_file_import");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(json::dump(*back), R"({"kind":"character","id":"mine","name":"Mine","existing":true})");
}

TEST(LibraryExchange, AnInstrumentGoesOutAndItsCheckDecides) {
  Exchange e;
  write_file(e.paths.instruments / "harp/definition.json", vorn_instrument::test::sine_definition("harp"));
  write_file(e.paths.instruments / "broken/definition.json", R"({"format": "vorn.instrument/1", "id": "broken"})");
  // The names are set in the catalog by hand, so they differ from those in the definitions. The
  // spaces around `Old Harp` are there to show up in the message below.
  vorn_native_window::view::library::source(*e.s.desktop->catalog).update([](lib::State& state) {
    state.entry_for("harp").name = "Harp";
    state.entry_for("broken").name = "  Old Harp ";
  });

  e.s.shell.answer_save(e.out / "Harp");
  auto saved = e.call("desktop_instrument_file_export", "harp");
  ASSERT_TRUE(saved) << saved.error();
  const fs::path file = e.out / "Harp.vorninstrument";
  // `unzip -tq` reads the whole archive and checks the checksums, so an ordinary tool accepts the
  // file. The `mimetype` entry must hold its text with no newline after it.
  EXPECT_TRUE(vorn_test::shell("unzip -tq " + quoted(file)));
  EXPECT_EQ(output_of("unzip -p " + quoted(file) + " mimetype"), "application/vnd.vorn.instrument");
  EXPECT_EQ(e.s.shell.shown_panels().back().title, "Export instrument as file");

  e.s.shell.answer_save(e.out / "Old");
  // A definition with nothing but a format and an id doesn't pass the check. The message quotes
  // the catalog's name untrimmed, and the prepared save answer must lead to no file.
  EXPECT_EQ(e.call("desktop_instrument_file_export", "broken").error(),
            "“  Old Harp ” can't be saved as a file: it doesn't play now (see its row). Fix it, then try again.");
  EXPECT_FALSE(fs::exists(e.out / "Old.vorninstrument"));

  // Into a second data folder, where the library lists it.
  vorn_desktop_test::Session other{true, {}, nullptr, true};
  other.shell.answer_open({file});
  auto args = json::Value::object();
  args["version"] = 47;
  // This import names its source: `choose` opens a panel, while `waiting` takes a file from the
  // queue.
  args["source"] = "choose";
  auto imported = other.call("desktop_instrument_file_import", args);
  ASSERT_TRUE(imported) << imported.error();
  // The name comes from the definition inside the file, not from `Harp`, the catalog name under
  // which it was exported.
  EXPECT_EQ(json::dump(*imported), R"({"id":"harp","name":"Test sine","existing":false})");
  // The library lists the import some time after the reply. The entry can be missing at first,
  // hence the null check before its status is read.
  EXPECT_TRUE(vorn_desktop_test::eventually([&] {
    const auto state = other.desktop->catalog->snapshot();
    const auto* entry = state.entry("harp");
    return entry != nullptr && entry->status == vorn_native_window::view::library::Status::Ready;
  }));
}

TEST(LibraryExchange, AKitGoesOutWithItsSamplesAndIntoAnotherFolder) {
  Exchange e;
  EXPECT_EQ(e.call("desktop_kit_file_export", "vorn-kit-basement").error(),
            "That kit is no longer one of yours. Built-in kits ship with every VORN.");
  // The bare prefix `user-` has the start of a user kit's id but no number, and is refused like a
  // built-in kit, before any panel.
  EXPECT_EQ(e.call("desktop_kit_file_export", "user-").error(),
            "That kit is no longer one of yours. Built-in kits ship with every VORN.");
  EXPECT_EQ(e.panels(), 0u);

  // A user kit of the session with a pad sample.
  const fs::path wav = e.out / "Clap.wav";
  // A tenth of a second of a mono sine at 48000 Hz, so 4800 frames: a real sound file, because the
  // session has to read it as a sample.
  ASSERT_TRUE(vorn_test::shell("sox -n -r 48000 -c 1 " + quoted(wav) + " synth 0.1 sine 800"));
  namespace ds = vorn_native_window::view::drum_samples;
  ASSERT_TRUE(e.s.runtime->wait(vorn_desktop::waiters::drum_sample(
      *e.s.runtime, *e.s.handle().request_drum_sample(ds::action::SetPadSample{5, wav}))));
  // The saved kit is made from the session's current pads, so the test goes on when the snapshot
  // shows the sample on pad 5. Saved earlier, the kit could lack it.
  ASSERT_TRUE(vorn_desktop_test::eventually([&] {
    const auto drums = ds::drum_samples_of(e.s.handle().snapshot());
    return drums && std::holds_alternative<ds::PadSource::Sample>(drums->pads[5].source);
  }));
  // Slash and colon are allowed in a kit's name but awkward in a file name, which the proposal
  // below has to deal with.
  ASSERT_TRUE(e.s.runtime->wait(vorn_desktop::waiters::drum_sample(
      *e.s.runtime, *e.s.handle().request_drum_sample(ds::action::SaveKit{"a/b: c"}))));
  const auto kits = vorn_native_window::view::user_kits(files::kits_dir(e.s.data.path));
  ASSERT_EQ(kits.size(), 1u);

  e.s.shell.answer_save(e.out / "Mine.zip");
  auto saved = e.call("desktop_kit_file_export", kits[0].id);
  ASSERT_TRUE(saved) << saved.error();
  // Slash and colon each turn into a space. The colon already had a space after it, so `b: c`
  // becomes `b  c` with two.
  EXPECT_EQ(e.s.shell.shown_panels().back().proposed_name, "a b  c.vornkit");
  // An extension of another kind isn't replaced: `Mine.zip` is kept whole and `.vornkit` goes
  // after it.
  const fs::path file = e.out / "Mine.zip.vornkit";
  EXPECT_EQ(output_of("unzip -p " + quoted(file) + " mimetype"), "application/vnd.vorn.kit");
  std::string hash;
  // One pad was given a sample, so the search finds a single hash wherever that pad's voice sits
  // in the kit.
  for (const auto& voice : kits[0].sound.voices) {
    if (voice.sample && !voice.sample->hash.empty()) hash = voice.sample->hash;
  }
  ASSERT_EQ(hash.size(), 64u);
  // The entry is named after the SHA-256 of its own bytes. `sha256sum` prints more than the
  // digest, so `cut` keeps the 64 digits, and the newline is part of the expected text.
  EXPECT_EQ(output_of("unzip -p " + quoted(file) + " samples/" + hash + ".wav | sha256sum | cut -c1-64"), hash + "\n");

  // A fresh session with its own data folder, where this is the first user kit, hence `user-1`.
  vorn_desktop_test::Session other;
  other.shell.answer_open({file});
  auto imported = other.call("desktop_kit_file_import", [] {
    auto a = json::Value::object();
    a["version"] = 47;
    return a;
  }());
  ASSERT_TRUE(imported) << imported.error();
  // The kit's own name travels inside the file, so slash and colon come back although the proposed
  // file name lost them.
  EXPECT_EQ(json::dump(*imported), R"({"kind":"kit","id":"user-1","name":"a/b: c","existing":false})");
  EXPECT_TRUE(fs::exists(other.data / ("audio/samples/" + hash + ".wav")));
}

// Files handed to the application wait in the song list's queue.
TEST(LibraryExchange, WaitingFilesAreEachImportedOnce) {
  Exchange e;
  auto waiting = [](std::string source) {
    auto a = json::Value::object();
    a["version"] = 47;
    a["source"] = std::move(source);
    return a;
  };
  // This call serves the queue alone. `choose` is an error here, while the instrument import
  // accepts it.
  EXPECT_EQ(e.s.call("desktop_library_file_import", waiting("choose")).error(),
            "Choose what to import from the File menu.");
  // An empty queue gives null in both calls, the same as a cancelled panel, and no panel opens in
  // its place.
  EXPECT_EQ(json::dump(*e.s.call("desktop_library_file_import", waiting("waiting"))), "null");
  EXPECT_EQ(json::dump(*e.s.call("desktop_instrument_file_import", waiting("waiting"))), "null");
  EXPECT_EQ(e.panels(), 0u);

  write_file(e.out / "Warm.vornchain", chain_text("warm", "Warm"));
  write_file(e.out / "Broken.vornkit", "not a kit");
  // The broken file is put first on purpose, to show that it doesn't block the one behind it.
  const std::vector<fs::path> handed{e.out / "Broken.vornkit", e.out / "Warm.vornchain"};
  ASSERT_EQ(e.s.songs->library_files().add(handed), 2u);
  // The failed file leaves the queue as well. Were it kept, the next call would meet it again
  // instead of the chain.
  EXPECT_TRUE(e.s.call("desktop_library_file_import", waiting("waiting")).error().starts_with(
      "This file can't be imported: "));
  // The instrument import takes whatever kind comes next in the queue, here a chain. Its reply has
  // the same three fields as for an instrument and no `kind`.
  auto chain = e.s.call("desktop_instrument_file_import", waiting("waiting"));
  ASSERT_TRUE(chain) << chain.error();
  EXPECT_EQ(json::dump(*chain), R"({"id":"warm","name":"Warm","existing":false})");
  EXPECT_EQ(e.s.songs->library_files().size(), 0u);
}

}  // namespace exchange_test
