/*
 * Writes fitted results into temporary directories through write_library and reads the folders
 * back to check what landed on disk. folder_files turns a folder into a sorted map from relative
 * name to bytes, so two writes can be compared as whole folders. The cases cover a complete
 * capture, one the app's check refuses, one without a definition, and two threads writing to the
 * same folder. Expected values come from the result itself where possible, so the tests follow the
 * fixture's content.
 */
#include "instrument-lab/src/capture/fit/library.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "base/src/fnv1a.h"
#include "instrument/src/library/check.h"
#include "instrument-lab/tests/capture/fit/fixtures.h"
#include "instrument-lab/tests/tools.h"

namespace library = vorn_instrument_lab::capture::fit::library;
using namespace fit_test;

namespace {

std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Every file of the folder by relative name, but the lock file.
std::map<std::string, std::string> folder_files(const std::filesystem::path& folder) {
  // The map sorts by name, which gives a fixed order whatever order the directory iterator visits,
  // so tests can compare against literal lists.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    if (e.is_regular_file() && e.path().filename() != ".vorn.lock")
      out[std::filesystem::relative(e.path(), folder).string()] = read_text(e.path());
  return out;
}

}  // namespace

TEST(WriteLibrary, WritesTheFolderInOrderWithItsManifest) {
  const lab_test::TempDir dir;
  const auto result = small_result(220);
  const auto folder = library::write_library(result, dir.path());
  ASSERT_TRUE(folder) << folder.error();
  // The result gets its own folder inside the directory passed in; the later tests rely on that
  // name too.
  EXPECT_EQ(*folder, dir.path() / "small");
  const auto files = folder_files(*folder);
  std::vector<std::string> names;
  for (const auto& [name, bytes] : files) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"attitude.json", "capture.json", "definition.json", "environment.json",
                                             "room-ir.wav", "samples/60-1.wav", "samples/72-1.wav", "summary.txt"}));
  EXPECT_EQ(files.at("attitude.json"), json::dump_pretty(result.attitude) + "\n");
  // One newline separates the two summaries and none is added at the end, unlike attitude.json,
  // which gets a final newline.
  EXPECT_EQ(files.at("summary.txt"), result.report.summary() + "\n" + result.fit.summary());
  const auto capture = json::parse(files.at("capture.json"));
  ASSERT_TRUE(capture);
  std::vector<std::string> keys, listed;
  for (const auto& [k, v] : capture->items()) keys.push_back(k);
  // The keys are compared in document order, so moving a field within the manifest fails here even
  // though the JSON would mean the same.
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "id", "files", "analysis", "fit"}));
  for (const auto& e : (*capture)["files"]) listed.push_back(std::string(*json::find_str(e, "file")));
  // The manifest keeps its own order, not the alphabetical one of the folder map. It leaves out
  // itself and summary.txt.
  EXPECT_EQ(listed, (std::vector<std::string>{"definition.json", "samples/60-1.wav", "samples/72-1.wav", "attitude.json",
                                              "environment.json", "room-ir.wav"}));
  // The byte count is taken from the file just read, so it must match the size on disk. The 4800
  // frames at 48000 Hz are 0.1 s of sound.
  EXPECT_EQ(json::dump((*capture)["files"][1]),
            R"({"file":"samples/60-1.wav","what":"a zone's recording","rate":48000,"channels":2,"frames":4800,"bytes":)" +
                std::to_string(files.at("samples/60-1.wav").size()) + "}");
  EXPECT_TRUE(vorn_instrument::library::check::check_folder(*folder, vorn_instrument::library::check::maker_budget, 48000));
  // The same fit again gives the same files.
  ASSERT_TRUE(library::write_library(result, dir.path()));
  // Whole maps are compared, so a leftover file, a missing one or a byte that changes from run to
  // run would all fail.
  EXPECT_EQ(folder_files(*folder), files);
}

TEST(WriteLibrary, RefusedByTheCheckWritesNothing) {
  const lab_test::TempDir dir;
  // The first zone is pointed at a sample that the result does not contain, which makes the
  // definition unplayable while the rest of the result stays as it was.
  auto result = small_result(220);
  (*result.definition)["voice"]["sources"][0]["zones"][0]["file"] = "samples/missing.wav";
  const auto folder = library::write_library(result, dir.path());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("the app would not play this capture: ")) << folder.error();
  // A refusal must come before the final folder appears; a reader would otherwise find a
  // half-valid capture.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "small"));
}

TEST(WriteLibrary, CharacterOnlyWritesNoDefinitionAndRunsNoCheck) {
  const lab_test::TempDir dir;
  auto result = small_result(220, false);
  // Without the impulse there is no room-ir.wav to write, which leaves just the four text files in
  // the list below.
  result.impulse.reset();
  result.environment["chain"] = "not a chain";  // a check would refuse it
  const auto folder = library::write_library(result, dir.path());
  ASSERT_TRUE(folder) << folder.error();
  std::vector<std::string> names;
  for (const auto& [name, bytes] : folder_files(*folder)) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"attitude.json", "capture.json", "environment.json", "summary.txt"}));
}

TEST(WriteLibrary, TwoWritersOfOneIdNeverInterleave) {
  const lab_test::TempDir dir;
  // Both results go to the folder "small" but differ in content, so the hashes can tell which
  // writer a file came from.
  const auto a = small_result(220), b = small_result(330);
  std::map<std::string, std::uint64_t> of_a, of_b;
  {
    // Separate directories give an undisturbed reference for both results. The inner scope ends
    // their lifetime once the hashes are taken.
    const lab_test::TempDir one, two;
    ASSERT_TRUE(library::write_library(a, one.path()));
    ASSERT_TRUE(library::write_library(b, two.path()));
    for (const auto& [name, bytes] : folder_files(one.path() / "small")) of_a[name] = vorn_base::fnv1a64(bytes);
    for (const auto& [name, bytes] : folder_files(two.path() / "small")) of_b[name] = vorn_base::fnv1a64(bytes);
  }
  // The first round starts with no folder, while later rounds replace what the round before left
  // behind, so both situations are raced.
  for (int round = 0; round < 6; ++round) {
    std::thread first([&] { EXPECT_TRUE(library::write_library(a, dir.path())); });
    std::thread second([&] { EXPECT_TRUE(library::write_library(b, dir.path())); });
    // Both threads must be joined before the folder is read, since the lambdas also borrow the
    // results and the directory by reference.
    first.join();
    second.join();
    std::map<std::string, std::uint64_t> now;
    for (const auto& [name, bytes] : folder_files(dir.path() / "small")) now[name] = vorn_base::fnv1a64(bytes);
    // Either writer may finish last, but the folder must be entirely one result: a mix of files
    // from both equals neither map.
    EXPECT_TRUE(now == of_a || now == of_b) << "round " << round;
  }
}
