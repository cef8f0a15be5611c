// The instrument write, patch, read and description tools against a real
// library folder and the instrument layer's own checks.
#include "mcp/src/tools/instruments.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "instrument/src/chain/apply_character.h"
#include "instrument/src/chain/character.h"
#include "mcp/src/tools/patch.h"
#include "mcp/src/util.h"
#include "mcp/tests/tools/fixture.h"

namespace vorn_mcp::tools::test {
namespace {

using namespace instruments;

// Adds put_instrument helpers to the tool fixture. They go through the tool itself, not straight
// to disk, so the tests start from the folders it really leaves.
struct Instruments : ToolTest {
  // put_instrument's arguments for the two-zone instrument `id`: a by base64, b by `from`.
  Value sampled_put(std::string_view id) const {
    // The file lies outside the library, so `from` has to copy it in. It is written once and
    // reused by later calls in the same test.
    const fs::path b = outside / "b.wav";
    // 660 Hz against the 440 Hz of a.wav gives the two samples different bytes, so a swap of the
    // two would show when they are read back.
    if (!fs::exists(b)) library::test::put(b, wav(660));
    Value args = Value::object();
    args["definition"] = parse(sampled(id, {"samples/a.wav", "samples/b.wav"}));
    args["samples"] = Value::array();
    args["samples"].push_back(Value{{"file", "samples/a.wav"}, {"wav_base64", util::base64_encode(wav())}});
    args["samples"].push_back(Value{{"file", "samples/b.wav"}, {"from", b.string()}});
    return args;
  }
  // Like ok(), but for arguments already built as a Value. A refusal fails the test and yields an
  // empty Output, so later checks on its text fail too instead of crashing here.
  Output put(const Value& args) const {
    auto got = put_instrument(ctx(), args);
    EXPECT_TRUE(got) << (got ? "" : got.error().message);
    return got ? std::move(*got) : Output{};
  }
  // A library instrument made by the tool itself.
  void keys(std::string_view extra = "") const {
    Value d = parse(library::test::real_definition("keys"));
    // `extra` is JSON text merged over the ready definition before the put; an empty one leaves
    // the definition as it is.
    if (!extra.empty()) patch::merge(d, parse(extra));
    put(Value{{"definition", d}});
  }
};

// Names in the order they arrived in a folder (renamed or closed after writing).
struct Arrivals {
  // Non-blocking, so that names() gets an error from read once the queue is empty instead of
  // waiting for another event.
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Maps each watch descriptor to the text put before its file names, since an event carries only
  // the bare name within its folder.
  std::map<int, std::string> prefix;
  void watch(const fs::path& folder, std::string name) {
    // The folder must exist already. IN_MOVED_TO reports a file renamed into place, IN_CLOSE_WRITE
    // one written there directly, so either way of storing a file is seen when its content is
    // complete.
    prefix[::inotify_add_watch(fd, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE)] = std::move(name);
  }
  // Reading drains the queue: a second call returns only what has arrived since the first.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // The bytes are read as inotify_event structures, so the buffer needs their alignment.
    alignas(inotify_event) char buffer[65536];
    ssize_t n;
    // One read may return many events, and the loop goes on until read gives no more bytes; on an
    // empty queue that is -1, which ends it.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        // An event about the watched folder itself has len 0 and carries no name.
        const std::string name = e->len ? e->name : "";
        // Names with a leading dot are left out, so a hidden temporary file does not count as an
        // arrival. A file a.wav in the second folder of the test below becomes "samples/a.wav".
        if (!name.empty() && !name.starts_with('.')) out.push_back(prefix.at(e->wd) + name);
        // Events vary in size: the name follows the fixed part, and len counts its padding too, so
        // this lands exactly on the next event.
        p += sizeof(inotify_event) + e->len;
      }
    }
    return out;
  }
  // Closing the descriptor also drops its watches.
  ~Arrivals() { ::close(fd); }
};

