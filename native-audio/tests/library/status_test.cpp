/*
 * Checks the library's status document: the word shown for each instrument, the JSON text, and how
 * StatusWriter puts it on disk. Events change a State, Catalog::update wraps such a change and
 * raises the revision, and tick hands the resulting text to the writer. settle waits until that
 * text has been dealt with, so the tests call it before they look at written(). The file is
 * replaced by a rename from a hidden temporary, so a reader finds either the old document or the
 * new one.
 */
#include "native-audio/src/library/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instrument/src/library/status.h"
#include "native-audio/tests/library/library_support.h"

namespace vorn_native_audio::library {
namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
using test::quoted;
using test::read_file;
using test::shell;
using test::TempFolder;
using test::write_file;

// Python's own pretty form of the same document.
std::string python_pretty(const std::string& compact) {
  TempFolder scratch;
  write_file(scratch / "in.json", compact);
  // OrderedDict keeps the keys in the order they were read and ensure_ascii=False leaves accented
  // letters as they are, so the text can be compared byte for byte. write adds no newline at the
  // end, unlike print.
  return test::python(R"(import json, sys
from collections import OrderedDict
doc = json.load(open(sys.argv[1], encoding="utf-8"), object_pairs_hook=OrderedDict)
sys.stdout.write(json.dumps(doc, indent=2, ensure_ascii=False))
)",
                      scratch / "in.json");
}

// Brings four entries to different states through the events that lead there: harp is accepted and
// resident when a refusal arrives, lute fails with nothing loaded, zither is loading and oud is
// parked.
State sample_state() {
  State state;
  events::accepted(state, "harp", 2, 100);
  events::residency(state, "harp", true);
  // Quotes, a tab and accented letters make the writers agree on escaping as well as on layout.
  events::refused_kept(state, "harp", 2, 100, "the \"bells\" \u00e9t\u00e9\tfaded");
  events::load_failed(state, "lute",
                      load::Failure{{Issue::make("definition.json", "$.voice", "is missing"),
                                     Issue::make("low.wav", std::nullopt, "cannot read: gone")},
                                    std::nullopt, false},
                      false);
  events::folder_loading(state, "zither");
  events::parked(state, "oud", 5);
  state.entry_for("oud").warnings = {Issue::make("capture.json", "$", "is not a JSON object")};
  state.revision = 9;
  return state;
}

TEST(LibraryStatus, StateWordsFromStatusPlayingAndLoaded) {
  State state = sample_state();
  EXPECT_EQ(state_word(*state.entry("harp")), "last-good");
  EXPECT_EQ(state_word(*state.entry("lute")), "refused");
  EXPECT_EQ(state_word(*state.entry("zither")), "loading");
  EXPECT_EQ(state_word(*state.entry("oud")), "parked");
  // A resident instrument is playing even if it was parked last; in the same way harp reads
  // last-good and not refused, because it is still loaded.
  events::residency(state, "oud", true);
  EXPECT_EQ(state_word(*state.entry("oud")), "playing");
}

TEST(LibraryStatus, TheDocumentIsPythonsPrettyFormByteForByte) {
  for (const State& state : {State{}, sample_state()}) {
    const json::Value document = status_document(state, 1234);
    const std::string pretty = json::dump_pretty(document);
    EXPECT_EQ(pretty, python_pretty(json::dump(document)));
    EXPECT_EQ(status_text(state, 1234), pretty) << "the file's own writer agrees";
  }
  const json::Value empty = status_document(State{}, 7);
  EXPECT_EQ(json::dump_pretty(empty),
            "{\n  \"format\": \"vorn.library-status/1\",\n  \"revision\": 0,\n  \"written\": 7,\n  \"instruments\": []\n}");

  const json::Value document = status_document(sample_state(), 1);
  const json::Value& harp = document["instruments"][0];
  EXPECT_EQ(harp["id"], "harp");
  EXPECT_EQ(harp["state"], "last-good");
  EXPECT_EQ(harp["loaded"], true);
  EXPECT_EQ(harp["generation"], 2);
  const json::Value& lute = document["instruments"][1];
  // The reason repeats the message of the first issue, and both issues stay in errors. What isn't
  // known is written as null, not left out: the second issue has no path and lute has no
  // generation.
  EXPECT_EQ(lute["reason"], "is missing");
  EXPECT_EQ(lute["errors"].size(), 2u);
  EXPECT_TRUE(lute["errors"][1]["path"].is_null());
  EXPECT_TRUE(lute["generation"].is_null());
  std::vector<std::string> keys;
  // Iterating yields document order, so this fixes the order of the keys too.
  for (const auto& [key, value] : harp.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "stock", "origin", "state", "loaded", "generation", "reason",
                                            "errors", "warnings"}));
}

