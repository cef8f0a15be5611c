/*
 * Checks, writes, patches, removes, lists and describes instruments for the tool server. Put,
 * validate and patch share put_checked, which compiles the definition, settles its id, works out
 * which folder characters stay, loads samples, runs the library's own check and only then changes
 * the instrument's folder. Samples of a write go through a staging folder that is removed however
 * the call ends; those of a validation stay in memory. The reading tools resolve an id to a
 * library folder or a shipped text, compile it, and answer with a sentence and a structured
 * record. The rows at the end tie tool names to schemas and handlers.
 */
#include "mcp/src/tools/instruments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/src/invariant.h"
#include "instrument-lab/src/list_blocks.h"
#include "instrument-lab/src/render/controls.h"
#include "instrument-lab/src/render/definition.h"
#include "instrument/src/compile/instrument.h"
#include "instrument/src/families/families.h"
#include "mcp/src/text.h"
#include "mcp/src/tools/builders.h"
#include "instrument/src/chain/apply_character.h"
#include "instrument/src/compile/sampled.h"
#include "instrument/src/compile/tonewheel.h"
#include "instrument/src/library/files.h"
#include "instrument/src/library/write.h"
#include "mcp/src/library/info.h"
#include "mcp/src/library/status.h"
#include "mcp/src/tools/patch.h"
#include "mcp/src/tools/source.h"
#include "mcp/src/util.h"