TEST_F(Instruments, PutsASampledCopyDefinitionLastThenReplacesIt) {
  // Both folders are made before the put because a watch needs an existing folder. The put must
  // still say "Added" and replaced false, so a folder without a definition does not count as an
  // instrument.
  fs::create_directories(instrument("x") / "samples");
  Arrivals arrivals;
  arrivals.watch(instrument("x"), "");
  arrivals.watch(instrument("x") / "samples", "samples/");

  const Output first = put(sampled_put("x"));
  const std::string folder = instrument("x").string();
  // The place is taken from the reply's own app.where, so this checks that the sentence and the
  // structured field agree, not what the place is called.
  const std::string tail =
      " The person finds it as 'Sampled x' in " + std::string(json::find_str(first.structured["app"], "where").value_or("?")) +
      ". The running app reads it within a second or two (its live state reads pending until then: ask "
      "get_instrument again); ask them to pick it there (a refused one is greyed out with its reason).";
  EXPECT_EQ(first.text,
            "Added 'x' (sampled) in " + folder + ": wrote samples/a.wav, samples/b.wav, definition.json." + tail);
  // The samples come in the order of the arguments, and the definition after them.
  EXPECT_EQ(json::dump(first.structured["written"]), R"(["samples/a.wav","samples/b.wav","definition.json"])");
  EXPECT_EQ(first.structured["replaced"], false);
  EXPECT_EQ(json::dump(first.structured["pruned"]), "[]");
  std::vector<std::string> keys;
  // Compares the order of the members as well as their names, so a new or moved member in the
  // reply has to be entered here too.
  for (const auto& member : first.structured.items()) keys.push_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "folder", "replaced", "written", "pruned", "folder_characters",
                                            "warnings", "info", "app", "live"}));

  const std::string stored = library::test::slurp(instrument("x") / "definition.json");
  EXPECT_TRUE(stored.ends_with("}\n"));
  // Parsing and printing the stored text again must give the same bytes, which pins the layout,
  // the member order and the single newline at the end.
  EXPECT_EQ(stored, json::dump_pretty(parse(stored)) + "\n");
  // sampled() writes no origin, so the tool must have added it.
  EXPECT_EQ(json::find_str(parse(stored), "origin"), "builder");
  // The base64 sample and the copied one must both arrive byte for byte.
  EXPECT_EQ(library::test::slurp(instrument("x") / "samples/a.wav"), wav());
  EXPECT_EQ(library::test::slurp(instrument("x") / "samples/b.wav"), wav(660));
  // Must be read before the second put, whose events would otherwise mix with these.
  const auto arrived = arrivals.names();
  ASSERT_FALSE(arrived.empty());
  // A program that reacts to definition.json then finds the samples it names already in place.
  // Written first, the definition could be loaded with its zones missing.
  EXPECT_EQ(arrived.back(), "definition.json");
  // A definition written twice would appear early as well as last, and the check above alone would
  // not notice.
  EXPECT_EQ(std::count(arrived.begin(), arrived.end(), "definition.json"), 1);
  // Both samples must be seen, but their order between themselves is left open.
  EXPECT_NE(std::find(arrived.begin(), arrived.end(), "samples/a.wav"), arrived.end());
  EXPECT_NE(std::find(arrived.begin(), arrived.end(), "samples/b.wav"), arrived.end());

  // The same arguments again: the definition now exists, so the wording and the flag both turn to
  // a replacement.
  const Output again = put(sampled_put("x"));
  EXPECT_TRUE(again.text.starts_with("Replaced 'x' (sampled) in ")) << again.text;
  EXPECT_EQ(again.structured["replaced"], true);

  // No samples are sent with this check, so both zones must be satisfied by the files the puts
  // left in the folder.
  Value check = Value::object();
  check["definition"] = parse(sampled("x", {"samples/a.wav", "samples/b.wav"}));
  // The snapshot is taken after both puts, so any difference later can come only from the
  // validation.
  const auto before = everything();
  auto valid = validate_instrument(ctx(), check);
  ASSERT_TRUE(valid) << valid.error().message;
  EXPECT_EQ(valid->text, "Valid: 'x' (sampled) plays as the app checks it; nothing was written.");
  EXPECT_EQ(valid->structured["would_replace"], true);
  EXPECT_EQ(valid->structured["valid"], true);
  EXPECT_EQ(everything(), before);
}

