/*
 * Decides whether an instrument folder can be played and says what is wrong when it cannot.
 * check_folder reads the texts; check then compiles the definition, merges the character files
 * into it, compiles the result, and tests recordings and impulse files through Files, which Disk
 * and Memory serve from a folder or from held bytes. The outcome is a Playable, or a Rejection
 * with its issues, an incomplete mark and, once the definition has compiled, the instrument too.
 * check_character judges a lone character file by rules of its own. Later stages rely on what
 * earlier ones have established, so their order matters.
 */
#include "instrument/src/library/check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <variant>

#include "base/src/saturate.h"
#include "base/src/unicode.h"
#include "dsp/chain/src/impulse.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/src/chain/apply_character.h"
#include "instrument/src/compile/document.h"
#include "instrument/src/compile/instrument.h"
#include "instrument/src/set/set.h"
#include "instrument/src/library/paths.h"

namespace vorn_instrument::library::check {
namespace {

namespace fs = std::filesystem;
namespace wav = vorn_audio_assets::wav;
using vorn_dsp::chain::Field;

constexpr std::string_view definition_file = "definition.json";
constexpr std::string_view attitude_file = "attitude.json";
constexpr std::string_view environment_file = "environment.json";

// Formats with a fixed number of decimals for messages; a text longer than the buffer would be cut
// at 63 characters.
std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Bytes as binary megabytes with one decimal: 1572864 bytes gives "1.5".
std::string mib(std::uint64_t bytes) { return fixed(static_cast<double>(bytes) / 1048576.0, 1); }

WavError fail(std::string message, bool incomplete = false) { return WavError{std::move(message), incomplete, false}; }

// The records share the compiled instrument: it is immutable once built.
std::shared_ptr<const compile::CompiledInstrument> shared(compile::CompiledInstrument instrument) {
  return std::make_shared<const compile::CompiledInstrument>(std::move(instrument));
}

// For refusals that come before any definition has compiled: the instrument pointer stays null.
Rejection reject(Issue issue, bool incomplete = false) { return Rejection{{std::move(issue)}, nullptr, incomplete}; }

// Copies the compiled instrument into the refusal, so the caller's own one stays usable and the
// receiver still learns what the definition describes.
Rejection reject_with(Issue issue, const compile::CompiledInstrument& instrument) {
  return Rejection{{std::move(issue)}, shared(instrument), false};
}

// The channel and length rules every recording of a folder meets.
std::optional<WavError> unusable(const WavInfo& info) {
  // An empty recording is marked incomplete, while a wrong channel count is not.
  if (info.channels != 1 && info.channels != 2) {
    return fail("has " + std::to_string(info.channels) + " channels; recordings are mono or stereo");
  }
  if (info.frames == 0) return fail("has no audio", true);
  return std::nullopt;
}

WavError open_error(OpenError error) { return fail(std::move(error.message)); }

// What check_zones gathers. infos and bytes cover accepted zones alone, so infos lines up with the
// zone list only when issues is empty, which is the one case in which check goes on to use it.
struct ZoneResult {
  std::vector<Issue> issues;
  std::vector<WavInfo> infos;
  std::uint64_t bytes = 0;
  bool incomplete = false;
};

// Zones are judged from their headers only: no sample is decoded.
ZoneResult check_zones(const std::vector<compile::sampled::SampleZone>& zones, const Files& files,
                       const Limits& limits) {
  ZoneResult out;
  // The walk ends once max_zone_issues problems are noted, so a folder with hundreds of missing
  // recordings gives a bounded list.
  for (std::size_t i = 0; i < zones.size() && out.issues.size() < max_zone_issues; ++i) {
    const std::string& file = zones[i].file;
    auto issue = [&](std::string message) {
      out.issues.push_back(
          Issue::make(file, "$.voice.sources[0].zones[" + std::to_string(i) + "].file", std::move(message)));
    };
    auto info = files.info(file);
    if (!info) {
      // Once one zone sets the mark it stays set, whatever the later zones report.
      out.incomplete = out.incomplete || info.error().incomplete;
      issue(std::move(info.error().message));
      continue;
    }
    if (auto bad = unusable(*info)) {
      out.incomplete = out.incomplete || bad->incomplete;
      issue(std::move(bad->message));
      continue;
    }
    const double rate = static_cast<double>(info->sample_rate);
    // Length is judged at the limits' rate and not the file's, since that is the size the
    // recording takes once resampled: 44100 frames at 44100 Hz count as 48000 when the rate is
    // 48000.
    const std::uint64_t frames =
        vorn_base::to_u64(std::round(static_cast<double>(info->frames) * limits.sample_rate / rate));
    if (frames > max_zone_frames) {
      issue("is " + fixed(static_cast<double>(info->frames) / rate, 1) + " s long; a recording plays at most " +
            fixed(static_cast<double>(max_zone_frames) / limits.sample_rate, 0) + " s at " +
            std::to_string(limits.sample_rate) + " Hz");
      continue;
    }
    // Four bytes per sample and channel: 48000 stereo frames need 384000 bytes. The length limit
    // above has already bounded frames.
    const std::uint64_t need = frames * info->channels * 4;
    // The saturating sum cannot wrap round to a small number and slip under the budget. A zone
    // that does not fit is left out of the total, so a smaller one after it may still be accepted.
    if (vorn_base::sat_add(out.bytes, need) > limits.bytes) {
      const std::string rate_text = std::to_string(limits.sample_rate);
      issue("needs " + mib(need) + " MiB at " + rate_text + " Hz, over the instrument's memory budget (zone " +
            std::to_string(i) + "; " + mib(out.bytes) + " MiB before it; the budget is " + mib(limits.bytes) +
            " MiB per instrument at " + rate_text + " Hz)");
      continue;
    }
    out.bytes += need;
    out.infos.push_back(*info);
  }
  return out;
}

// Each name once, in order of first appearance.
std::vector<std::string> unique_names(const std::vector<std::string_view>& names) {
  // Searches the names kept so far for each new one, which keeps their order without a second
  // container; the cost grows with the square of the count.
  std::vector<std::string> out;
  for (const std::string_view name : names) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
  }
  return out;
}

// Gives the first place that names the file; when several blocks share one impulse, the later
// places are not reported.
std::optional<std::string> located(const std::vector<std::pair<std::string, std::string>>& locations,
                                   std::string_view name) {
  for (const auto& [path, impulse] : locations) {
    if (impulse == name) return path;
  }
  return std::nullopt;
}

// Prepares the bus chain with its impulse files; the prepared chain is
// dropped at once.
std::optional<Rejection> check_impulses(const chain::CompiledChain& bus, const std::vector<std::string>& names,
                                        std::string_view applied, const Files& files, const Limits& limits,
                                        const compile::CompiledInstrument& instrument) {
  // Doubles as the loader and the record of failures: while prepare runs, load notes each file
  // problem here, and the loop below turns those into issues.
  Impulses impulses(files, limits.sample_rate);
  const auto prepared = chain::prepare(bus, bus.default_position(), impulses, vorn_base::ProcessSpec{static_cast<double>(limits.sample_rate)});
  if (prepared) return std::nullopt;

  // The paths come from the merged text, because that is the document whose chain was compiled. If
  // it does not parse, a null value stands in and the issues simply carry no path.
  auto document = vorn_base::json::parse(applied);
  const auto locations = impulse_locations(document ? *document : vorn_base::json::Value());
  Rejection out{{}, shared(instrument), false};
  for (const auto& [name, problem] : impulses.problems) {
    out.issues.push_back(Issue::make(name, located(locations, name), problem.message));
    out.incomplete = out.incomplete || problem.incomplete;
  }
  // No file was at fault, so the chain itself was refused. The refusal is pinned on an impulse
  // file only when exactly one is named, since with several there is no telling which; otherwise
  // it goes to definition.json without a path.
  if (out.issues.empty()) {
    std::optional<std::string> at = names.size() == 1 ? located(locations, names[0]) : std::nullopt;
    if (at) {
      out.issues.push_back(Issue::make(names[0], std::move(at), prepared.error().text()));
    } else {
      out.issues.push_back(Issue::make(std::string(definition_file), std::nullopt, prepared.error().text()));
    }
  }
  return out;
}

// The final part of the folder's path, as its id.
std::string folder_id(const fs::path& folder) {
  fs::path name = folder.filename();
  if (name.empty()) name = folder.parent_path().filename();  // "a/b/"
  std::string text = name.string();
  // A name that is not UTF-8 becomes an empty id, so the bytes never reach a message; check_id
  // then judges the empty id.
  return vorn_base::unicode::is_valid_utf8(text) ? text : std::string();
}

// Opens the entry and closes it again at once; none of its content is read.
bool exists_as_file(const Fd& root, std::string_view name) { return open_under(root, name).has_value(); }

}  // namespace

