/*
 * Checks how a command-line text becomes an instrument definition, and how old piano ids are
 * turned into current definitions. Definition::from_arg yields either a built-in instrument or the
 * text of a definition, taken from the shipped set or read from a file, and does not parse that
 * text. Refusals are compared by message, because the message carries the cause. The file tests
 * work in a directory of their own under the test binary directory.
 */
#include "instrument-lab/src/render/definition.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/src/json.h"
#include "instrument/src/builtins/shipped.h"
#include "test-support/src/hostile_files.h"

namespace render = vorn_instrument_lab::render;
namespace fs = std::filesystem;
using vorn_dsp::instrument::Instrument;

namespace {

TEST(LabDefinition, ShippedIdsWinOverFilesAndBuiltInsArePlayedAsBuiltIns) {
  const auto piano = render::Definition::from_arg("vorn-piano");
  ASSERT_TRUE(piano);
  // Shipped ids give the definition's text, while the plain id "piano" further down gives the enum
  // value; std::get throws if the wrong alternative is held.
  EXPECT_EQ(std::get<std::string>(piano->what), *vorn_instrument::suite::suite("vorn-piano"));
  const auto clav = render::Definition::from_arg("funk-clav");
  ASSERT_TRUE(clav);
  EXPECT_EQ(std::get<std::string>(clav->what), *vorn_instrument::signature("funk-clav"));
  const auto builtin = render::Definition::from_arg("piano");
  ASSERT_TRUE(builtin);
  EXPECT_TRUE(builtin->is_builtin());
  EXPECT_EQ(std::get<Instrument>(builtin->what), Instrument::Piano);
  EXPECT_EQ(render::Definition::from_arg("glass")->what, render::Definition{Instrument::Glass}.what);
}

TEST(LabDefinition, OtherTextsArePaths) {
  // The process id keeps test processes running side by side out of each other's directory.
  const fs::path dir = fs::path(VORN_TEST_BINARY_DIR) / ("lab-definition-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The working directory belongs to the whole process. It is restored and the files removed
  // before the first ASSERT, since a failing ASSERT returns at once and would leave later tests in
  // the wrong place.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir);
  // Only the capital letter separates this name from the built-in id "piano", so ids must match
  // case exactly. The content is not JSON, which shows that reading does not parse.
  std::ofstream("Piano") << "not json at all {";
  // A lone 0xE9 byte is é in Latin-1 but is not valid UTF-8, so the file can be opened and must
  // still be refused.
  std::ofstream("latin1.json") << "caf\xe9";
  const auto read = render::Definition::from_arg("Piano");
  const auto missing = render::Definition::from_arg("nowhere/def.json");
  const auto latin1 = render::Definition::from_arg("latin1.json");
  fs::current_path(cwd);
  fs::remove_all(dir);

  ASSERT_TRUE(read);
  EXPECT_EQ(std::get<std::string>(read->what), "not json at all {");
  EXPECT_EQ(missing.error(),
            "'nowhere/def.json' is neither a built-in id nor a readable definition file (No such file or directory)");
  EXPECT_TRUE(latin1.error().starts_with("'latin1.json' is neither a built-in id nor a readable definition file ("));
}

// A path is the caller's own, so a link to a definition is read through; what
// the link or the path names must still be a regular file of sane size.
TEST(LabDefinition, HostilePathsAreRefusedAtOnce) {
  const fs::path dir = fs::path(VORN_TEST_BINARY_DIR) / ("lab-hostile-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "real.json") << "{}";
  ASSERT_EQ(::symlink((dir / "real.json").c_str(), (dir / "link.json").c_str()), 0);
  EXPECT_EQ(std::get<std::string>(render::Definition::from_arg((dir / "link.json").string())->what), "{}");
  for (const auto kind : vorn_test::hostile_kinds) {
    const fs::path file = dir / vorn_test::hostile_name(kind);
    ASSERT_TRUE(vorn_test::place_hostile(file, kind));
    const auto read = render::Definition::from_arg(file.string());
    ASSERT_FALSE(read) << vorn_test::hostile_name(kind);
    // The oversized file is a regular one and is refused for its size, the limit being 4 MiB (4 *
    // 1024 * 1024 bytes). The other kinds are refused for what they are.
    const std::string cause = kind == vorn_test::Hostile::gigabyte ? "larger than 4194304 bytes" : "not a regular file";
    EXPECT_EQ(read.error(),
              "'" + file.string() + "' is neither a built-in id nor a readable definition file (" + cause + ")");
  }
  fs::remove_all(dir);
}

TEST(LabDefinition, MigratedPianos) {
  const std::string_view stock = *vorn_instrument::suite::suite("vorn-piano");
  // "piano" maps to the shipped text unchanged, whereas "lofi" below is the same definition with
  // five macro defaults replaced.
  EXPECT_EQ(render::migrated_piano("piano"), std::string(stock));
  EXPECT_FALSE(render::migrated_piano("rhodes"));
  EXPECT_FALSE(render::migrated_piano("no-such-id"));

  const auto lofi = render::migrated_piano("lofi");
  ASSERT_TRUE(lofi);
  // The expected text is built from the shipped definition itself, so edits to that definition
  // carry over and only the five settings are fixed here.
  auto expected = *vorn_base::json::parse(stock);
  const std::pair<const char*, double> settings[] = {
      {"pad_x", 0.15}, {"pad_y", 0.55}, {"k1", 0.5}, {"k2", 0.3}, {"k3", 0.1}};
  for (const auto& [name, value] : settings) {
    for (auto& m : expected["macros"])
      if (m["name"] == name) {
        m["default"] = value;
        break;
      }
  }
  // Compared as text, so the output must come from the same JSON writer with the same member
  // order.
  EXPECT_EQ(*lofi, vorn_base::json::dump(expected));
  EXPECT_EQ(lofi->find('\n'), std::string::npos);
}

}  // namespace