TEST_F(Instruments, RefusalsLeaveTheLibraryAsItWas) {
  // The library starts with an instrument 'x' in it, the id most of the cases use, so a refused
  // put that had already touched the old files would show in the snapshot.
  put(sampled_put("x"));
  // Opening a FIFO to read blocks until someone opens it to write. The tool therefore has to look
  // at the file type before it opens the path, or this test would hang.
  const fs::path fifo = outside / "fifo.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A real sample, so that only the NUL after its name can refuse it.
  const fs::path real = outside / "real.wav";
  std::ofstream(real, std::ios::binary) << wav();
  // Taken once, after the setup; each refusal below is compared with this same state.
  const auto before = everything();

  // The files are named as b, a, b on purpose: the first message below lists them as a, b, which
  // shows that the list is sorted and free of duplicates.
  const std::string named = sampled("x", {"samples/b.wav", "samples/a.wav", "samples/b.wav"});
  // Pairs a definition with exactly one sample entry, so the errors about it point at
  // $.samples[0].
  const auto with = [&](std::string_view definition, std::string_view sample) {
    Value args = Value::object();
    args["definition"] = parse(definition);
    args["samples"] = Value::array({parse(sample)});
    return args;
  };
  const std::string good = util::base64_encode(wav());
  // `in` says which document the path belongs to: the tool's arguments or the definition inside
  // them.
  struct Case {
    Value args;
    std::string in, path, message;
  };
  const Case cases[] = {
      {with(named, R"({"file": "samples/c.wav", "wav_base64": ")" + good + "\"}"), "arguments", "$.samples[0].file",
       "the definition names no zone or impulse file 'samples/c.wav' (it names: samples/a.wav, samples/b.wav)"},
      {with(named, R"({"file": "samples/a.wav", "wav_base64": ")" + good + R"(", "from": "/etc/hostname"})"),
       "arguments", "$.samples[0]", "give from (a local file) or wav_base64, one of them"},
      {with(named, R"({"file": "samples/a.wav"})"), "arguments", "$.samples[0]",
       "give from (a local file) or wav_base64, one of them"},
      {with(named, R"({"file": "samples/a.wav", "from": ")" + outside.string() + "\"}"), "arguments",
       "$.samples[0].from", outside.string() + " is not a file of at most 512 MiB"},
      {with(named, R"({"file": "samples/a.wav", "from": ")" + fifo.string() + "\"}"), "arguments",
       "$.samples[0].from", fifo.string() + " is not a file of at most 512 MiB"},
      {with(named, R"({"file": "samples/a.wav", "from": ")" + (outside / "none.wav").string() + "\"}"), "arguments",
       "$.samples[0].from", (outside / "none.wav").string() + ": No such file or directory"},
      {with(named, R"({"file": "samples/a.wav", "from": ")" + real.string() + R"(\u0000.txt"})"), "arguments",
       "$.samples[0].from", "holds a NUL character, which no file path can hold"},
      {with(named, R"({"file": "samples/a.wav", "wav_base64": "abc$"})"), "arguments", "$.samples[0].wav_base64",
       "base64: unexpected character at byte 3"},
      {Value{{"definition", parse(sampled("vorn-piano", {"samples/a.wav"}))}}, "definition", "$.id",
       "'vorn-piano' is a built-in instrument; library instruments take another id"},
      {Value{{"definition", parse(sampled("x", {"samples/a.wav"}))}, {"id", "y"}}, "arguments", "$.id",
       "is 'y' but the definition's id is 'x'; they must match"},
  };
  for (const Case& c : cases) {
    expect_error(refused(put_instrument, c.args), c.in, c.path, c.message);
    // Checked inside the loop, so that a leftover is blamed on the case that made it.
    EXPECT_EQ(everything(), before) << c.message;
  }
  // The app's check refuses a sample a put has already staged: the staging
  // goes with the refusal, which is the one a validation gives from memory.
  const Value broken = with(named, R"({"file": "samples/a.wav", "wav_base64": ")" +
                                        util::base64_encode("RIFF, but not a wave") + "\"}");
  // The base64 itself is well formed, so the refusal comes from the check of the decoded bytes and
  // not from the decoder.
  const auto put_refusal = refused(put_instrument, broken);
  const auto validate_refusal = refused(validate_instrument, broken);
  // Here `in` names the sample file, not "arguments": the fault lies within the file's content.
  EXPECT_EQ(put_refusal.in.value_or(""), "samples/a.wav");
  // Put and validation must give the same message and source, so an agent can trust a validation
  // to foretell what a put will say.
  EXPECT_EQ(put_refusal.message, validate_refusal.message);
  EXPECT_EQ(put_refusal.in, validate_refusal.in);
  // Would also catch a staging file or folder left in the library by the refused put.
  EXPECT_EQ(everything(), before);
}