Issue Issue::make(std::string file, std::optional<std::string> path, std::string message) {
  return Issue{std::move(file), std::move(message), std::move(path)};
}

// Keeps the compiler's message and path as they are and adds the file that the path refers to.
Issue Issue::definition(const error::DefinitionError& error, std::string file) {
  return Issue{std::move(file), error.message, error.path};
}

// With a path the text reads "definition.json $.id: message", without one "definition.json:
// message".
std::string Issue::text() const {
  if (path) return file + " " + *path + ": " + message;
  return file + ": " + message;
}

std::string Rejection::text() const {
  std::string out;
  for (const Issue& issue : issues) {
    if (!out.empty()) out += "; ";
    out += issue.text();
  }
  return out;
}

// Raises a low engine rate to least_limit_rate, so lengths and memory are never judged at a lower
// rate than that.
Limits Limits::for_engine(std::uint32_t engine_rate, std::uint64_t bytes) noexcept {
  return Limits{bytes, std::max(engine_rate, least_limit_rate)};
}

// Opens the folder once and keeps the result, even a failure, which file then reports on each
// request. The second member is built from the first, so folder_ must be declared before root_.
Disk::Disk(fs::path folder) : folder_(std::move(folder)), root_(open_folder(folder_)) {}

std::expected<OpenFile, WavError> Disk::file(std::string_view relative) const {
  if (!root_) {
    // A folder that cannot be opened has none of its files.
    if (root_.error().fault == OpenFault::Missing) return std::unexpected(fail("is missing from the instrument's folder"));
    return std::unexpected(fail(root_.error().message));
  }
  // Resolves the name below the held folder and applies the size limit before any audio is parsed.
  auto opened = open_under(*root_, relative, max_wav_bytes);
  if (!opened) return std::unexpected(open_error(std::move(opened.error())));
  return std::move(*opened);
}