namespace vorn_mcp::tools::instruments {
namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace compile = vorn_instrument::compile;
using error::ToolError;
using vorn_dsp::chain::Field;

// Used for the refusal text in read_sample, where the integer division drops fractions: a limit of
// 1572864 bytes reads as 1 MiB.
constexpr std::uint64_t mib = 1048576;

// Falls back when the key is missing or does not hold a string. The result is an owned copy, so it
// stays valid after the object is moved into a record, which the callers here do soon afterwards.
std::string text_or(const Value& object, std::string_view key, std::string_view otherwise) {
  return std::string(json::find_str(object, key).value_or(otherwise));
}

// Uses lstat, so a symbolic link counts as no file even when it points at one. A failed lookup
// also gives false; put_checked reads that as "not there" when it tells a replacement from an
// addition and picks the characters to remove.
bool regular_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An empty vector gives an empty array, not null, so a client can walk the record's lists without
// a special case.
Value strings(const std::vector<std::string>& items) {
  Value out = Value::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// A field that is not Attitude is taken as Environment, here and in word_of below. A new Field
// enumerator would need its own branch in both.
std::string_view file_of(Field field) { return field == Field::Attitude ? "attitude.json" : "environment.json"; }
std::string_view word_of(Field field) { return field == Field::Attitude ? "attitude" : "environment"; }

// For text that is already approved or shipped, where a failed compile is a program error and not
// something to refuse to the caller. The result refers into `compiled`, so callers keep that in a
// named variable; passing a temporary would leave the reference dangling.
const compile::CompiledInstrument& checked_compile(const library::Compiled& compiled, const char* what) {
  VORN_INVARIANT(compiled.has_value(), what);
  return *compiled;
}

// ---- put_checked ----

// A `from` file, examined on the descriptor that is read, so nothing swapped
// in between (a FIFO, a link, a grown file) is followed or read whole. Read
// into `bytes`, whose room is reused from one sample to the next.
std::expected<void, ToolError> read_sample(const std::string& from, std::uint64_t limit, const std::string& place,
                                           std::string& bytes) {
  // open takes a C string and would stop at the NUL, so a path such as "a.wav", NUL, "x" would
  // open a.wav, which is not the path that was given.
  if (from.find('\0') != std::string::npos) return std::unexpected(ToolError::nul_in_path(place));
  const auto system = [&](int error) { return std::unexpected(ToolError::arg(place, from + ": " + std::strerror(error))); };
  const auto not_file = [&] {
    return std::unexpected(
        ToolError::arg(place, from + " is not a file of at most " + std::to_string(limit / mib) + " MiB"));
  };
  // O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO; the fstat below then
  // refuses it as not a regular file. O_CLOEXEC keeps the descriptor out of programs started
  // meanwhile.
  vorn_instrument::library::Fd fd(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return system(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return system(errno);
  // The limit is inclusive, so a file of exactly `limit` bytes passes. Asking the descriptor and
  // not the path ties the answer to the file that is read below.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) return not_file();
  // One byte more than the size seen, so a file that has not grown is read
  // without growing the buffer.
  bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  // For a 100-byte file the buffer has 101 bytes. Once 100 have arrived, the next read asks for
  // the one spare byte, gets 0 and ends the loop without the buffer growing.
  std::size_t done = 0;
  while (true) {
    // A full buffer means the file grew after fstat. The size check comes before the next read,
    // since a read into no room returns 0 and would pass for the end of the file. Room at least
    // doubles or gains 65536 bytes but stops at limit + 1: one byte too many is enough to refuse.
    // With a roomy limit, 101 bytes read give a buffer of 65637.
    if (done == bytes.size()) {
      if (done > limit) return not_file();
      bytes.resize(std::min<std::uint64_t>(limit + 1, std::max<std::uint64_t>(done * 2, done + 65536)));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    // A signal interrupted the read before any data was transferred, so trying again loses
    // nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system(errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > limit) return not_file();
  // Cuts the spare room so `bytes` holds exactly what was read. Shrinking a string this way
  // normally keeps its capacity, which the next sample can then use.
  bytes.resize(done);
  return {};
}

// Hands each sample's bytes to `take` (file, bytes) in the order given; the
// bytes are the reader's buffer, which `take` may keep by moving it out.
template <class Take>
std::expected<void, ToolError> sample_files(const config::Config& config, const Value& entries,
                                            std::vector<std::string> allowed, Take&& take) {
  // Lives outside the loop so successive samples can share its allocation. A `take` that moves it
  // out leaves a valid string, which the next pass resizes or assigns before reading from it.
  std::string bytes;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Value& entry = entries[i];
    const std::string at = "samples[" + std::to_string(i) + "]";
    const std::string file(json::find_str(entry, "file").value_or(""));
    // Names are checked before the sample is opened or decoded, so a file the definition does not
    // use costs no read. The list can hold a name twice, because put_checked joins two sets of
    // names; the copy made for the message is sorted and cut to unique names.
    if (std::find(allowed.begin(), allowed.end(), file) == allowed.end()) {
      std::vector<std::string> names = allowed;
      std::sort(names.begin(), names.end());
      names.erase(std::unique(names.begin(), names.end()), names.end());
      return std::unexpected(ToolError::arg(at + ".file", "the definition names no zone or impulse file " +
                                                              in_quotes(file) + " (it names: " + joined(names, ", ") +
                                                              ")"));
    }
    const Value* wav = json::find(entry, "wav_base64");
    const Value* from = json::find(entry, "from");
    const auto one_of_them = [&] {
      return std::unexpected(ToolError::arg(at, "give from (a local file) or wav_base64, one of them"));
    };
    // Exactly one source must be given: neither and both get the same refusal. The schema does not
    // express this choice, so it is enforced here. A `from` that is not a string becomes an empty
    // path, which open then refuses.
    if (wav == nullptr) {
      if (from == nullptr) return one_of_them();
      auto read =
          read_sample(std::string(json::as_str(*from).value_or("")), config.max_file_bytes, at + ".from", bytes);
      if (!read) return std::unexpected(std::move(read.error()));
    } else {
      if (from != nullptr) return one_of_them();
      auto decoded = util::base64_decode(json::as_str(*wav).value_or(""));
      if (!decoded) return std::unexpected(ToolError::arg(at + ".wav_base64", std::move(decoded.error())));
      bytes = std::move(*decoded);
    }
    // The first refusal ends the run, although earlier samples have already been handed over. In
    // put_checked those sit in memory or in the staging folder, and both go away with the call.
    if (auto taken = take(file, bytes); !taken) return std::unexpected(std::move(taken.error()));
  }
  return {};
}

// Removes a put's staging folder however the put ends.
struct StagingGone {
  // A reference to the optional, not a copy of its value, so a staging folder made long after this
  // guard is still found. The error_code overload reports failure without throwing, as a
  // destructor must not throw, and a folder that is already gone is not an error.
  std::optional<library::Staging>& staging;
  ~StagingGone() {
    std::error_code ec;
    if (staging) fs::remove_all(staging->dir, ec);
  }
};

// The answer of a validation. `approved` is the definition with the staying folder characters
// applied, so the info describes what would play and not just the text that was sent.
// would_replace looks for definition.json, so a folder holding nothing but character files counts
// as new. The family is read before info is moved into the record.
Result check_answer(std::string id, const fs::path& folder, const std::vector<std::string>& warnings,
                    const compile::CompiledInstrument& approved) {
  Value info = library::info(approved, false);
  const std::string family = text_or(info, "family", "");
  const std::string note = warnings.empty() ? "" : " Note: " + joined(warnings, "; ") + ".";
  Value record = Value::object();
  record["valid"] = true;
  record["id"] = id;
  record["would_replace"] = regular_file(folder / "definition.json");
  record["warnings"] = strings(warnings);
  record["info"] = std::move(info);
  return Output{"Valid: " + in_quotes(id) + " (" + family + ") plays as the app checks it; nothing was written." + note,
                std::nullopt, std::move(record)};
}

}  // namespace

// Gathers zone files of a sampled plan and impulse paths of the chain, in that order and with
// duplicates kept. Plans without file zones give impulse paths alone. put_checked uses the result
// both to decide which samples may be sent and which existing ones survive pruning, so a new kind
// of file reference has to be added here or pruning would remove files still in use.
std::vector<std::string> named_files(const compile::CompiledInstrument& instrument) {
  std::vector<std::string> out;
  if (const auto* sampled = std::get_if<compile::sampled::Plan>(&instrument.plan)) {
    if (const auto* zones = std::get_if<compile::sampled::Zones>(&sampled->recordings)) {
      for (const auto& zone : zones->zones) out.push_back(zone.file);
    }
  }
  if (instrument.chain) {
    for (const auto path : instrument.chain->impulse_paths()) out.emplace_back(path);
  }
  return out;
}

// With `write` false the call runs through the same checks and warnings, then returns
// check_answer. Refusals up to that point leave the instrument's own folder as it was, because
// earlier writes go to staging. The text written at the end is `definition` as it was passed in:
// folder characters are applied to copies for checking and are not merged into the stored file.
Result put_checked(const config::Config& config, const library::Library& library, const Value& arguments,
                   std::string definition, bool write) {
  const library::Seam& seam = library::seam();
  // 1-3: the definition, its id and the id rule.
  auto compiled = seam.compile(definition);
  if (!compiled) return std::unexpected(ToolError::definition("definition", compiled.error()));
  const std::string id = compiled->metadata.id;
  // The argument is a cross-check and may be absent; the id inside the definition decides the
  // folder. A mismatch is refused because either one could be the caller's mistake.
  if (const auto given = json::find_str(arguments, "id"); given && *given != id) {
    return std::unexpected(ToolError::arg("id", "is " + in_quotes(*given) + " but the definition's id is " + in_quotes(id) +
                                                    "; they must match"));
  }
  // The library reports against a plain argument name, so its message is moved to $.id in the
  // definition, where this id was read from.
  if (auto ok = library.check_instrument_id(id, "id"); !ok) {
    return std::unexpected(ToolError::at("definition", "$.id", std::move(ok.error().message)));
  }
  // 4-6: the folder, what is dropped and what stays.
  const fs::path folder = library.instruments() / id;
  // A word that is not "attitude" is read as the environment, which relies on the schema's enum
  // allowing two words. Items that are not strings are skipped.
  std::vector<Field> drop;
  if (const Value* listed = json::find_array(arguments, "drop_folder_characters")) {
    for (const Value& item : *listed) {
      if (const auto word = json::as_str(item)) drop.push_back(*word == "attitude" ? Field::Attitude : Field::Environment);
    }
  }
  auto characters = library.folder_characters(folder);
  if (!characters) return std::unexpected(std::move(characters.error()));
  const auto dropped = [&](Field f) { return std::find(drop.begin(), drop.end(), f) != drop.end(); };
  // A character to be dropped is treated as absent from here on. The sample names, the check and
  // the warnings below therefore describe the folder as it will be after the write, not as it is
  // now.
  std::optional<std::string> attitude = dropped(Field::Attitude) ? std::nullopt : std::move(characters->first);
  std::optional<std::string> environment = dropped(Field::Environment) ? std::nullopt : std::move(characters->second);
  // Characters that are present and not dropped. They lead to the warnings and to
  // folder_characters in the answer.
  std::vector<Field> kept;
  if (attitude) kept.push_back(Field::Attitude);
  if (environment) kept.push_back(Field::Environment);

  // 7: the samples, only by names the definition or a staying character reads.
  // A put writes each into its staging folder as it is read, so only one is
  // held at a time and the check reads them there; a validation holds them.
  std::vector<library::MemoryFile> memory;
  std::vector<std::string> staged;  // a put's samples, in the order given
  std::optional<library::Staging> staging;
  // Declared after `staging` so it is destroyed first, while the optional it refers to is still
  // alive. From here each return path, refusals included, clears the staging folder.
  const StagingGone staging_gone{staging};
  if (const Value* entries = json::find_array(arguments, "samples"); entries != nullptr && !entries->empty()) {
    // Names come from the definition alone and from the definition wearing its staying characters.
    // If its own environment reads samples/a.wav and the folder's environment.json reads
    // samples/b.wav, both may be sent, although the first is not heard while that character stays.
    std::vector<std::string> allowed = named_files(*compiled);
    std::string worn = definition;
    for (const auto* text : {&attitude, &environment}) {
      if (!*text) continue;
      // A character that does not apply is passed over here, as this block just collects names.
      // The same text goes into the candidate below, where the library's check judges it.
      if (auto applied = vorn_instrument::chain::apply_character(worn, **text, false)) worn = std::move(*applied);
    }
    if (auto with = seam.compile(worn)) {
      for (auto& name : named_files(*with)) allowed.push_back(std::move(name));
    }
    // A validation makes no folder at all. A put without samples does not make one here either,
    // but may still need one further down for removals.
    if (write) {
      auto made = library.staging();
      if (!made) return std::unexpected(std::move(made.error()));
      staging.emplace(std::move(*made));
    }
    auto made = sample_files(config, *entries, std::move(allowed),
                             [&](const std::string& file, std::string& bytes) -> std::expected<void, ToolError> {
                               if (!write) {
                                 // Moving takes the buffer away from the reader, since a
                                 // validation has to keep the samples until the check. The staging
                                 // branch below leaves the buffer in place so the reader can use
                                 // its room again.
                                 memory.push_back(library::MemoryFile{file, std::move(bytes)});
                                 return {};
                               }
                               if (auto done = library.write_atomic(staging->dir, file, bytes); !done) {
                                 return std::unexpected(std::move(done.error()));
                               }
                               // Recorded after the write succeeded, so the list names files that
                               // are in staging. A name given twice is listed twice here; the
                               // later bytes are written under the same name, and the publish list
                               // below keeps one entry.
                               staged.push_back(file);
                               return {};
                             });
    if (!made) return std::unexpected(std::move(made.error()));
  }

  // 8-9: the app's own check, with the samples standing in for the folder's files.
  const library::Candidate candidate{id, definition, attitude, environment};
  // A put with samples is checked on the staged copies, the same files it goes on to publish. A
  // put without samples arrives here with an empty `memory`, as does a validation that sends none.
  auto playable = staging ? library.check_staged(folder, candidate, staging->dir, staged)
                          : library.check_candidate(folder, candidate, memory);
  if (!playable) return std::unexpected(std::move(playable.error()));
  // `applied` is the definition with the staying characters in it. The compiled value is kept in a
  // named variable because `approved` refers into it until the end of the call. Its file names
  // include impulses that a folder character reads, which pruning must keep.
  const auto approved_compile = seam.compile(playable->applied);
  const compile::CompiledInstrument& approved = checked_compile(approved_compile, "an approved definition compiles");
  const std::vector<std::string> approved_files = named_files(approved);

  // 10: what a staying folder character will replace.
  std::vector<std::string> warnings;
  // Looks at the chain of the definition as sent, not of the approved one, since the warning is
  // about what that definition loses. A field it does not define is passed over: the folder's
  // character replaces nothing there.
  const auto* own = seam.chain_of(*compiled);
  for (const Field f : kept) {
    if (own == nullptr || own->field(f) == nullptr) continue;
    const std::string file(file_of(f)), word(word_of(f));
    warnings.push_back(write ? "the folder's " + file + " replaces this definition's " + word +
                                   " when the app loads it (drop_folder_characters removes it)"
                             : "the folder's " + file + " would replace this definition's " + word);
  }
  // The last point shared with a validation. Below this line the instrument's folder is changed.
  if (!write) return check_answer(id, folder, warnings, approved);

  // 12-13: samples, dropped characters and pruned samples, definition.json last.
  const bool replaced = regular_file(folder / "definition.json");
  // The three lists report the outcome and also choose the way of writing below. `replaced` was
  // read just above because definition.json exists after the write in either case.
  std::vector<std::string> written, removing, pruned;
  for (const auto& file : memory) written.push_back(file.path);
  for (const auto& file : staged) written.push_back(file);
  written.push_back("definition.json");
  // Lists just the characters that exist now. Asking to drop one that is not there then leaves the
  // list empty, and the put can still take the short way below.
  for (const Field f : drop) {
    if (regular_file(folder / file_of(f))) removing.emplace_back(file_of(f));
  }
  // Pruning is opt-in. A file goes if it is under samples/, is not read by the approved definition
  // and was not sent with this call. With samples/a.wav and samples/b.wav in the folder and a
  // definition that names the first, b is pruned. The `fresh` set protects a sample that belongs
  // to a field a folder character replaces: the approved definition does not read it, yet the
  // caller has just sent it.
  if (json::find_bool(arguments, "prune_samples").value_or(false)) {
    const std::set<std::string> keep(approved_files.begin(), approved_files.end());
    const std::set<std::string> fresh(written.begin(), written.end());
    for (const auto& found : library.files(folder)) {
      if (found.path.starts_with("samples/") && !keep.contains(found.path) && !fresh.contains(found.path)) {
        pruned.push_back(found.path);
      }
    }
  }
  // The short way: definition.json is the one file that changes, so a single atomic write is
  // enough. As soon as samples, dropped characters or pruned files are involved, several paths
  // change and the work goes through staging and publish.
  if (!staging && removing.empty() && pruned.empty()) {
    auto made = library.ensure_dir(library.root(), folder);
    if (!made) return std::unexpected(std::move(made.error()));
    // The folder has to exist before it can be locked, hence ensure_dir first. The lock is held by
    // this variable until the end of the block, so the write below happens under it; an unnamed
    // result would release it at once.
    auto held = vorn_instrument::library::lock_folder(*made);
    if (!held) return std::unexpected(ToolError::make(made->string() + ": " + held.error().message));
    if (auto done = library.write_atomic(folder, "definition.json", definition); !done) {
      return std::unexpected(std::move(done.error()));
    }
  } else {
    // Reached without staging when a put sends no samples but drops or prunes something. The guard
    // declared earlier watches the same optional, so this folder is cleared too.
    if (!staging) {
      auto made = library.staging();
      if (!made) return std::unexpected(std::move(made.error()));
      staging.emplace(std::move(*made));
    }
    library::Listed listed;
    // Keeps the first place of a name that was sent more than once, so publish is given it a
    // single time.
    for (const auto& file : staged) {
      if (std::find(listed.files.begin(), listed.files.end(), file) == listed.files.end()) listed.files.push_back(file);
    }
    // The definition joins the samples in staging after they are all there, and it goes last in
    // the publish list too. That order keeps a definition from appearing before the recordings it
    // names.
    if (auto done = library.write_atomic(staging->dir, "definition.json", definition); !done) {
      return std::unexpected(std::move(done.error()));
    }
    listed.files.push_back("definition.json");
    listed.dropped = removing;
    listed.pruned = pruned;
    auto published = library.publish(staging->dir, id, listed);
    if (!published) return std::unexpected(std::move(published.error()));
  }

  // 14: the answer.
  Value info = library::info(approved, false);
  // Family, name and place are read into the text before info and app are moved into the record
  // below.
  const std::string family = text_or(info, "family", "");
  Value app = library::library_listing(approved);
  std::vector<std::string> folder_files;
  // Names the characters that remain in the folder and so play in place of the definition's own
  // fields.
  for (const Field f : kept) folder_files.emplace_back(file_of(f));
  const std::string note = warnings.empty() ? "" : " Note: " + joined(warnings, "; ") + ".";
  std::string text = std::string(replaced ? "Replaced" : "Added") + " " + in_quotes(id) + " (" + family + ") in " +
                     folder.string() + ": wrote " + joined(written, ", ") + "." + note + " The person finds it as " +
                     in_quotes(text_or(app, "name", "")) + " in " + text_or(app, "where", "") +
                     ". The running app reads it within a second or two (its live state reads pending until then: "
                     "ask get_instrument again); ask them to pick it there (a refused one is greyed out with its "
                     "reason).";
  Value record = Value::object();
  record["id"] = id;
  record["folder"] = folder.string();
  record["replaced"] = replaced;
  record["written"] = strings(written);
  record["pruned"] = strings(pruned);
  record["folder_characters"] = strings(folder_files);
  record["warnings"] = strings(warnings);
  record["info"] = std::move(info);
  record["app"] = std::move(app);
  record["live"] = library::live_after_write(library.root(), id);
  return Output{std::move(text), std::nullopt, std::move(record)};
}

// A missing definition is handed on as JSON null, which leaves the refusal to document_text. The
// text goes through as_builders here and in validate_instrument, while patch_instrument passes its
// result on without it.
Result put_instrument(const Ctx& ctx, const Value& arguments) {
  const Value* given = json::find(arguments, "definition");
  auto text = document_text(ctx, given != nullptr ? *given : Value(nullptr), "definition");
  if (!text) return std::unexpected(std::move(text.error()));
  return put_checked(ctx.config, ctx.library, arguments, as_builders(*text), true);
}

// Must stay the same as put_instrument apart from the last argument, or a definition could pass
// here and be refused there.
Result validate_instrument(const Ctx& ctx, const Value& arguments) {
  const Value* given = json::find(arguments, "definition");
  auto text = document_text(ctx, given != nullptr ? *given : Value(nullptr), "definition");
  if (!text) return std::unexpected(std::move(text.error()));
  return put_checked(ctx.config, ctx.library, arguments, as_builders(*text), false);
}

// The library decides whether the id may be removed; this handler just insists on one. The trash
// path is passed back because that is where the folder can be recovered from.
Result remove_instrument(const Ctx& ctx, const Value& arguments) {
  const auto id = json::find_str(arguments, "id");
  if (!id) return std::unexpected(ToolError::arg("id", "is required"));
  auto trash = ctx.library.remove_instrument(*id);
  if (!trash) return std::unexpected(std::move(trash.error()));
  Value record = Value::object();
  record["id"] = std::string(*id);
  record["removed"] = true;
  record["trash"] = trash->string();
  return Output{"Removed " + in_quotes(*id) + " from the library; its folder is in " + trash->string() + " for now.",
                std::nullopt, std::move(record)};
}

// Patches the stored definition and sends the result through put_checked, so a patch meets the
// same checks as a full put. Work is done on a parsed copy, and a refusal at any step before the
// write leaves the folder unchanged.
Result patch_instrument(const Ctx& ctx, const Value& arguments) {
  const auto id_text = json::find_str(arguments, "id");
  if (!id_text) return std::unexpected(ToolError::arg("id", "is required"));
  const std::string id(*id_text);
  auto resolved = ctx.library.resolve(id, "id");
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // A resolved id is either a library folder or a shipped text, and only the folder can be written
  // back to.
  const auto* folder = std::get_if<library::Folder>(&*resolved);
  if (folder == nullptr) {
    return std::unexpected(ToolError::arg(
        "id", in_quotes(id) + " is a built-in, which is read-only: copy it under a new id with put_instrument"));
  }
  // Starts from the stored definition, not from the playing text. Patching the latter would write
  // the folder's attitude and environment into definition.json for good.
  auto document = json::parse(folder->definition);
  if (!document) return std::unexpected(ToolError::make(id + "'s definition.json is not JSON: " + document.error()));
  const Value* given = json::find(arguments, "patch");
  // Edits the document in place and gives the number of changes. A failed patch may leave this
  // local copy half changed, which does no harm because it is thrown away.
  auto changes = patch::apply(*document, given != nullptr ? *given : Value(nullptr), ctx.config.max_document_bytes);
  if (!changes) return std::unexpected(std::move(changes.error()));
  // The id is compared as an optional, so a patch that removes it is refused as well as one that
  // changes it. Without this the result would be written to another instrument's folder.
  if (json::find_str(*document, "id") != std::optional<std::string_view>(id)) {
    return std::unexpected(ToolError::at("patch", "$", "the patch changes the definition's id; it must stay " +
                                                           in_quotes(id)));
  }
  auto text = document_text(ctx, *document, "patch");
  if (!text) return std::unexpected(std::move(text.error()));
  const bool validate_only = json::find_bool(arguments, "validate_only").value_or(false);
  // put_checked gets a fresh object with just the id, not the caller's arguments. A patch
  // therefore cannot send samples, drop characters or prune files through this path.
  Value only_id = Value::object();
  only_id["id"] = id;
  auto answer = put_checked(ctx.config, ctx.library, only_id, std::move(*text), !validate_only);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Puts the patch summary in front of put_checked's own sentence, for instance "Applied 2 changes
  // to" the quoted id, and then its text.
  answer->text = std::string(validate_only ? "Checked" : "Applied") + " " + std::to_string(*changes) + " " +
                 (*changes == 1 ? "change" : "changes") + " to " + in_quotes(id) + ". " + answer->text;
  answer->structured["patched"] = *changes;
  // A validation stores nothing, so the patched document is returned here. After a write the
  // folder has it. Moving is fine because the text to check was made from the document earlier.
  if (validate_only) answer->structured["definition"] = std::move(*document);
  return answer;
}

}  // namespace vorn_mcp::tools::instruments

// ---- reading ----

namespace vorn_mcp::tools::instruments {
namespace {

// Tries the bundled set first, then the suite. Meant for ids from the fixed lists of shipped
// instruments, where a miss breaks an invariant; an id that came from a caller has to go through
// the library's resolve, which can refuse it.
std::string shipped_text(std::string_view id) {
  const library::Seam& seam = library::seam();
  if (auto text = seam.bundled(id)) return std::string(*text);
  auto text = seam.suite(id);
  VORN_INVARIANT(text.has_value(), "a listed shipped instrument has its definition");
  return std::string(*text);
}

// Takes the compiled instrument so get_instrument, which already has one, does not compile the
// same text again. The overload below does the compiling for callers that have just an id.
Value builtin_entry(std::string_view id, const compile::CompiledInstrument& compiled) {
  Value entry = library::info(compiled, true);
  json::set(entry, "app", library::app_listing(id));
  return entry;
}

Value builtin_entry(std::string_view id) {
  const auto compiled = library::seam().compile(shipped_text(id));
  return builtin_entry(id, checked_compile(compiled, "a shipped definition compiles"));
}

// Folders that do not load stay in the list with a mark, so a person can see them and ask about
// them. Entries without that status are shown by their bare id.
std::string id_label(const Value& entry) {
  std::string id = text_or(entry, "id", "?");
  if (json::find_str(entry, "status") == std::optional<std::string_view>("invalid")) id += " (does not load)";
  return id;
}

// Lets a text that does not parse show as null in an answer, so one bad character file does not
// keep the rest of the instrument from being read.
Value parsed_or_null(std::string_view text) {
  auto parsed = json::parse(text);
  return parsed ? std::move(*parsed) : Value(nullptr);
}

// The switch has no default, so compilers that check enum coverage can point out a new control.
// The return after it is for a value outside the enumerators.
std::string_view standard_name(compile::StandardControl control) {
  switch (control) {
    case compile::StandardControl::Attack:
      return "attack";
    case compile::StandardControl::Release:
      return "release";
    case compile::StandardControl::Brightness:
      return "brightness";
    case compile::StandardControl::Reverb:
      return "reverb";
  }
  return "attack";
}

// 0.5 gives "0.50". snprintf is told the buffer size, so a very large value is cut short and
// cannot run past the end.
std::string two_decimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// JSON has no way to write infinity or NaN, so such a value goes out as null.
Value finite_or_null(double value) { return std::isfinite(value) ? Value(value) : Value(nullptr); }

// Accepts a null pointer, so the result of a lookup can be passed in directly. Items that are not
// strings are skipped: "a", 3, "b" joined with "/" gives "a/b", and a missing list gives an empty
// string.
std::string texts_of(const Value* list, std::string_view separator) {
  std::vector<std::string> items;
  if (list != nullptr && json::is_array(*list)) {
    for (const Value& item : *list) {
      if (auto text = json::as_str(item)) items.emplace_back(*text);
    }
  }
  return joined(items, separator);
}

// Builds one line from whichever members the family has. A part is added when its key is present
// with the expected type, so a family that says less gets a shorter line and needs no placeholder.
// Parameters are shown as name and range pairs, and the parts are joined with colons.
std::string family_summary(const Value& family) {
  std::vector<std::string> parts;
  parts.push_back(text_or(family, "family", "?") + " (e.g. " + texts_of(json::find(family, "examples"), ", ") + ")");
  if (const Value* sources = json::find_array(family, "sources")) parts.push_back("sources " + texts_of(sources, ", "));
  if (const auto slots = json::find_u64(family, "source_slots")) {
    parts.push_back(std::to_string(*slots) + " source slots in all");
  }
  if (const Value* blocks = json::find_array(family, "chain_blocks")) {
    parts.push_back("chain blocks " + texts_of(blocks, ", "));
  }
  if (const Value* rules = json::find_array(family, "rules"); rules != nullptr && !rules->empty()) {
    parts.push_back(texts_of(rules, "; "));
  }
  if (const auto use = json::find_str(family, "use")) parts.push_back("for " + std::string(*use));
  if (const auto start = json::find_str(family, "start_from")) parts.push_back("start one: " + std::string(*start));
  if (const Value* parameters = json::find_array(family, "parameters")) {
    std::vector<std::string> shaped;
    for (const Value& p : *parameters) shaped.push_back(text_or(p, "name", "?") + " " + text_or(p, "range", ""));
    parts.push_back("it shapes " + joined(shaped, ", "));
  }
  if (const auto fixed = json::find_str(family, "fixed")) parts.push_back("fixed: " + std::string(*fixed));
  return joined(parts, ": ");
}

}  // namespace

// Adds the voice families to the lab's catalog, writes the summary from it and returns the catalog
// itself as the structured result. The order of steps matters because the summary reads from an
// object that is being changed.
Result list_blocks(const Ctx&, const Value& arguments) {
  Value catalog = vorn_instrument_lab::list_blocks();
  VORN_INVARIANT(json::is_object(catalog), "the block catalog is an object");
  const Value* chain_catalog = json::find(catalog, "chain_block_catalog");
  // A copy, not a pointer, because the catalog gains a member and may lose two before the blocks
  // are listed, and a pointer into it might not survive that.
  const Value blocks_catalog = chain_catalog != nullptr ? *chain_catalog : Value(nullptr);
  // `families` refers into the catalog, so the summaries are made right here, before the removals
  // below can rearrange its members.
  const Value& families = json::set(catalog, "voice_families", vorn_instrument::families::voice_families());
  std::vector<std::string> family_parts;
  if (const Value* list = json::find_array(families, "families")) {
    for (const Value& family : *list) family_parts.push_back(family_summary(family));
  }
  // Only an explicit true keeps the two schemas. A missing flag, or one that is not a boolean,
  // removes them, which keeps the usual answer small.
  if (json::find_bool(arguments, "include_schemas") != std::optional<bool>(true)) {
    (void)json::swap_remove(catalog, "schema");
    (void)json::swap_remove(catalog, "character_schema");
  }
  std::vector<std::string> block_parts;
  if (const Value* list = json::find_array(blocks_catalog, "blocks")) {
    for (const Value& block : *list) {
      block_parts.push_back(text_or(block, "block", "") + " [" + texts_of(json::find_array(block, "types"), "/") +
                            "] (" + texts_of(json::find_array(block, "fields"), ", ") + ")");
    }
  }
  // Looked up after the last change to the catalog and used before it is moved into the answer, so
  // both pointers stay valid for the text.
  const Value* budget = json::find(catalog, "budget_units");
  const Value* bus_budget = json::find(catalog, "bus_budget_units");
  std::string text = "Format " + text_or(catalog, "format", "") +
                     ". Voice families (a voice's first source picks one; voice_families has every source's fields, "
                     "partials and bowed included): " +
                     joined(family_parts, " | ") + ". Chain blocks: " + joined(block_parts, "; ") +
                     ". A voice costs at most " + json::dump(budget != nullptr ? *budget : Value(nullptr)) +
                     " units, a bus chain at most " + json::dump(bus_budget != nullptr ? *bus_budget : Value(nullptr)) +
                     ".";
  return Output{std::move(text), std::nullopt, std::move(catalog)};
}

// Collects shipped and library entries, writes the labels from them, then moves them into the
// record. The arguments are not read. The text leads with the names the app shows, since those are
// the ones a person will recognise, and gives ids beside them.
Result list_instruments(const Ctx& ctx, const Value&) {
  Value builtins = Value::array(), stock = Value::array();
  // Each shipped definition is compiled again on a call, and one that failed would break an
  // invariant. Library entries come from the library's own listing, where a folder that does not
  // load is an entry with a status.
  for (std::string_view id : older_builtins) builtins.push_back(builtin_entry(id));
  for (std::string_view id : stock_instruments) stock.push_back(builtin_entry(id));
  std::vector<Value> library_entries = ctx.library.list_instruments();

  std::vector<std::string> stock_part, hidden_part, builtin_part, library_part;
  for (const Value& entry : stock) {
    const Value* app = json::find(entry, "app");
    stock_part.push_back(text_or(app != nullptr ? *app : Value(nullptr), "name", "?") + " (" +
                         text_or(entry, "id", "?") + ")");
  }
  // An older built-in is not shown under its own name. Its label says which instrument the app
  // opens in its place, or that it is not shown when the listing gives none.
  for (const Value& entry : builtins) {
    const Value* app = json::find(entry, "app");
    const Value* opens = app != nullptr ? json::find(*app, "opens_as") : nullptr;
    const auto opens_name = opens != nullptr ? json::find_str(*opens, "name") : std::nullopt;
    hidden_part.push_back(opens_name ? text_or(entry, "id", "?") + " opens as " + std::string(*opens_name)
                                     : text_or(entry, "id", "?") + " is not shown");
    builtin_part.push_back(id_label(entry));
  }
  for (const Value& entry : library_entries) library_part.push_back(id_label(entry));
  const std::string library_text = library_part.empty() ? "empty" : joined(library_part, ", ");

  // The entries are moved out here, after their labels were read; doing it earlier would leave
  // id_label with emptied objects.
  Value instruments = Value::array();
  for (Value& entry : library_entries) instruments.push_back(std::move(entry));
  Value record = Value::object();
  record["library"] = ctx.library.instruments().string();
  record["characters_folder"] = ctx.library.characters().string();
  record["stock"] = std::move(stock);
  record["builtins"] = std::move(builtins);
  record["instruments"] = std::move(instruments);
  record["names_note"] =
      "each entry's app.name is the exact name the app shows (null and app.shown false when the app does not show "
      "it; app.opens_as says what it opens on). Stock instruments (vorn-piano ...) are read-only like the "
      "built-ins: render, compare and copy them by id";
  std::string text = "What the person sees in the desktop app's Sound panel (System folder), by the names it shows: " +
                     joined(stock_part, ", ") + ". The older built-ins are not shown there (" +
                     joined(hidden_part, ", ") + "); use the names above with the person. Built-ins (read-only): " +
                     joined(builtin_part, ", ") + ". Library (" + ctx.library.instruments().string() +
                     ", Builder and Custom folders): " + library_text + ".";
  return Output{std::move(text), std::nullopt, std::move(record)};
}

// A library folder and a shipped text take separate branches. The first reports files, characters
// and capture data; the second adds advice on how to make a copy that plays.
Result get_instrument(const Ctx& ctx, const Value& arguments) {
  const auto id_text = json::find_str(arguments, "id");
  if (!id_text) return std::unexpected(ToolError::arg("id", "is required"));
  const std::string id(*id_text);
  auto resolved = ctx.library.resolve(id, "id");
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const library::Seam& seam = library::seam();

  if (const auto* folder = std::get_if<library::Folder>(&*resolved)) {
    // Compiles the playing text, so info shows the instrument as heard with its folder characters,
    // while the record's definition further down is the stored file.
    const auto compiled = seam.compile(folder->playing);
    const auto& instrument = checked_compile(compiled, "a resolved library definition compiles");
    Value info = library::info(instrument, false);
    json::set(info, "app", library::library_listing(instrument));
    json::set(info, "live", library::live_status(ctx.library.root(), id));
    Value characters = Value::object();
    std::vector<std::string> present;
    // A character file that cannot be read ends the call, while one that is absent is skipped. One
    // that is read but does not parse is listed with a null value.
    for (std::string_view word : {"attitude", "environment"}) {
      auto text = ctx.library.read_text(folder->path / (std::string(word) + ".json"));
      if (!text) return std::unexpected(std::move(text.error()));
      if (!*text) continue;
      characters[std::string(word)] = parsed_or_null(**text);
      present.push_back(std::string(word) + ".json");
    }
    // The capture report is an extra, so a failed read, bad JSON or a missing fit member all leave
    // it null. This is more lenient than the character files above, which affect what plays.
    Value fit = nullptr;
    if (auto capture = ctx.library.read_text(folder->path / "capture.json"); capture && *capture) {
      if (auto parsed = json::parse(**capture)) {
        if (const Value* member = json::find(*parsed, "fit")) fit = *member;
      }
    }
    Value files = Value::array();
    const auto found = ctx.library.files(folder->path);
    for (const auto& file : found) {
      Value entry = Value::object();
      entry["file"] = file.path;
      entry["bytes"] = file.bytes;
      files.push_back(std::move(entry));
    }
    const std::string name = text_or(info, "name", id);
    const std::string family = text_or(info, "family", "");
    const std::string clause =
        present.empty() ? "" : "; the folder's " + joined(present, " and ") + " replace the definition's fields";
    std::string text = name + " (" + family + "), library instrument in " + folder->path.string() + ": " +
                       std::to_string(found.size()) + " file" + (found.size() == 1 ? "" : "s") + clause + ".";
    Value record = Value::object();
    record["id"] = id;
    record["builtin"] = false;
    record["folder"] = folder->path.string();
    record["info"] = std::move(info);
    record["definition"] = parsed_or_null(folder->definition);
    // Null when the playing text equals the stored one, which tells a client that the definition
    // plays as it stands and saves sending it twice.
    record["effective"] = folder->playing == folder->definition ? Value(nullptr) : parsed_or_null(folder->playing);
    record["folder_characters"] = std::move(characters);
    record["files"] = std::move(files);
    record["capture_fit"] = std::move(fit);
    return Output{std::move(text), std::nullopt, std::move(record)};
  }

  // Folder was handled above, so the remaining choices are a stock instrument or a built-in.
  // std::get throws on any other alternative, so a new kind of resolved id would need its own
  // branch here.
  const bool is_stock = std::holds_alternative<library::Suite>(*resolved);
  const std::string shipped(is_stock ? std::get<library::Suite>(*resolved).text
                                     : std::get<library::Builtin>(*resolved).text);
  const auto compiled = seam.compile(shipped);
  const auto& instrument = checked_compile(compiled, "a shipped definition compiles");
  Value info = builtin_entry(id, instrument);
  const Value* app = json::find(info, "app");
  // A named null, so `listing` can be a reference in both cases; a temporary made inside the
  // conditional would turn this into a copy or leave nothing to refer to.
  const Value no_app = nullptr;
  const Value& listing = app != nullptr ? *app : no_app;
  const std::string name = text_or(info, "name", id);
  const std::string family = text_or(info, "family", "");
  std::string phrase;
  if (json::find_bool(listing, "shown") == std::optional<bool>(true)) {
    phrase = in_quotes(text_or(listing, "name", "")) + " in " + text_or(listing, "where", "");
  } else {
    phrase = text_or(listing, "note", "not shown");
  }
  std::string advice = "Copy it, change it and put it under a new id.";
  // Two kinds of shipped plan do not play when copied unchanged, so the general advice is
  // replaced: a tonewheel plan with a cabinet, and a sampled plan whose recordings are a Set and
  // not file zones. A tonewheel plan without a cabinet keeps the general advice.
  if (const auto* organ = std::get_if<compile::tonewheel::Plan>(&instrument.plan); organ && organ->cabinet) {
    advice =
        "A library copy of it cannot play as it is: the scanner_chorus and rotary_cabinet bus blocks are the "
        "built-in Organ's own. Drop them and put a rotary block in the attitude (as the stock Organ, vorn-organ, "
        "does); then it plays live.";
  } else if (const auto* sampled = std::get_if<compile::sampled::Plan>(&instrument.plan);
             sampled && std::holds_alternative<compile::sampled::Set>(sampled->recordings)) {
    advice =
        "This legacy definition names an external piano bank. A library copy must name its own file zones "
        "(samples it carries, e.g. from capture_instrument), or it will not play.";
  }
  std::string text = name + " (" + family + "): a read-only " + (is_stock ? "stock instrument" : "built-in") +
                     ". In the app: " + phrase + ". " + advice;
  Value record = Value::object();
  record["id"] = id;
  record["builtin"] = true;
  // Moved after the text is finished, because `listing` points into info and the sentence was
  // built from it.
  record["info"] = std::move(info);
  record["definition"] = parsed_or_null(shipped);
  return Output{std::move(text), std::nullopt, std::move(record)};
}

// Compiles the chosen source, resolves the given controls against it and reports what each chain
// parameter comes to. Nothing is rendered or written. Problems in the controls are refused before
// any parameter is listed.
Result describe_parameters(const Ctx& ctx, const Value& arguments) {
  auto src = source(ctx, arguments);
  if (!src) return std::unexpected(std::move(src.error()));
  auto compiled = vorn_instrument_lab::render::compile(src->definition);
  if (!compiled) return std::unexpected(ToolError::definition("definition", compiled.error()));
  const Value* given = json::find(arguments, "controls");
  // Controls are parsed as part of a phrase, so a small one is made around them with a single
  // one-second note. The note is there to complete the phrase and is not played; missing controls
  // become an empty object.
  Value probe = Value::object();
  Value note = Value::object();
  note["key"] = 60;
  note["velocity"] = 0.8;
  note["start"] = 0;
  note["duration"] = 1;
  probe["notes"] = Value::array({std::move(note)});
  probe["controls"] = given != nullptr ? *given : Value::object();
  auto phrase = vorn_instrument_lab::phrase::Phrase::from_value(probe);
  if (!phrase) {
    // The parser's error refers to the probe phrase, which the caller did not send. It is filed
    // under the arguments instead, and its details are dropped for the same reason.
    ToolError refused = phrase_error(phrase.error());
    refused.in = "arguments";
    refused.details.reset();
    return std::unexpected(std::move(refused));
  }
  // Resolved once and used for both the macros and the chain, so the two parts of the answer
  // describe the same settings.
  auto values = vorn_instrument_lab::render::control_values(*compiled, *phrase);
  if (!values) return std::unexpected(ToolError::arg("controls", std::move(values.error())));

  Value macros = Value::array();
  std::vector<std::string> macro_names;
  for (const auto& macro : compiled->macros) {
    Value described = macro.describe();
    // A macro with no value among the resolved controls is reported at its default.
    const double value = compiled->macro_value(*values, macro.name).value_or(macro.default_value);
    json::set(described, "value", finite_or_null(value));
    if (auto name = json::find_str(described, "name")) macro_names.emplace_back(*name);
    macros.push_back(std::move(described));
  }
  Value info = library::info(*compiled, src->builtin.has_value());
  Value standard = Value::array();
  for (const auto control : compiled->shown) standard.push_back(std::string(standard_name(control)));

  std::string text;
  Value parameters = Value::array();
  // Having no chain is a normal case, not a refusal: parameters stays an empty array and the text
  // says where the instrument plays.
  if (!compiled->chain) {
    text = src->id + ": no attitude or environment chain (it plays into the song's shared room).";
  } else {
    const auto& chain = *compiled->chain;
    auto controls = vorn_instrument_lab::render::chain_controls(*compiled, chain, *values, *phrase,
                                                                vorn_base::ProcessSpec{48000.0});
    if (!controls) return std::unexpected(ToolError::arg("controls", std::move(controls.error())));
    std::size_t mapped = 0;
    for (const auto& state : controls->describe(chain)) {
      // Counts the parameters that axes or macros move, for the sentence below. The others hold
      // their value until they are overridden.
      if (state.mapped) ++mapped;
      Value p = Value::object();
      p["id"] = state.id;
      p["field"] = std::string(word_of(state.field));
      p["block"] = state.block;
      p["type"] = state.type;
      p["band"] = state.band ? Value(*state.band) : Value(nullptr);
      p["name"] = state.name;
      p["unit"] = state.unit;
      // A bound or glide time that is not finite is sent as null, so a client has to read null
      // here as "no finite number" and not as zero.
      p["min"] = finite_or_null(state.min);
      p["max"] = finite_or_null(state.max);
      p["default"] = round(state.default_value, 6);
      p["value"] = round(state.value, 6);
      p["glide_seconds"] = finite_or_null(state.glide_seconds);
      p["mapped"] = state.mapped;
      p["overridden"] = state.overridden;
      parameters.push_back(std::move(p));
    }
    std::vector<std::string> field_parts;
    for (const auto& part : chain.fields) {
      // Reads the position the controls came to, not the one asked for in the arguments, so a call
      // without axes still shows the numbers in effect, for example "axes x 0.50, y 0.25".
      const auto& [x, y] = controls->position().of(part.field);
      field_parts.push_back(std::string(word_of(part.field)) + " " + in_quotes(part.name.value_or("")) + " (" +
                            joined(part.words, ", ") + "; axes x " + two_decimals(x) + ", y " + two_decimals(y) + ")");
    }
    const std::string remark =
        chain.has_environment() ? "" : " No own environment: it plays into the song's shared room.";
    text = src->id + ": " + std::to_string(parameters.size()) + " chain parameters (" + std::to_string(mapped) +
           " follow the axes or macros). " + joined(field_parts, "; ") + "." + remark;
  }
  if (!macro_names.empty()) text += " Macros: " + joined(macro_names, ", ") + ".";

  // Copies a member out of info, or gives null when it is missing, so the record has the same keys
  // for each instrument.
  const auto member = [&](std::string_view key) {
    const Value* found = json::find(info, key);
    return found != nullptr ? *found : Value(nullptr);
  };
  Value tried = Value::array();
  for (const Value& c : src->characters) tried.push_back(c);
  Value record = Value::object();
  record["id"] = src->id;
  record["tried_characters"] = std::move(tried);
  record["fields"] = member("fields");
  record["macros"] = std::move(macros);
  record["variations"] = member("variations");
  record["standard_controls"] = std::move(standard);
  record["cost"] = member("cost");
  record["parameters"] = std::move(parameters);
  return Output{std::move(text), std::nullopt, std::move(record)};
}

// ---- rows ----

namespace {

// Takes the schema by value and hands it back, so a description can be added to a schema written
// in place as an argument.
Value described(Value schema, std::string_view description) {
  schema["description"] = std::string(description);
  return schema;
}

Value boolean(std::string_view description) { return described(Value{{"type", "boolean"}}, description); }

Value list_blocks_schema() {
  Value props = Value::object();
  props["include_schemas"] = boolean("Include the full instrument and character JSON Schemas (large; default false).");
  return object(std::move(props), {});
}

Value no_arguments_schema() { return object(Value::object(), {}); }

Value get_schema() {
  Value props = Value::object();
  props["id"] = instrument_id("A built-in or library instrument id.");
  return object(std::move(props), {"id"});
}

Value library_id_schema() {
  Value props = Value::object();
  props["id"] = instrument_id("A library instrument id.");
  return object(std::move(props), {"id"});
}

// Put and validate build from the same function, so the definition and id they accept cannot drift
// apart. With `all` false it stops after those two, and the members that change the folder are
// left out.
Value put_properties(bool all) {
  Value props = Value::object();
  props["definition"] = definition_schema();
  props["id"] = instrument_id("Optional; must equal the definition's id.");
  if (!all) return props;
  Value file = Value::object();
  file["type"] = "string";
  file["minLength"] = 1;
  file["maxLength"] = 200;
  file["description"] = "The relative name the definition uses (samples/c4.wav).";
  Value item_props = Value::object();
  item_props["file"] = std::move(file);
  item_props["from"] = file_path("A local WAV file to copy.");
  item_props["wav_base64"] = described(Value{{"type", "string"}}, "The WAV's bytes in base64 (small files).");
  Value item = Value::object();
  item["type"] = "object";
  item["additionalProperties"] = false;
  // Only file is required. That one of from and wav_base64 must be present, and not both, is
  // checked by sample_files when the call runs.
  item["required"] = Value::array({"file"});
  item["properties"] = std::move(item_props);
  Value samples = Value::object();
  samples["type"] = "array";
  samples["maxItems"] = 256;
  samples["description"] = "Recordings the definition names, written into its folder before the definition.";
  samples["items"] = std::move(item);
  props["samples"] = std::move(samples);
  Value drop = Value::object();
  drop["type"] = "array";
  drop["maxItems"] = 2;
  // put_checked tests for "attitude" and takes any other word as the environment, so a word added
  // here needs a change there too.
  drop["items"] = Value{{"enum", Value::array({"attitude", "environment"})}};
  drop["description"] = "Remove the folder's attitude.json / environment.json so this definition's own fields play.";
  props["drop_folder_characters"] = std::move(drop);
  props["prune_samples"] = boolean("Remove files under samples/ the definition no longer names (default false).");
  return props;
}

Value put_schema() { return object(put_properties(true), {"definition"}); }
// Offers no samples and no removals, and put_checked treats their absence as none given. A
// validation through this schema therefore checks the definition with the characters and
// recordings the folder already has.
Value validate_schema() { return object(put_properties(false), {"definition"}); }

// Has no member for samples: patch_instrument passes on just the id, so a patch can refer to
// recordings but cannot bring new ones.
Value patch_schema() {
  Value props = Value::object();
  props["id"] = instrument_id("A library instrument id.");
  Value patch = Value::object();
  patch["type"] = Value::array({"array", "object"});
  patch["description"] = "A JSON Patch (array of operations) or a merge patch (object).";
  props["patch"] = std::move(patch);
  props["validate_only"] = boolean("Check the patched definition and return it; write nothing (default false).");
  return object(std::move(props), {"id", "patch"});
}

// Lists no required members, since source_properties covers more than one way to name an
// instrument and source() settles the choice when the call runs.
Value describe_schema() {
  Value props = source_properties();
  props["controls"] = controls_schema();
  Value v = Value::object();
  v["type"] = "object";
  v["additionalProperties"] = false;
  v["properties"] = std::move(props);
  return v;
}

}  // namespace

// Rows hold schema builders and handlers as functions. The descriptions make promises that code
// above keeps, such as samples before definition.json and a validation that writes nothing, so a
// change to put_checked or patch_instrument has to be matched in the text here.
std::vector<Tool> tools() {
  return {
      Tool{"list_blocks", "List blocks",
           "The building blocks of an instrument and its chains. Gives the voice families (each one's allowed "
           "sources, source-slot limit, chain blocks and their required order, read from the engine itself, and "
           "every source type's fields, partials and bowed included; for the resonator family, the piano, what it "
           "is for, how to start one from vorn-piano and every parameter a definition may shape with its range and "
           "default), the chain block catalog (every attitude and environment block with its options and each "
           "parameter's unit, range, default and glide), the three fields and their axes, the voice and bus "
           "budgets, the shipped characters and the built-in instruments. With include_schemas, also the full JSON "
           "Schemas of vorn.instrument/1 (voice sources, processors, envelopes, modulators, controls) and "
           "vorn.character/1. Read this before writing a definition or a chain.",
           list_blocks_schema, list_blocks, true, false, true, false},
      Tool{"list_instruments", "List instruments",
           "Every instrument, each with app: the exact name the desktop app's Sound panel shows it under and whether "
           "it shows it at all (and for an older built-in, the stock instrument it opens as). The stock instruments "
           "the Sound panel lists under System (vorn-piano 'Piano', vorn-electric-piano ...: read-only; render, "
           "compare and copy them by id), the nine older read-only built-ins and the library's instruments (the "
           "folder the desktop app watches), each with its name, family, description, words and the three fields "
           "(what it is; its attitude and environment with their words, description and axes), macros, variations "
           "and cost. Library folders that do not load are listed with the problem and its JSON path.",
           no_arguments_schema, list_instruments, true, false, true, false},
      Tool{"get_instrument", "Get an instrument",
           "One instrument's definition (vorn.instrument/1 JSON). For a library instrument also the effective "
           "definition the app plays (definition.json with the folder's attitude.json / environment.json applied), "
           "the folder characters, its files and the capture fit report when it was captured. Built-ins are "
           "read-only examples: copy one, change it and put it under a new id.",
           get_schema, get_instrument, true, false, true, false},
      Tool{"put_instrument", "Put an instrument",
           "Write an instrument into the library as instruments/<id>/definition.json, where the running app picks "
           "it up and swaps it in live. The definition is validated first (errors name the JSON path), then written "
           "atomically: sample WAVs first, each through a temporary file and a rename, then definition.json last, "
           "so the app never sees a half-written file. Samples are WAVs the definition names (file zones, impulse "
           "paths), copied from a local path or given as base64. Built-in ids are reserved. A folder's "
           "attitude.json / environment.json replace those fields when the app loads it; drop_folder_characters "
           "removes them so the definition's own fields play.",
           put_schema, put_instrument, false, true, true, false},
      Tool{"validate_instrument", "Validate an instrument",
           "Check a definition exactly as put_instrument does (the format, the id, the app's own library check "
           "against the folder it would go in) and write nothing. Errors name the JSON path, as put_instrument's "
           "do. Use it while iterating instead of writing files on disk.",
           validate_schema, validate_instrument, true, false, true, false},
      Tool{"patch_instrument", "Patch an instrument",
           "Change a library instrument without resending it: a JSON Patch (RFC 6902, an array of {op, path, "
           "value}: add, remove, replace, move, copy, test; paths like /attitude/chain/1/hiss_db) or a merge patch "
           "(RFC 7396, an object merged into the definition; null removes a key). The result is checked as "
           "put_instrument checks it and only then written, atomically, so the running app never sees a broken "
           "definition; a refused patch changes nothing and names the JSON path. validate_only checks without "
           "writing.",
           patch_schema, patch_instrument, false, true, false, false},
      Tool{"remove_instrument", "Remove an instrument",
           "Remove a library instrument: its folder moves, in one rename, into the library's hidden trash "
           "(instruments/.vorn-mcp-trash, the newest 20 kept), so the app drops it at once and it can still be "
           "recovered by hand. Built-ins cannot be removed.",
           library_id_schema, remove_instrument, false, true, false, false},
      Tool{"describe_parameters", "Describe parameters",
           "Every addressable chain parameter of an instrument (ChainControls::describe): stable id "
           "(field.block.name), block, unit, range, default (the mapping at the default axes), the value at the "
           "given axes, macros and overrides, whether the axes or macros map it, and whether it is overridden; plus "
           "the fields' words, descriptions and axes, the macros and the variations. Use the ids in "
           "controls.parameters to set a knob directly.",
           describe_schema, describe_parameters, true, false, true, false},
  };
}

}  // namespace vorn_mcp::tools::instruments