TEST_F(Instruments, DroppingAndPruningAndFolderCharacters) {
  Value args = sampled_put("x");
  put(args);
  library::test::put(instrument("x") / "samples/old.wav", wav(220));
  library::test::put(instrument("x") / "notes.txt", "mine");
  // A folder attitude the definition's own would yield to.
  Value own = parse(sampled("x", {"samples/a.wav", "samples/b.wav"}));
  // Starts from a ready character so that the file is valid, then takes an id of its own.
  Value character = parse(*vorn_instrument::chain::character("worn-cassette"));
  character["id"] = "my-tape";
  library::test::put(instrument("x") / "attitude.json", json::dump_pretty(character) + "\n");

  // Gives the definition an attitude of its own; with the folder's attitude.json also there, the
  // two compete and the put has a reason to warn.
  auto applied = vorn_instrument::chain::apply_character(json::dump(own), json::dump(character), false);
  ASSERT_TRUE(applied) << applied.error().message;
  // Sends no samples: the files of the first put are still in the folder, so only definition.json
  // is written.
  Value kept = Value{{"definition", parse(*applied)}};
  const Output warned = put(kept);
  EXPECT_NE(warned.text.find(": wrote definition.json. Note: the folder's attitude.json replaces this definition's "
                             "attitude when the app loads it (drop_folder_characters removes it). The person"),
            std::string::npos)
      << warned.text;
  // The warning does not remove the file; it stays until a put asks for that.
  EXPECT_EQ(json::dump(warned.structured["folder_characters"]), R"(["attitude.json"])");

  // The folder holds no environment file, so naming one that is absent must not be refused.
  kept["drop_folder_characters"] = Value::array({"environment", "attitude"});
  kept["prune_samples"] = true;
  const Output dropped = put(kept);
  // Lists only the sample. The dropped attitude.json is not reported as pruned, though it goes in
  // the same call.
  EXPECT_EQ(json::dump(dropped.structured["pruned"]), R"(["samples/old.wav"])");
  EXPECT_EQ(json::dump(dropped.structured["folder_characters"]), "[]");
  EXPECT_EQ(json::dump(dropped.structured["warnings"]), "[]");
  EXPECT_FALSE(fs::exists(instrument("x") / "attitude.json"));
  EXPECT_FALSE(fs::exists(instrument("x") / "samples/old.wav"));
  // Still named by a zone, so pruning has to keep it.
  EXPECT_TRUE(fs::exists(instrument("x") / "samples/a.wav"));
  EXPECT_EQ(library::test::slurp(instrument("x") / "notes.txt"), "mine");
}