std::expected<WavInfo, WavError> Disk::info(std::string_view relative) const {
  auto opened = file(relative);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The opened file stays in scope until the return value is built, which keeps the descriptor
  // valid while the header is read.
  return wav::info(wav::FileSource(opened->fd.get(), opened->bytes));
}

std::expected<Wav, WavError> Disk::read(std::string_view relative) const {
  auto opened = file(relative);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return wav::read(wav::FileSource(opened->fd.get(), opened->bytes));
}

// Searches from the back, so when a name was added twice the later bytes win. The pointer refers
// into files and goes stale if that list changes.
const std::string* Memory::find(std::string_view relative) const noexcept {
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (it->first == relative) return &it->second;
  }
  return nullptr;
}

std::expected<WavInfo, WavError> Memory::info(std::string_view relative) const {
  const std::string* bytes = find(relative);
  if (!bytes) {
    // The fallback is asked only for names not held here; bytes that are held but unusable give
    // their own error and do not fall through.
    if (fallback) return fallback->info(relative);
    return std::unexpected(fail("is missing from the instrument's folder"));
  }
  // Held bytes meet the same size limit as files read from disk, so the verdict does not depend on
  // where they come from.
  if (bytes->size() > max_wav_bytes) return std::unexpected(fail(too_large_message(bytes->size(), max_wav_bytes)));
  return wav::info_of(wav::bytes_of(*bytes));
}