TEST(LibraryStatus, WrittenByRenameFromTheHiddenTemporary) {
  TempFolder scratch;
  const fs::path root = scratch / "library";
  const fs::path events = scratch / "events";
  fs::create_directories(root);
  // inotifywait reports itself ready on its error stream before it watches.
  const fs::path ready = scratch / "ready";
  ASSERT_TRUE(shell("(inotifywait -m -e create -e moved_to -e modify --format '%e %f' " + quoted(root) + " > " +
                    quoted(events) + " 2> " + quoted(ready) + " & echo $! > " + quoted(scratch / "pid") + ")"));
  // Waits at most 200 × 0.05 s, 10 s in sleeps; changes made before the watch stands would be
  // missing from the list.
  for (int i = 0; i < 200 && read_file(ready).find("Watches established") == std::string::npos; ++i) {
    ASSERT_TRUE(shell("sleep 0.05"));
  }
  Catalog catalog;
  StatusWriter writer;
  for (int i = 0; i < 10; ++i) {
    catalog.update([i](State& state) { events::residency(state, "harp", i % 2 == 0); });
    writer.tick(catalog, root);
    writer.settle();
    EXPECT_EQ(writer.written(), catalog.revision());
    writer.tick(catalog, root);  // a quiet tick writes nothing
    writer.settle();
  }
  ASSERT_TRUE(shell("jq -e . " + quoted(root / "library-status.json") + " > /dev/null"));
  // The last event is the tenth arrival; wait for it, then stop the watch.
  for (int i = 0; i < 200; ++i) {
    const std::string seen = read_file(events);
    std::size_t arrivals = 0;
    for (std::size_t at = seen.find("MOVED_TO"); at != std::string::npos; at = seen.find("MOVED_TO", at + 1)) ++arrivals;
    if (arrivals >= 10) break;
    ASSERT_TRUE(shell("sleep 0.05"));
  }
  ASSERT_TRUE(shell("kill $(cat " + quoted(scratch / "pid") + ")"));
  std::string expected;
  // Ten changes must leave exactly 30 lines. A write from a quiet tick, or one straight into the
  // visible file, would add lines of its own. Of a move only the arrival is watched, so a rename
  // gives one line.
  for (int i = 0; i < 10; ++i) {
    expected += "CREATE .library-status.json.tmp\nMODIFY .library-status.json.tmp\nMOVED_TO library-status.json\n";
  }
  EXPECT_EQ(read_file(events), expected);
}

TEST(LibraryStatus, AFailedWriteKeepsTheOldFileAndIsRetried) {
  TempFolder scratch;
  const fs::path root = scratch / "library";
  Catalog catalog;
  catalog.update([](State& state) { events::folder_loading(state, "harp"); });
  StatusWriter writer;
  writer.tick(catalog, root);
  writer.settle();
  ASSERT_EQ(writer.written(), 1u);
  const std::string before = read_file(root / "library-status.json");

  // A folder where the temporary goes makes every write fail, as an
  // unwritable root does.
  fs::create_directories(root / ".library-status.json.tmp");
  catalog.update([](State& state) { events::folder_loading(state, "lute"); });
  for (int i = 0; i < 2; ++i) {
    writer.tick(catalog, root);
    writer.settle();
  }
  EXPECT_EQ(writer.written(), 1u);
  EXPECT_EQ(read_file(root / "library-status.json"), before);

  fs::remove(root / ".library-status.json.tmp");
  // The catalog hasn't changed since the failures. This tick writes because written() is still 1
  // while the catalog is at 2.
  writer.tick(catalog, root);
  writer.settle();
  EXPECT_EQ(writer.written(), 2u);
  const auto document = json::parse(read_file(root / "library-status.json")).value();
  EXPECT_EQ(document["revision"], 2);
  EXPECT_EQ(document["instruments"].size(), 2u);
}

// The tick only hands the text over: ticks faster than the writer leave the
// newest revision in the file, and a writer dropped with a text in hand
// still puts it in place.
TEST(LibraryStatus, HandedTextsEndWithTheNewestRevisionInTheFile) {
  TempFolder scratch;
  const fs::path root = scratch / "library";
  // Returns a copy: auto drops the reference, so the value outlives the parsed temporary.
  const auto file_revision = [&] {
    return json::parse(read_file(root / "library-status.json")).value()["revision"];
  };
  Catalog catalog;
  {
    // The inner block ends the writer's life before the last checks; its destructor has to finish
    // the lute text, for which no settle is called.
    StatusWriter writer;
    for (int i = 0; i < 50; ++i) {
      catalog.update([i](State& state) { events::residency(state, "harp", i % 2 == 0); });
      writer.tick(catalog, root);
    }
    writer.settle();
    EXPECT_EQ(writer.written(), catalog.revision());
    EXPECT_EQ(file_revision(), catalog.revision());
    catalog.update([](State& state) { events::folder_loading(state, "lute"); });
    writer.tick(catalog, root);
  }
  EXPECT_EQ(file_revision(), catalog.revision());
  const auto document = json::parse(read_file(root / "library-status.json")).value();
  EXPECT_EQ(document["instruments"].size(), 2u);
  EXPECT_FALSE(fs::exists(root / ".library-status.json.tmp"));
}

}  // namespace
}  // namespace vorn_native_audio::library