TEST_F(Instruments, PatchEdgeTable) {
  keys();
  const fs::path file = instrument("keys") / "definition.json";
  // Returns the raw result, so the same helper serves the patches that succeed and those that are
  // refused.
  const auto patched = [&](std::string_view patch, bool validate_only = false) {
    Value args = Value::object();
    args["id"] = "keys";
    args["patch"] = parse(patch);
    if (validate_only) args["validate_only"] = true;
    return patch_instrument(ctx(), args);
  };

  auto renamed = patched(R"([{"op": "replace", "path": "/name", "value": "Renamed"}])");
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_TRUE(renamed->text.starts_with("Applied 1 change to 'keys'. Replaced 'keys' (")) << renamed->text;
  EXPECT_EQ(renamed->structured["patched"], 1);
  std::vector<std::string> order;
  // Read back from disk, so the order checked is that of the stored file and not of the reply.
  const Value written = parse(library::test::slurp(file));
  for (const auto& member : written.items()) order.push_back(member.key());
  // Replacing a member takes it out and adds it at the end, and the last member fills the gap.
  // With name third and origin last, as in "format, id, name, ..., origin", the result is "format,
  // id, origin, ..., name".
  EXPECT_EQ(order.back(), "name");
  EXPECT_EQ(order[2], "origin") << "the last member takes the old place";

  // An object instead of an array is a merge patch: a value sets a member and null removes it.
  // Each of the two members counts as one change.
  auto merged = patched(R"({"description": "Soft keys", "tags": null})");
  ASSERT_TRUE(merged) << merged.error().message;
  EXPECT_TRUE(merged->text.starts_with("Applied 2 changes to 'keys'. ")) << merged->text;
  EXPECT_EQ(json::find_str(parse(library::test::slurp(file)), "description"), "Soft keys");

  // Taken after the two successful patches; the refusals and the validation below must all leave
  // exactly this text.
  const std::string before = library::test::slurp(file);
  struct Case {
    std::string patch, in, path, message;
  };
  // In the first case the add succeeds and the test after it fails, so the stored file shows that
  // a patch applies as a whole or not at all. The path then names the second operation,
  // $.patch[1]. A changed id is reported in "patch" instead, since it is only seen in the patched
  // result.
  const Case cases[] = {
      {R"([{"op": "add", "path": "/description", "value": "x"}, {"op": "test", "path": "/gm_program", "value": 5}])",
       "arguments", "$.patch[1]", "test failed: \"/gm_program\" is not 5"},
      {R"([{"op": "replace", "path": "/id", "value": "other"}])", "patch", "$",
       "the patch changes the definition's id; it must stay 'keys'"},
      {R"([{"op": "move", "from": "/voice", "path": "/voice/chain/0"}])", "arguments", "$.patch[0]",
       "cannot move a value into itself"},
      {R"([{"op": "remove", "path": "/voice/sources/-"}])", "arguments", "$.patch[0]", "'-' is not an array index"},
  };
  for (const Case& c : cases) {
    auto got = patched(c.patch);
    ASSERT_FALSE(got) << c.patch;
    expect_error(got.error(), c.in, c.path, c.message);
    // Compares the file's bytes, so even a rewrite with another layout would be noticed.
    EXPECT_EQ(library::test::slurp(file), before);
  }
  // Index forms and a named member a/b reach the same places.
  auto forms = patched(
      R"([{"op": "test", "path": "/voice/sources/+0/type", "value": "modal"},
          {"op": "test", "path": "/voice/sources/00/type", "value": "modal"},
          {"op": "add", "path": "/voice/sources/0/modes/-", "value": {"ratio": 2, "level": 0.5}}])",
      true);
  ASSERT_TRUE(forms) << forms.error().message;
  EXPECT_TRUE(forms->text.starts_with("Checked 3 changes to 'keys'. Valid: 'keys' (")) << forms->text;
  EXPECT_EQ(forms->structured["patched"], 3);
  // The array held one mode, and the add through "-" made it two; the reply carries the patched
  // definition, although the file does not.
  EXPECT_EQ(forms->structured["definition"]["voice"]["sources"][0]["modes"].size(), 2u);
  EXPECT_EQ(forms->structured["valid"], true);
  // validate_only was set, so the accepted patch must not reach the disk.
  EXPECT_EQ(library::test::slurp(file), before);

  // An empty patch is allowed and still goes through the put, so the text says "Replaced" after
  // zero changes.
  auto none = patched("[]");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->text.starts_with("Applied 0 changes to 'keys'. Replaced")) << none->text;

  // The patch is empty and so harmless in itself; only the built-in id can be the reason for the
  // refusal.
  expect_error(refused(patch_instrument, Value{{"id", "vorn-piano"}, {"patch", Value::array()}}), "arguments", "$.id",
               "'vorn-piano' is a built-in, which is read-only: copy it under a new id with put_instrument");
}

TEST_F(Instruments, RemoveThenAddAgain) {
  keys();
  const Output removed = ok(remove_instrument, R"({"id": "keys"})");
  // Copied into a string of its own, with "" for a missing member, so a reply without a trash path
  // fails the checks below.
  const std::string trash(json::find_str(removed.structured, "trash").value_or(""));
  EXPECT_EQ(removed.text, "Removed 'keys' from the library; its folder is in " + trash + " for now.");
  // The definition is still in the folder under the trash path, so a removal does not delete it at
  // once.
  EXPECT_TRUE(fs::exists(fs::path(trash) / "definition.json"));
  EXPECT_EQ(removed.structured["removed"], true);
  // The instrument must be gone for the tools as well, so a second removal finds nothing under the
  // id.
  expect_error(refused(remove_instrument, Value{{"id", "keys"}}), "arguments", "$.id", "no library instrument 'keys'");
  auto again = put_instrument(ctx(), Value{{"definition", parse(library::test::real_definition("keys"))}});
  ASSERT_TRUE(again);
  // "Added" and not "Replaced": the removed folder must not count as an earlier version.
  EXPECT_TRUE(again->text.starts_with("Added 'keys'"));
}