std::expected<Wav, WavError> Memory::read(std::string_view relative) const {
  const std::string* bytes = find(relative);
  if (!bytes) {
    if (fallback) return fallback->read(relative);
    return std::unexpected(fail("is missing from the instrument's folder"));
  }
  if (bytes->size() > max_wav_bytes) return std::unexpected(fail(too_large_message(bytes->size(), max_wav_bytes)));
  return wav::parse(wav::bytes_of(*bytes));
}

// Loads one impulse response for chain::prepare. A failure is told twice: the returned text is for
// prepare, while the entry in problems keeps the file name and the incomplete mark, which that
// text cannot carry.
std::expected<chain::ImpulseData, std::string> Impulses::load(std::string_view path) {
  auto failed = [&](WavError error) -> std::expected<chain::ImpulseData, std::string> {
    // The message is copied here because the next statement moves it away.
    problems.emplace_back(std::string(path), Problem{error.message, error.incomplete});
    return std::unexpected(std::move(error.message));
  };
  auto info = files_.info(path);
  if (!info) return failed(std::move(info.error()));
  if (auto bad = unusable(*info)) return failed(std::move(*bad));
  // A file may declare any rate from 1 Hz; refuse from the header what the
  // convolver could not hold once resampled, before reading a sample of it.
  namespace ir = vorn_dsp::chain::impulse;
  const auto length = ir::resampled_length(static_cast<std::size_t>(info->frames), info->sample_rate, sample_rate_);
  // A length that cannot be worked out is refused in the same way as one that is too long.
  if (!length || *length > static_cast<double>(ir::max_frames)) {
    return failed(fail("is " + fixed(static_cast<double>(info->frames) / info->sample_rate, 1) +
                       " s long; an impulse response plays at most " +
                       fixed(static_cast<double>(ir::max_frames) / sample_rate_, 1) + " s at " +
                       std::to_string(sample_rate_) + " Hz"));
  }
  auto wav = files_.read(path);
  if (!wav) return failed(std::move(wav.error()));
  // The channel test above admits mono and stereo only, so the first plane is the left or sole
  // channel, and right is assigned just for stereo.
  auto planes = wav->planes();
  chain::ImpulseData data;
  data.rate = static_cast<double>(wav->sample_rate);
  data.left = std::move(planes[0]);
  if (planes.size() > 1) data.right = std::move(planes[1]);
  return data;
}

// Lists where impulse files are named, as pairs of JSON path and file name. It looks in the chain
// of the document itself, then of its attitude, then of its environment, and skips whatever is
// absent or of another kind. A third environment block with a file gives
// "$.environment.chain[2].impulse.path".
std::vector<std::pair<std::string, std::string>> impulse_locations(const vorn_base::json::Value& document) {
  namespace json = vorn_base::json;
  std::vector<std::pair<std::string, std::string>> out;
  auto chain_of = [&](const json::Value* holder, const std::string& prefix) {
    const json::Value* list = holder ? json::find_array(*holder, "chain") : nullptr;
    if (!list) return;
    std::size_t i = 0;
    for (const json::Value& element : *list) {
      const json::Value* impulse = json::find_object(element, "impulse");
      if (const auto text = impulse ? json::find_str(*impulse, "path") : std::nullopt) {
        out.emplace_back(prefix + ".chain[" + std::to_string(i) + "].impulse.path", std::string(*text));
      }
      // Counts blocks without an impulse as well, so the index matches the block's real place in
      // the chain.
      ++i;
    }
  };
  chain_of(&document, "$");
  chain_of(json::find(document, "attitude"), "$.attitude");
  chain_of(json::find(document, "environment"), "$.environment");
  return out;
}

