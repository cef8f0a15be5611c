/*
 * Saves rack chains through the host and reads the library folder back, covering names, ids, file
 * contents and which files are passed over. Saving needs a folder set with set_rack_folder first.
 * The host's own chain list holds only what came from that folder, while the view's list counts
 * the shipped chains too and has the saved ones at its end. The last test ties a saved chain to a
 * strip through a SaveAs action.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/src/json.h"
#include "native-audio/src/control/host.h"
#include "test-support/src/hostile_files.h"
#include "test-support/src/host/racks.h"
#include "test-support/src/host/rig.h"
#include "test-support/src/temp_folder.h"

namespace vorn_native_audio::control {
namespace {

using vorn_test::host::Rig;
namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace rk = vorn_instrument::rack;

// Loads no song, as saving and listing chains directly on the host does not need one.
Rig rig_of() {
  auto made = vorn_test::host::make();
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  return std::move(*made);
}

// Directory iteration has no fixed order, so the names are sorted to make the result repeatable.
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The id inside the document is free of the file name, so a test can give two files the same id or
// one that a shipped chain has.
std::string chain_text(std::string_view id, std::string_view name) {
  rk::ChainDocument document{std::string(id), std::string(name), "", rack_host::from_format(vorn_test::host::rack_of({"eq"}).units), false};
  return json::dump_pretty(document.json());
}

// Keeps the host's order, so comparing the result checks the order of the listing as well as its
// contents.
std::vector<std::string> ids(const Host& host) {
  std::vector<std::string> out;
  for (const auto& c : host.racks().chains) out.push_back(c.id + "=" + c.name);
  return out;
}

TEST(RackChains, SavedChainsAreNamedCheckedAndKeptOnePerName) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  vorn_test::TempFolder library;
  // This subfolder does not exist yet. Setting it still raises the revision and lists nothing, and
  // the first accepted save creates it.
  const fs::path folder = library / "chains";
  const auto units = vorn_test::host::rack_of({"delay", "plate"}).units;
  EXPECT_EQ(host.save_chain("Warm", units).error(), "There is no library folder to save chains in.");

  const std::uint64_t revision = host.racks().revision;
  host.set_rack_folder(folder);
  EXPECT_EQ(host.racks().revision, revision + 1);
  EXPECT_TRUE(host.racks().chains.empty()) << "a missing folder lists nothing";

  std::string accented;
  // The limit counts characters, not bytes: 48 of these take 96 bytes in UTF-8 and pass, while a
  // 49th is refused.
  for (int i = 0; i < 48; ++i) accented += "é";
  struct Name {
    std::string name;
    bool accepted;
  };
  // Three spaces are refused like the empty name, because surrounding blanks are trimmed before
  // the length is judged.
  for (const Name& n : std::vector<Name>{{accented, true}, {accented + "é", false}, {"   ", false}, {"", false}}) {
    auto saved = host.save_chain(n.name, units);
    EXPECT_EQ(saved.has_value(), n.accepted) << n.name;
    if (!n.accepted) {
      EXPECT_EQ(saved.error(), "A saved chain needs a name of at most 48 characters.");
    }
  }

  // The trimmed name is what is stored and compared, so the save below without the spaces finds
  // this chain and replaces it under the same id.
  auto first = host.save_chain("  Night Bus  ", units);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->name, "Night Bus");
  auto second = host.save_chain("Night Bus", vorn_test::host::rack_of({"eq"}).units);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->id, first->id) << "the same name replaces";
  const auto names = files_in(folder);
  // Two saves leave one file, and no temporary file is left behind.
  EXPECT_EQ(std::count(names.begin(), names.end(), first->id + ".json"), 1);
  for (const auto& name : names) EXPECT_FALSE(name.ends_with(".partial")) << name;

  // The file is the pretty document and compiles back to what was saved.
  const std::string text = vorn_test::read_file(folder / (first->id + ".json"));
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(text, json::dump_pretty(*parsed));
  auto compiled = rk::compile_chain_document(*parsed);
  ASSERT_TRUE(compiled.has_value()) << compiled.error();
  // The comparison is with the second save, since its single eq replaced the delay and plate of
  // the first.
  EXPECT_EQ(*compiled, *second);
}

TEST(RackChains, AShippedOrTakenIdGetsANumber) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  vorn_test::TempFolder library;
  host.set_rack_folder(library.path);
  const rk::ChainDocument& shipped = rk::shipped_chains().front();
  // The clash below depends on this: the shipped name must turn into the shipped id, or the save
  // would get a free id without a number.
  ASSERT_EQ(rk::id_from_name(shipped.name), shipped.id);
  const auto units = vorn_test::host::rack_of({"eq"}).units;
  auto clash = host.save_chain(shipped.name, units);
  ASSERT_TRUE(clash.has_value()) << clash.error();
  EXPECT_EQ(clash->id, shipped.id + "-2");
  // The added mark makes this a different name that yields the same id. It therefore replaces
  // nothing, and with the plain id shipped and -2 taken it gets -3.
  auto again = host.save_chain(shipped.name + "!", units);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, shipped.id + "-3");
  // Saved chains clash among themselves as well: the names differ, but both come down to one id,
  // so the later one is numbered.
  auto mine = host.save_chain("Dust", units);
  auto other = host.save_chain("dust!", units);
  ASSERT_TRUE(mine && other);
  EXPECT_EQ(other->id, mine->id + "-2");
}

// The folder is shared with the tool server and the user: only ".json" is
// read, the first path wins an id, and a huge file or a FIFO is skipped at
// once instead of stalling the control thread.
TEST(RackChains, TheFolderIsReadWithCare) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  vorn_test::TempFolder folder;
  vorn_test::write_file(folder / "a.json", chain_text("dup", "First"));
  vorn_test::write_file(folder / "b.json", chain_text("dup", "Second"));
  vorn_test::write_file(folder / "c.JSON", chain_text("capital", "Capital"));
  vorn_test::write_file(folder / ".d.json.partial", chain_text("partial", "Partial"));
  // A file that claims a shipped chain's id is left out of the listing.
  vorn_test::write_file(folder / "e.json", chain_text(rk::shipped_chains().front().id, "Shipped"));
  vorn_test::write_file(folder / "f.json", "{ not json");
  std::string huge = chain_text("huge", "Huge");
  // Five MiB of blanks go in before the last character, where JSON allows them. The document stays
  // valid, so its size is the reason it is skipped.
  huge.insert(huge.size() - 1, std::string(5u << 20, ' '));
  vorn_test::write_file(folder / "g.json", huge);
  // Opening a FIFO for reading normally waits for a writer, which would hang the test here.
  ASSERT_TRUE(vorn_test::place_hostile(folder / "h.json", vorn_test::Hostile::fifo));
  vorn_test::write_file(folder / "z.json", chain_text("last", "Last"));
  host.set_rack_folder(folder.path);
  // Only a.json and z.json remain. The last file being listed shows that reading went on past the
  // bad ones.
  EXPECT_EQ(ids(host), (std::vector<std::string>{"dup=First", "last=Last"}));

  // The library saw the folder change.
  fs::remove(folder / "z.json");
  vorn_test::write_file(folder / "y.json", chain_text("new", "New"));
  // Taken after the files changed but before the host is told, so the rise by one belongs to
  // rack_files_changed.
  const std::uint64_t revision = host.racks().revision;
  const auto before = host.rack_state();
  host.rack_files_changed();
  EXPECT_EQ(ids(host), (std::vector<std::string>{"dup=First", "new=New"}));
  EXPECT_EQ(host.racks().revision, revision + 1);
  const auto view = host.rack_state();
  EXPECT_NE(view, before);
  // The view adds the two files' chains, dup and new, to the shipped ones.
  ASSERT_EQ(view->chains.size(), rk::shipped_chains().size() + 2);
  EXPECT_EQ(view->chains.back().id, "new");
  EXPECT_FALSE(view->chains.back().builtin);
  EXPECT_EQ(view->chains.back().units, 1u);
}

TEST(RackChains, SaveAsWritesTheChainIntoTheStrip) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  ASSERT_TRUE(vorn_test::host::load_song(host).has_value());
  vorn_test::TempFolder folder;
  host.set_rack_folder(folder.path);
  using A = vorn_core::rack::RackAction;
  ASSERT_TRUE(host.rack(A{A::Add{vorn_core::loop_format::RackStrip::master(), "eq", std::nullopt}}, 7).has_value());
  auto saved = host.rack(A{A::SaveAs{vorn_core::loop_format::RackStrip::master(), "Top"}}, 7);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // The strip now points at the saved chain: "Top" gives the id "top", the name is kept as typed,
  // and the strip counts as unchanged because it matches what was just written.
  EXPECT_EQ((*saved)->strips[7].chain, std::optional<std::string>("top"));
  EXPECT_EQ((*saved)->strips[7].name, std::optional<std::string>("Top"));
  EXPECT_FALSE((*saved)->strips[7].changed);
  EXPECT_EQ((*saved)->chains.back().id, "top");
  EXPECT_TRUE(fs::exists(folder / "top.json"));
}

}  // namespace
}  // namespace vorn_native_audio::control