TEST_F(Instruments, ReadingListsAndAdvices) {
  // Listed before keys() puts anything, because the text must end with the empty library.
  const Output listed = ok(list_instruments, "{}");
  EXPECT_EQ(listed.structured["names_note"],
            "each entry's app.name is the exact name the app shows (null and app.shown false when the app does not "
            "show it; app.opens_as says what it opens on). Stock instruments (vorn-piano ...) are read-only like the "
            "built-ins: render, compare and copy them by id");
  // Fixed counts: adding or taking away a stock or built-in instrument needs a change here.
  EXPECT_EQ(listed.structured["stock"].size(), 11u);
  EXPECT_EQ(listed.structured["builtins"].size(), 9u);
  EXPECT_TRUE(listed.text.ends_with(", Builder and Custom folders): empty.")) << listed.text;

  // Fetches only the text of the reply; most of the advice checked below stands at its very end.
  const auto text_of = [&](std::string_view id) { return ok(get_instrument, R"({"id": ")" + std::string(id) + "\"}").text; };
  const std::string piano_advice =
      "This legacy definition names an external piano bank. A library copy must name its own file zones (samples it "
      "carries, e.g. from capture_instrument), or it will not play.";
  EXPECT_TRUE(text_of("piano").ends_with(piano_advice));
  EXPECT_TRUE(text_of("lofi").ends_with(piano_advice));
  EXPECT_TRUE(text_of("organ").ends_with(
      "A library copy of it cannot play as it is: the scanner_chorus and rotary_cabinet bus blocks are the built-in "
      "Organ's own. Drop them and put a rotary block in the attitude (as the stock Organ, vorn-organ, does); then it "
      "plays live."));
  const std::string glass = text_of("glass");
  EXPECT_NE(glass.find(": a read-only built-in. In the app: "), std::string::npos) << glass;
  EXPECT_TRUE(glass.ends_with("Copy it, change it and put it under a new id."));
  EXPECT_NE(text_of("vorn-piano").find(": a read-only stock instrument. In the app: 'Piano' in "), std::string::npos);

  keys();
  // Broken JSON in the capture file must not make the instrument unreadable. The read succeeds,
  // and capture_fit is null.
  library::test::put(instrument("keys") / "capture.json", "{ broken");
  const Output library_one = ok(get_instrument, R"({"id": "keys"})");
  EXPECT_TRUE(json::is_null(library_one.structured["capture_fit"]));
  EXPECT_TRUE(json::is_null(library_one.structured["effective"]));
  // An object here, while the reply to a put gives folder_characters as an array; the two shapes
  // must not be mixed up.
  EXPECT_EQ(json::dump(library_one.structured["folder_characters"]), "{}");
  // The two files are definition.json and the broken capture.json, which is counted although it
  // cannot be parsed.
  EXPECT_EQ(library_one.text, "Test sine (modal), library instrument in " + instrument("keys").string() + ": 2 files.");

  // The target is readable and valid JSON, so the refusal must come from the link itself. This
  // comes last because the instrument cannot be read once the link is there.
  library::test::put(outside / "attitude.json", "{}");
  fs::create_symlink(outside / "attitude.json", instrument("keys") / "attitude.json");
  auto linked = get_instrument(ctx(), Value{{"id", "keys"}});
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().message.find("symbolic link"), std::string::npos) << linked.error().message;
}

TEST_F(Instruments, ListBlocksKeyOrder) {
  const auto keys_of = [](const Value& v) {
    std::vector<std::string> out;
    for (const auto& member : v.items()) out.push_back(member.key());
    return out;
  };
  const Output plain = ok(list_blocks, "{}");
  EXPECT_EQ(keys_of(plain.structured),
            (std::vector<std::string>{"format", "voice_families", "budget_units", "ns_per_unit", "character_format",
                                      "builtins", "chain_blocks", "chain_block_catalog", "bus_budget_units", "fields",
                                      "characters"}));
  EXPECT_TRUE(plain.text.starts_with("Format vorn.instrument/1. Voice families (a voice's first source picks one; "));
  EXPECT_TRUE(plain.text.ends_with(". A voice costs at most 48 units, a bus chain at most 160.")) << plain.text;
  const Output full = ok(list_blocks, R"({"include_schemas": true})");
  // With schemas the members stand in another order: voice_families, second in the plain reply,
  // comes last, and its place is taken by schema. The positions are checked one by one because the
  // rest of the order is not fixed here.
  const auto all = keys_of(full.structured);
  EXPECT_EQ(all[1], "schema");
  EXPECT_EQ(all[5], "character_schema");
  EXPECT_EQ(all.back(), "voice_families");
}