// The shipped ids are tested before the spelling rule, so a folder named after a shipped
// instrument is told about that clash. Nothing returned means the id may be used.
std::optional<Rejection> check_id(std::string_view id) {
  const std::string quoted = "'" + std::string(id) + "'";
  if (bundled(id)) return reject(Issue::make(std::string(id), std::nullopt, quoted + " is a built-in instrument's id; name the folder another id"));
  if (suite::suite(id)) {
    return reject(Issue::make(std::string(id), std::nullopt,
                              quoted + " is a VORN stock instrument's id (it ships with the app); name the folder another id"));
  }
  if (signature(id)) {
    return reject(Issue::make(
        std::string(id), std::nullopt,
        quoted + " is a VORN signature instrument's id (it ships with the app); name the folder another id"));
  }
  if (!set::valid_id(id)) {
    return reject(Issue::make(std::string(id), std::nullopt,
                              "the folder name " + quoted +
                                  " is not an instrument id (1-64 characters of a-z, 0-9, _ and -, starting with a letter)"));
  }
  return std::nullopt;
}

// Has three outcomes: the text, an empty optional when there is no such file, or a refusal when
// the file is there but cannot be used. Callers must test both layers before reading the text.
std::expected<std::optional<std::string>, Rejection> read_json(const Fd& folder, std::string_view name) {
  auto issue = [&](std::optional<std::string> path, std::string message, bool incomplete = false) {
    return std::unexpected(reject(Issue::make(std::string(name), std::move(path), std::move(message)), incomplete));
  };
  auto opened = open_under(folder, name, max_json_bytes);
  if (!opened) {
    switch (opened.error().fault) {
      case OpenFault::Missing:
      // A directory or other non-file under this name counts as absent, just like a missing file.
      case OpenFault::NotFile: return std::optional<std::string>();
      default: return issue(std::nullopt, std::move(opened.error().message));
    }
  }
  auto text = read_all(*opened, max_json_bytes);
  if (!text) return issue(std::nullopt, std::move(text.error().message));
  // Tested ahead of the JSON parse, so bad bytes get a message of their own, without a JSON path.
  if (!vorn_base::unicode::is_valid_utf8(*text)) return issue(std::nullopt, "is not UTF-8 text");
  // The parsed tree is dropped; this only proves that the text parses. Input that stops too early
  // marks the refusal incomplete, unlike other syntax errors.
  if (auto parsed = vorn_base::json::parse_detailed(*text); !parsed) {
    return issue("$", "is not valid JSON: " + parsed.error().message, parsed.error().ended_early);
  }
  return std::optional<std::string>(std::move(*text));
}

std::expected<std::optional<std::string>, Rejection> read_json(const fs::path& folder, std::string_view name) {
  auto root = open_folder(folder);
  if (!root) {
    // A missing folder is treated as a folder without the file, not as an error.
    if (root.error().fault == OpenFault::Missing) return std::optional<std::string>();
    return std::unexpected(reject(Issue::make(std::string(name), std::nullopt, std::move(root.error().message))));
  }
  return read_json(*root, name);
}

