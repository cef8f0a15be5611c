/*
 * Checks importing an instrument file: the sentence for each kind of failure, a first and a
 * repeated import, and files that must be refused. Importing builds real zip files in a temporary
 * folder and imports them into a data folder beside them, so a test can look at what reached the
 * library on disk. A refused file must leave no instrument folder behind.
 */
#include "desktop/src/instrument_file/instrument_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "instrument/tests/definition_text.h"
#include "native-window/src/view/library.h"
#include "test-support/src/scoped_env.h"
#include "test-support/src/temp_folder.h"
#include "vorn-file/src/kinds/instrument.h"
#include "vorn-file/tests/fixture.h"

namespace instrument_import_test {

namespace fs = std::filesystem;
namespace file = vorn_desktop::instrument_file;
namespace json = vorn_base::json;
using vorn_file::Error;
using vorn_file::manifest::Kind;
using vorn_file::manifest::Role;
using vorn_file_test::document_items;
using vorn_test::write_file;

// Where the failure sits shapes the sentence: "archive" becomes "it", while a named entry such as
// instrument.json is kept as the subject. A newer file gets advice to update, without mention of
// the "kit" it was given. A read failure is worded as a problem with reading, not with the
// content.
TEST(InstrumentFiles, EachDocumentFailureHasItsSentence) {
  EXPECT_EQ(file::sentence(Error::refused("archive", "is not a zip file")),
            "This file can't be imported: it is not a zip file.");
  EXPECT_EQ(file::sentence(Error::refused("instrument.json", "names no instrument")),
            "This file can't be imported: instrument.json names no instrument.");
  EXPECT_EQ(file::sentence(Error::newer("kit")), "This instrument was made with a newer VORN. Update VORN to import it.");
  EXPECT_EQ(file::sentence(Error::io("samples/a.wav", "Input/output error")),
            "This file couldn't be read (samples/a.wav: Input/output error).");
}

// Instrument files made by the test, imported into a data folder of its own.
struct Importing {
  vorn_test::TempFolder root;
  vorn_test::ScopedEnv library_dir{"VORN_LIBRARY_DIR", std::nullopt};
  // Kept apart from the files that made() writes directly under root, so the source files can't be
  // mistaken for installed ones.
  fs::path data = root / "data";
  fs::path instruments = vorn_native_window::view::library::folders(data).instruments;

  // Packs a document and one definition into a zip and writes it under root. The version goes
  // through to document_items, which lets a test make a file that the importer takes for a newer
  // one, as 99 does below.
  fs::path made(const std::string& name, const std::string& document, const std::string& definition,
                std::uint64_t version = 0) {
    auto items = document_items(Kind::Instrument, document,
                                {{"instruments/harp/definition.json", definition, Role::Instrument, "harp"}}, version);
    auto bytes = vorn_file_test::zip(items);
    EXPECT_TRUE(bytes);
    const fs::path path = root / name;
    // If packing failed, the expectation above has already recorded it; an empty file is written
    // then, because reading the missing bytes would be undefined.
    write_file(path, bytes ? *bytes : "");
    return path;
  }
  fs::path harp(const std::string& definition) {
    return made("Harp.vorninstrument", json::dump(vorn_file::kinds::instrument::document("harp")), definition);
  }
};

TEST(InstrumentFiles, AnImportInstallsOnceAndReadsItsNameBack) {
  Importing f;
  const fs::path harp = f.harp(vorn_instrument::test::sine_definition("harp"));
  auto first = file::import_from(harp, f.data);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->id, "harp");
  // The name is neither the file's name nor the id, which shows that it was read from the
  // installed definition.
  EXPECT_EQ(first->name, "Test sine");
  EXPECT_FALSE(first->existing);
  EXPECT_TRUE(fs::exists(f.instruments / "harp/definition.json"));

  // The plan installs nothing: the name still comes from the library.
  auto again = file::import_from(harp, f.data);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->name, "Test sine");
  // The second import of the same file still succeeds and gives the same name, but reports the
  // instrument as already there.
  EXPECT_TRUE(again->existing);
}

TEST(InstrumentFiles, RefusedFilesChangeNothing) {
  Importing f;
  const std::string definition = vorn_instrument::test::sine_definition("harp");
  struct Case {
    const char* what;
    fs::path path;
    std::string answer;
  };
  // The junk file is written by the comma expression while this list is being built, so it exists
  // before the loop opens it. The newer file holds a good definition, so its version alone is the
  // reason for the refusal.
  const std::vector<Case> cases{
      {"missing", f.root / "gone.vorninstrument", "This file couldn't be opened: No such file or directory (os error 2)."},
      {"not a zip", (write_file(f.root / "junk", "junk"), f.root / "junk"), ""},
      {"newer", f.made("new", json::dump(vorn_file::kinds::instrument::document("harp")), definition, 99),
       "This instrument was made with a newer VORN. Update VORN to import it."},
  };
  for (const Case& c : cases) {
    auto got = file::import_from(c.path, f.data);
    ASSERT_FALSE(got) << c.what;
    // The wording for junk is left open; the check on the opening words further down still covers
    // it.
    if (!c.answer.empty()) {
      EXPECT_EQ(got.error(), c.answer) << c.what;
    }
    EXPECT_TRUE(got.error().starts_with("This ")) << got.error();
  }
  // A failing library check keeps the instrument out.
  auto broken = file::import_from(f.harp(R"({"format": "vorn.instrument/1", "id": "harp"})"), f.data);
  // This file packs correctly, but its definition has nothing beyond a format and an id, so the
  // refusal comes from checking the instrument and not from opening the zip.
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("This file can't be imported: ")) << broken.error();
  // All cases share one data folder and both zips carry the id "harp", so this one check covers
  // the newer file as well as the broken one.
  EXPECT_FALSE(fs::exists(f.instruments / "harp"));
}

}  // namespace instrument_import_test