TEST_F(Instruments, DescribeParameters) {
  // A definition with a character applied has chain parameters to describe.
  auto worn = vorn_instrument::chain::apply_character(library::test::real_definition("tape-keys"),
                                                      *vorn_instrument::chain::character("worn-cassette"), false);
  ASSERT_TRUE(worn) << worn.error().message;
  Value args = Value{{"definition", parse(*worn)}};
  auto described = describe_parameters(ctx(), args);
  ASSERT_TRUE(described) << described.error().message;
  const Value& parameters = described->structured["parameters"];
  // Without this an empty list would let the loop below pass with nothing checked.
  ASSERT_FALSE(parameters.empty());
  EXPECT_TRUE(described->text.starts_with("tape-keys: " + std::to_string(parameters.size()) + " chain parameters ("))
      << described->text;
  // The closing sentence is expected only when the reply has no macros.
  if (described->structured["macros"].empty()) {
    EXPECT_TRUE(described->text.ends_with(". No own environment: it plays into the song's shared room."))
        << described->text;
  }
  for (const Value& p : parameters) {
    for (std::string_view key : {"default", "value"}) {
      const Value& v = p[std::string(key)];
      ASSERT_TRUE(json::is_null(v) || v.is_number()) << json::dump(p);
      // Null is allowed and skipped. A number must already be rounded to six decimals: 0.123457
      // passes, while 0.1234567 would round to 0.123457 and fail.
      if (auto d = json::as_f64(v)) {
        EXPECT_EQ(*d, std::round(*d * 1e6) / 1e6) << json::dump(p);
      }
    }
  }

  // Adds the bad control to arguments just accepted, so nothing else can cause the refusal.
  args["controls"] = Value{{"variation", "nope"}};
  auto unknown = describe_parameters(ctx(), args);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message.starts_with("phrase.controls.variation: ")) << unknown.error().message;
  // The message names the exact control, while the path stops at the controls argument.
  EXPECT_EQ(unknown.error().path.value_or(""), "$.controls");

  const Output plain = ok(describe_parameters, R"({"instrument": "glass"})");
  EXPECT_TRUE(json::is_array(plain.structured["standard_controls"]));
  // With neither an id nor a definition the error points at instrument, the first of the two
  // choices.
  expect_error(refused(describe_parameters, Value::object()), "arguments", "$.instrument",
               "give an instrument id or an inline definition");
}

// Agent clients may reorder what they read; the server emits members as built.
TEST(InstrumentRows, SchemasKeepTheirMemberOrder) {
  using Keys = std::vector<std::string>;
  const auto keys_of = [](const Value& v) {
    Keys out;
    for (const auto& member : v.items()) out.push_back(member.key());
    return out;
  };
  const auto rows = tools();
  // Must come before the indexing below, which relies on eight rows. Rows are picked by position:
  // 3 is put, 5 is patch and 7 is describe, so inserting a row shifts them and these numbers must
  // follow.
  ASSERT_EQ(rows.size(), 8u);
  const Value put = rows[3].schema();
  EXPECT_EQ(keys_of(put), (Keys{"type", "additionalProperties", "properties", "required"}));
  EXPECT_EQ(keys_of(put["properties"]), (Keys{"definition", "id", "samples", "drop_folder_characters", "prune_samples"}));
  EXPECT_EQ(keys_of(put["properties"]["samples"]), (Keys{"type", "maxItems", "description", "items"}));
  // Within an item `required` stands before `properties`, the reverse of the top level, so the two
  // lists cannot share one constant.
  EXPECT_EQ(keys_of(put["properties"]["samples"]["items"]), (Keys{"type", "additionalProperties", "required", "properties"}));
  EXPECT_EQ(keys_of(put["properties"]["samples"]["items"]["properties"]), (Keys{"file", "from", "wav_base64"}));
  EXPECT_EQ(keys_of(put["properties"]["drop_folder_characters"]), (Keys{"type", "maxItems", "items", "description"}));
  const Value described = rows[7].schema();
  EXPECT_EQ(keys_of(described), (Keys{"type", "additionalProperties", "properties"}));
  EXPECT_EQ(keys_of(described["properties"]), (Keys{"instrument", "definition", "files_from", "characters", "controls"}));
  // Only the properties of the patch row are pinned, not the order around them.
  EXPECT_EQ(keys_of(rows[5].schema()["properties"]), (Keys{"id", "patch", "validate_only"}));
}

}  // namespace
}  // namespace vorn_mcp::tools::test