// Runs the stages from cheapest to dearest and stops at the first that fails: id, definition,
// character files, merged definition, recordings, impulses. Nothing is read from files until the
// merged definition has compiled.
std::expected<Playable, Rejection> check(const FolderTexts& texts, const Files& files, const Limits& limits) {
  if (auto refused = check_id(texts.id)) return std::unexpected(std::move(*refused));
  if (!texts.definition) {
    // Only the presence of the character texts counts here, not their content; check_folder relies
    // on this by passing empty ones.
    const bool capture = texts.attitude || texts.environment;
    return std::unexpected(reject(
        Issue::make(std::string(definition_file), std::nullopt,
                    capture ? "is missing: this capture holds only its attitude and environment (a strum or a mix "
                              "gives no clean notes to play)"
                            : "is missing"),
        true));
  }
  // The definition is compiled alone first, so its errors carry paths that match definition.json
  // as written. The result also serves as the instrument attached to the refusals that follow.
  auto first = compile::compile(*texts.definition);
  if (!first) return std::unexpected(reject(Issue::definition(first.error(), std::string(definition_file))));
  if (first->metadata.id != texts.id) {
    return std::unexpected(reject_with(
        Issue::make(std::string(definition_file), "$.id",
                    "the id is '" + first->metadata.id + "', but the folder is '" + texts.id + "'; they must match"),
        *first));
  }
  if (const auto* organ = std::get_if<compile::tonewheel::Plan>(&first->plan); organ && organ->cabinet) {
    return std::unexpected(reject_with(
        Issue::make(std::string(definition_file), "$.voice",
                    "a custom tonewheel (Organ-family) definition cannot use the bus blocks scanner_chorus and "
                    "rotary_cabinet: those cabinets are prepared once per engine for the built-in Organ. Put a "
                    "rotary block in the attitude instead"),
        *first));
  }

  // Each character file is merged into the result of the one before, while texts.definition stays
  // untouched; the Playable carries both.
  std::string applied = *texts.definition;
  std::vector<Field> characters;
  // Holds a reference to the optional text, so it must not outlive texts; the loop below uses it
  // at once.
  struct Section {
    const std::optional<std::string>& text;
    std::string_view file;
    Field field;
    std::string_view wrong, own;
  };
  for (const Section& s : {Section{texts.attitude, attitude_file, Field::Attitude, "environment", "attitude"},
                           Section{texts.environment, environment_file, Field::Environment, "attitude", "environment"}}) {
    if (!s.text) continue;
    // Compiled on its own before merging, so an error names the character file and a path inside
    // it. The field test then catches a character saved under the other file's name.
    auto character = chain::compile_character(*s.text);
    if (!character) return std::unexpected(reject_with(Issue::definition(character.error(), std::string(s.file)), *first));
    if (character->field != s.field) {
      return std::unexpected(reject_with(Issue::make(std::string(s.file), "$.field",
                                                     "is a " + std::string(s.wrong) + " character; " +
                                                         std::string(s.file) + " holds the " + std::string(s.own)),
                                         *first));
    }
    // The folder's character file is the section: it replaces what the definition wrote.
    auto merged = chain::apply_character(applied, *s.text, false);
    if (!merged) return std::unexpected(reject_with(Issue::definition(merged.error(), std::string(s.file)), *first));
    applied = std::move(*merged);
    characters.push_back(s.field);
  }

  // Compiles the merged text, since sections that are valid apart may still be refused together.
  // This instrument is the one tested from here on and handed out.
  auto second = compile::compile(applied);
  if (!second) {
    return std::unexpected(reject_with(Issue::definition(second.error(), std::string(definition_file)), *first));
  }
  const compile::CompiledInstrument& instrument = *second;

  // Stays empty for families other than sampled ones, so their Playable has no recording infos and
  // zero bytes.
  ZoneResult zones;
  if (const auto* sampled = std::get_if<compile::sampled::Plan>(&instrument.plan)) {
    const auto* own = std::get_if<compile::sampled::Zones>(&sampled->recordings);
    if (!own) {
      return std::unexpected(reject_with(
          Issue::make(std::string(definition_file), "$.voice.sources[0].set",
                      "a library instrument plays its own files (zones); the built-in Grand piano recordings play "
                      "only as the Piano and Felt"),
          instrument));
    }
    zones = check_zones(own->zones, files, limits);
    if (!zones.issues.empty())
      return std::unexpected(Rejection{std::move(zones.issues), shared(instrument), zones.incomplete});
  }

  std::vector<std::string> impulses;
  if (const auto& bus = instrument.chain) {
    impulses = unique_names(bus->impulse_paths());
    if (auto refused = check_impulses(*bus, impulses, applied, files, limits, instrument)) {
      return std::unexpected(std::move(*refused));
    }
  }

  // Must stay last: moving the compiled instrument out empties what the instrument reference above
  // points at, and bus with it.
  Playable out{shared(std::move(*second)), texts.id, *texts.definition, std::move(applied), std::move(characters),
               std::move(zones.infos), std::move(impulses), zones.bytes};
  return out;
}

// Gathers the texts from disk and hands them to check. A missing folder is let through with no
// texts, so it gets the same "is missing" refusal as a folder without a definition.
std::expected<Playable, Rejection> check_folder(const fs::path& folder, std::uint64_t bytes,
                                                std::uint32_t sample_rate) {
  FolderTexts texts;
  texts.id = folder_id(folder);
  // Refuses a bad id before anything is opened; check repeats the test because it can also be
  // called directly.
  if (auto refused = check_id(texts.id)) return std::unexpected(std::move(*refused));

  // Every file is read below this one descriptor of the folder.
  auto root = open_folder(folder);
  if (!root && root.error().fault != OpenFault::Missing) {
    return std::unexpected(
        reject(Issue::make(std::string(definition_file), std::nullopt, std::move(root.error().message))));
  }
  if (root) {
    auto definition = read_json(*root, definition_file);
    if (!definition) return std::unexpected(std::move(definition.error()));
    texts.definition = std::move(*definition);
    if (texts.definition) {
      for (auto [name, slot] : {std::pair{attitude_file, &texts.attitude}, std::pair{environment_file, &texts.environment}}) {
        auto read = read_json(*root, name);
        if (!read) {
          Rejection refused = std::move(read.error());
          // Compiles the definition just to attach its instrument to the refusal. If that fails as
          // well, the pointer stays null and the character file's problem is still the one
          // reported.
          if (auto compiled = compile::compile(*texts.definition)) refused.instrument = shared(std::move(*compiled));
          return std::unexpected(std::move(refused));
        }
        *slot = std::move(*read);
      }
    } else {
      // Enough to explain a capture that holds only its characters.
      if (exists_as_file(*root, attitude_file)) texts.attitude = std::string();
      // The empty text is a mark of presence and is never parsed, because check returns at the
      // missing definition.
      if (exists_as_file(*root, environment_file)) texts.environment = std::string();
    }
  }
  return check(texts, Disk(folder), Limits{bytes, sample_rate});
}

// Applies the rules for a character kept outside any instrument folder: the id equals the file
// name without its ending, does not belong to a shipped character, and the chain names no impulse
// file.
std::expected<chain::CompiledCharacter, Issue> check_character(std::string_view file_name, std::string_view text) {
  const std::string file(file_name);
  auto character = chain::compile_character(text);
  if (!character) return std::unexpected(Issue::definition(character.error(), file));
  const std::string& id = character->id;
  std::string_view stem = file_name;
  // Drops the five characters of the ending, so "warm.json" must hold the id warm; a name without
  // that ending is compared whole.
  if (stem.ends_with(".json")) stem.remove_suffix(5);
  if (id != stem) {
    return std::unexpected(
        Issue::make(file, "$.id", "the id is '" + id + "', but the file is '" + file + "'; name it " + id + ".json"));
  }
  if (is_signature_id(id)) {
    return std::unexpected(Issue::make(
        file, "$.id", "'" + id + "' is a VORN signature instrument's character; the shipped one is used, so give this one another id"));
  }
  if (chain::character(id)) {
    return std::unexpected(
        Issue::make(file, "$.id", "'" + id + "' is a shipped character's id; the shipped one is used, so give this one another id"));
  }
  const auto names = character->chain.impulse_paths();
  // Reports the first file named and leaves the others out. In a lone character the chain sits at
  // the top of the document, so the path starts with "$.chain[".
  if (!names.empty()) {
    auto document = vorn_base::json::parse(text);
    const auto locations = impulse_locations(document ? *document : vorn_base::json::Value());
    const std::string field = character->field == Field::Environment ? "environment" : "attitude";
    return std::unexpected(Issue::make(
        file, located(locations, names.front()),
        "names the impulse file '" + std::string(names.front()) +
            "'; a standalone character has no folder to read it from (give the response inline as samples, or "
            "use the character as an instrument folder's " + field + ".json beside the file)"));
  }
  return std::move(*character);
}

}  // namespace vorn_instrument::library::check
