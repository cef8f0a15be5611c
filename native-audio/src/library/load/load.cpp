/*
 * Turns instrument folders, shipped definitions and character files into records in memory, or
 * into a list of issues. Both folder loads begin with the same check and description; a full load
 * then looks at the capture report, reads the zones and builds the chain once, and an error from
 * any of these steps ends it without a record. Zones and impulse files go through one reader and
 * differ there only in the budget they pass. Impulse files read during the chain build are kept in
 * a shared map, from which a later build can be answered.
 */
#include "native-audio/src/library/load/load.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <variant>

#include "audio-assets/src/wav.h"
#include "base/src/decimal_text.h"
#include "base/src/fnv1a.h"
#include "base/src/json.h"
#include "base/src/unicode.h"
#include "instrument/src/compile/document.h"
#include "instrument/src/compile/family.h"
#include "instrument/src/library/check.h"
#include "instrument/src/library/open.h"
#include "instrument/src/library/paths.h"
#include "instrument/src/library/words.h"
#include "native-audio/src/audio_input/resample.h"

namespace vorn_native_audio::library::load {
namespace {

namespace fs = std::filesystem;
namespace check = vorn_instrument::library::check;
namespace compile = vorn_instrument::compile;
namespace chain = vorn_instrument::chain;
namespace json = vorn_base::json;
namespace wav = vorn_audio_assets::wav;
using Clock = std::chrono::steady_clock;

constexpr std::string_view definition_file = "definition.json";
constexpr std::string_view capture_file = "capture.json";
constexpr std::uint64_t max_converted_frames = vorn_dsp::sample::max_frames;

std::string fixed1(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

std::string mib(std::uint64_t bytes) { return fixed1(static_cast<double>(bytes) / 1048576.0); }

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The words are string literals, so the view kept in Info stays valid after the instrument is
// gone.
std::string_view origin_word(compile::Origin origin) {
  switch (origin) {
    case compile::Origin::Recording: return "recording";
    case compile::Origin::Builder: return "builder";
    case compile::Origin::Import: return "import";
  }
  return "import";
}

RecordingIssue recording_issue(std::string_view file, std::string message, bool retry = false) {
  return RecordingIssue{Issue::make(std::string(file), std::nullopt, std::move(message)), retry};
}

Failure failure(Issue issue, std::optional<Info> described = std::nullopt, bool retry = false) {
  return Failure{{std::move(issue)}, std::move(described), retry};
}

// Null unless the plan is sampled and its recordings are a Zones; the caller then reads no
// recordings. The pointer leads into the instrument, which must outlive it.
const compile::sampled::Zones* own_zones(const compile::CompiledInstrument& instrument) {
  const auto* sampled = std::get_if<compile::sampled::Plan>(&instrument.plan);
  if (sampled == nullptr) return nullptr;
  return std::get_if<compile::sampled::Zones>(&sampled->recordings);
}

std::string zone_path(std::size_t index) { return "$.voice.sources[0].zones[" + std::to_string(index) + "].file"; }

// Steps 1 to 4 of a folder load: the check, then what the library shows.
struct Checked {
  check::Playable playable;
  Info info;
};

// Runs the folder check within the limits for this rate and budget. A refusal keeps the check's
// issues, and its incomplete flag becomes `retry`.
std::expected<Checked, Failure> check_and_describe(const fs::path& folder, std::uint32_t rate,
                                                   std::uint64_t instrument_bytes) {
  const auto limits = check::Limits::for_engine(rate, instrument_bytes);
  auto checked = check::check_folder(folder, limits.bytes, limits.sample_rate);
  if (!checked) {
    check::Rejection& refused = checked.error();
    std::optional<Info> described;
    // A definition can compile while its folder is still refused; the description then travels
    // with the failure.
    if (refused.instrument) described = info(*refused.instrument);
    return std::unexpected(Failure{std::move(refused.issues), std::move(described), refused.incomplete});
  }
  // Described before the next line moves the instrument out of `checked`.
  Info described = info(*checked->instrument);
  return Checked{std::move(*checked), std::move(described)};
}

// A capture report that cannot be read only warns, unless it may still be
// being written.
std::expected<void, Failure> look_at_capture(const fs::path& folder, const Info& described,
                                             std::vector<Issue>& warnings) {
  auto read = check::read_json(folder, capture_file);
  if (!read) {
    if (read.error().incomplete) return std::unexpected(Failure{std::move(read.error().issues), described, true});
    for (auto& issue : read.error().issues) warnings.push_back(std::move(issue));
    return {};
  }
  // Having no capture file is normal: the read succeeds with nothing in it and no warning is
  // added.
  if (!*read) return {};
  auto document = json::parse(**read);
  if (!document || !json::is_object(*document)) {
    warnings.push_back(Issue::make(std::string(capture_file), "$", "is not a JSON object"));
  }
  return {};
}

// Gives all zones or a failure: once an issue is recorded, the zones already read are dropped.
// Reading goes on after a bad zone so that one failure can report several, up to max_zone_issues.
std::expected<std::vector<PreparedZone>, Failure> read_zones(const fs::path& folder,
                                                             const compile::sampled::Zones& own, std::uint32_t rate,
                                                             std::uint64_t instrument_bytes,
                                                             std::uint64_t library_bytes, std::uint64_t remaining,
                                                             const Info& described) {
  // The tighter limit counts: with 100 MiB remaining and 384 MiB per instrument, the zones share
  // 100 MiB.
  std::uint64_t budget = std::min(remaining, instrument_bytes);
  std::uint64_t loaded = 0;
  std::vector<PreparedZone> zones;
  zones.reserve(own.zones.size());
  std::vector<Issue> issues;
  bool retry = false;
  for (std::size_t i = 0; i < own.zones.size(); ++i) {
    const std::string& file = own.zones[i].file;
    auto read = read_recording(folder, file, rate, budget);
    if (!read) {
      Issue issue = std::move(read.error().issue);
      // Recognized by the text read_recording writes; if that wording loses "memory budget", the
      // zone number and budget figures are no longer appended.
      if (issue.message.find("memory budget") != std::string::npos) {
        issue.message += " (zone " + std::to_string(i) + "; " + mib(loaded) + " MiB already loaded; the budget is " +
                         mib(instrument_bytes) + " MiB per instrument and " + mib(library_bytes) +
                         " MiB for the library)";
      }
      issue.path = zone_path(i);
      issues.push_back(std::move(issue));
      retry = retry || read.error().retry;
      if (issues.size() >= check::max_zone_issues) break;
      continue;
    }
    // Unlike a failed read, a buffer that Pcm refuses ends the load at once with this issue alone.
    auto pcm = Pcm::create(read->rate, std::move(read->left), std::move(read->right));
    if (!pcm) {
      return std::unexpected(failure(
          Issue::make(file, std::nullopt, "cannot play: " + vorn_dsp::to_string(pcm.error())), described));
    }
    // Four bytes per sample: one second of stereo at 48000 Hz takes 48000 x 2 x 4 = 384000 bytes.
    const std::uint64_t memory = static_cast<std::uint64_t>(pcm->frames()) * pcm->channels() * 4;
    loaded += memory;
    // Stops at 0 instead of wrapping around, because the converted length need not equal the
    // estimate that read_recording held against the budget.
    budget = memory < budget ? budget - memory : 0;
    zones.push_back(PreparedZone{file, read->bytes, read->hash, std::move(*pcm)});
  }
  if (!issues.empty()) return std::unexpected(Failure{std::move(issues), described, retry});
  return zones;
}

}  // namespace

// The same formula as the charge in read_zones, so for a fresh record the total equals what the
// load took from its budget; change both together.
std::uint64_t Prepared::resident_bytes() const noexcept {
  std::uint64_t total = 0;
  for (const PreparedZone& zone : zones) {
    total += static_cast<std::uint64_t>(zone.pcm.frames()) * zone.pcm.channels() * 4;
  }
  return total;
}

Info info(const compile::CompiledInstrument& instrument) {
  Info out;
  out.id = instrument.metadata.id;
  out.name = instrument.metadata.name;
  out.description = instrument.metadata.description;
  out.words = vorn_instrument::library::described_words(instrument);
  out.controls = vorn_sound_core::controls::player_controls(instrument);
  out.family = compile::family_name(instrument.family());
  out.origin = origin_word(instrument.metadata.origin);
  return out;
}

// Checks run from cheap to costly: path, size, read, parse, then length and memory worked out from
// the parsed frame count, and only then the conversion. Every refusal names the file, and only a
// WAV reported as incomplete asks for a retry.
std::expected<Recording, RecordingIssue> read_recording(const fs::path& folder, std::string_view file,
                                                        std::uint32_t rate, std::uint64_t budget) {
  auto path = vorn_instrument::library::folder_file(folder, file);
  if (!path) return std::unexpected(recording_issue(file, std::move(path.error())));
  // The size is looked at before opening, so an oversized file is refused without being read. The
  // same limit goes to the open and the read below, as the file may grow in between.
  struct stat meta {};
  if (::stat(path->c_str(), &meta) != 0) {
    return std::unexpected(recording_issue(file, vorn_instrument::library::cannot_read_message(errno)));
  }
  const auto size = static_cast<std::uint64_t>(meta.st_size);
  if (size > max_recording_bytes) {
    return std::unexpected(recording_issue(file, vorn_instrument::library::too_large_message(size, max_recording_bytes)));
  }
  // Opened part by part without following links, so a link swapped in since
  // the path was checked is refused too.
  auto opened = vorn_instrument::library::open_under(folder, file, max_recording_bytes);
  if (!opened) return std::unexpected(recording_issue(file, std::move(opened.error().message)));
  auto bytes = vorn_instrument::library::read_all(*opened, max_recording_bytes);
  if (!bytes) return std::unexpected(recording_issue(file, std::move(bytes.error().message)));

  // Taken over the file as stored, so the hash does not depend on the engine's rate.
  const std::uint64_t hash = vorn_base::fnv1a64(*bytes);
  auto parsed = wav::recording(wav::bytes_of(*bytes));
  if (!parsed) return std::unexpected(recording_issue(file, std::move(parsed.error().message), parsed.error().incomplete));

  // Engine rate over file rate: 88200 frames at 44100 Hz become 88200 x 48000 / 44100 = 96000
  // frames for a 48000 Hz engine.
  const double ratio = static_cast<double>(rate) / static_cast<double>(parsed->sample_rate);
  const double converted = std::round(static_cast<double>(parsed->frames) * ratio);
  if (converted > static_cast<double>(max_converted_frames)) {
    return std::unexpected(recording_issue(
        file, "is " + fixed1(static_cast<double>(parsed->frames) / parsed->sample_rate) +
                  " s long; a recording plays at most " +
                  vorn_base::format_decimal(static_cast<double>(max_converted_frames) / rate) + " s"));
  }
  // Memory after conversion, not size on disk: 10 s of stereo at 48000 Hz need 480000 x 2 x 4 =
  // 3840000 bytes, shown as 3.7 MiB. A need equal to the budget passes. The test comes before the
  // conversion, so a recording over budget is never expanded.
  const double need = converted * parsed->channels * 4.0;
  if (need > static_cast<double>(budget)) {
    return std::unexpected(recording_issue(file, "needs " + fixed1(need / 1048576.0) + " MiB at " +
                                                     std::to_string(rate) +
                                                     " Hz, over the instrument's memory budget"));
  }

  const std::size_t channels = parsed->channels;
  std::vector<float> converted_samples =
      audio_input::resample::resample_offline(parsed->samples, channels, ratio);
  parsed->samples = {};
  // The converter refuses ratios beyond its range with an empty buffer; a
  // recording that became nothing must not pass as silence.
  if (converted_samples.empty()) {
    return std::unexpected(recording_issue(file, "cannot be converted from " + std::to_string(parsed->sample_rate) +
                                                     " Hz to " + std::to_string(rate) + " Hz"));
  }
  Recording out;
  out.file = std::string(file);
  out.bytes = size;
  out.hash = hash;
  out.rate = static_cast<double>(rate);
  // Counted from what the converter returned, not from the estimate above, so the loop below stays
  // inside the buffer.
  const std::size_t frames = converted_samples.size() / channels;
  // Mono takes over the converted buffer without a copy and leaves `right` unset.
  if (channels == 1) {
    out.left = std::move(converted_samples);
  } else {
    out.left.resize(frames);
    std::vector<float> right(frames);
    // Samples are interleaved: with 2 channels, frame 3 has its left sample at index 6 and its
    // right at 7.
    for (std::size_t i = 0; i < frames; ++i) {
      out.left[i] = converted_samples[i * channels];
      right[i] = converted_samples[i * channels + 1];
    }
    out.right = std::move(right);
  }
  return out;
}

// The check must come first, since the compiled instrument it gives decides which zones and
// impulse files are read. Capture warnings reach the caller only in a successful record.
std::expected<Prepared, Failure> load_instrument(const fs::path& folder, std::uint32_t rate,
                                                 std::uint64_t instrument_bytes, std::uint64_t library_bytes,
                                                 std::uint64_t remaining) {
  const auto start = Clock::now();
  auto checked = check_and_describe(folder, rate, instrument_bytes);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const compile::CompiledInstrument& instrument = *checked->playable.instrument;
  // Both references lead into `checked`, so nothing may be moved out of it until the last failure
  // path that uses them is past.
  const Info& described = checked->info;

  std::vector<Issue> warnings;
  if (auto looked = look_at_capture(folder, described, warnings); !looked) return std::unexpected(std::move(looked.error()));

  std::vector<PreparedZone> zones;
  if (const auto* own = own_zones(instrument)) {
    auto read = read_zones(folder, *own, rate, instrument_bytes, library_bytes, remaining, described);
    if (!read) return std::unexpected(std::move(read.error()));
    zones = std::move(*read);
  }

  // Made even without a chain, so the record's map is then empty rather than null.
  auto impulses = std::make_shared<Impulses>();
  if (instrument.chain) {
    // The built chain itself is dropped. Building it shows whether it can be built and makes the
    // resolver read the impulse files it asks for; the resolver's cache is what the record keeps.
    ReadImpulses resolver(folder, rate);
    auto built = chain::prepare(*instrument.chain, instrument.chain->default_position(), resolver,
                                vorn_base::ProcessSpec{static_cast<double>(rate)});
    if (!built) {
      Failure failed{{}, described, false};
      for (auto& [issue, retry] : resolver.failures) {
        failed.issues.push_back(std::move(issue));
        failed.retry = failed.retry || retry;
      }
      // A build can also fail without a failed file; the chain's own error then fills the list,
      // which must hold at least one issue.
      if (failed.issues.empty()) {
        failed.issues.push_back(Issue::make(std::string(definition_file), std::nullopt, built.error().text()));
      }
      return std::unexpected(std::move(failed));
    }
    *impulses = std::move(resolver.cache);
  }

  Prepared out;
  out.id = checked->playable.id;
  out.folder = folder;
  out.info = described;
  out.definition = std::move(checked->playable.applied);
  out.zones = std::move(zones);
  out.warnings = std::move(warnings);
  out.impulses = std::move(impulses);
  out.rate = rate;
  out.load_seconds = seconds_since(start);
  return out;
}

// Stops after the check: the capture report is not looked at, no zones are loaded and no chain is
// built, which `parked` records. The description can be moved, as nothing uses it afterwards.
std::expected<Prepared, Failure> load_definition(const fs::path& folder, std::uint32_t rate,
                                                 std::uint64_t instrument_bytes) {
  const auto start = Clock::now();
  auto checked = check_and_describe(folder, rate, instrument_bytes);
  if (!checked) return std::unexpected(std::move(checked.error()));
  Prepared out;
  out.id = checked->playable.id;
  out.folder = folder;
  out.info = std::move(checked->info);
  out.definition = std::move(checked->playable.applied);
  out.rate = rate;
  out.parked = true;
  out.load_seconds = seconds_since(start);
  return out;
}

// Compiles the given text with no folder check, so its failures carry no description and are never
// marked for retry. The id comes from the caller, not from the definition, and the record's
// folder, zones and impulses stay empty.
std::expected<Prepared, Failure> load_bundled(std::string_view id, std::string_view definition, std::uint32_t rate) {
  const auto start = Clock::now();
  auto compiled = compile::compile(definition);
  if (!compiled) return std::unexpected(failure(Issue::definition(compiled.error(), std::string(definition_file))));
  Info described = info(*compiled);
  if (compiled->chain) {
    if (!compiled->chain->impulse_paths().empty()) {
      return std::unexpected(failure(Issue::make(std::string(definition_file), std::nullopt,
                                                 "a bundled instrument has no folder to read impulse files from.")));
    }
    // Built once only to bring out an error at load time; the result is dropped.
    chain::NoFiles none;
    auto built = chain::prepare(*compiled->chain, compiled->chain->default_position(), none,
                                vorn_base::ProcessSpec{static_cast<double>(rate)});
    if (!built) {
      return std::unexpected(failure(Issue::make(std::string(definition_file), std::nullopt, built.error().text())));
    }
  }
  Prepared out;
  out.id = std::string(id);
  out.info = std::move(described);
  out.definition = std::string(definition);
  out.rate = rate;
  out.load_seconds = seconds_since(start);
  return out;
}

// Checks the text first, then parses it again for the name, description and words. Only a read
// that reports an incomplete file is marked for retry.
std::expected<Character, Failure> load_character(const fs::path& path) {
  const std::string native_name = path.filename().native();
  const std::string name = vorn_base::unicode::is_valid_utf8(native_name) ? native_name : std::string();
  // A bare file name such as `warm.json` has no parent, so the current folder is used.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  auto read = check::read_json(folder, name);
  if (!read) return std::unexpected(Failure{std::move(read.error().issues), std::nullopt, read.error().incomplete});
  // An absent file is a failure here, unlike an absent capture report, because this file is the
  // whole load.
  if (!*read) return std::unexpected(failure(Issue::make(name, std::nullopt, "disappeared while reading")));
  auto character = check::check_character(name, **read);
  if (!character) return std::unexpected(failure(std::move(character.error())));

  Character out;
  out.id = character->id;
  out.field = character->field == vorn_dsp::chain::Field::Environment ? "environment" : "attitude";
  // The check compiled the text, so it parses; its members are optional.
  if (auto document = json::parse(**read)) {
    out.name = std::string(json::find_str(*document, "name").value_or(out.id));
    out.description = std::string(json::find_str(*document, "description").value_or(""));
    if (const json::Value* words = json::find_array(*document, "words")) {
      for (const json::Value& word : *words) {
        // Entries that are not strings are skipped without an issue.
        if (auto text = json::as_str(word)) out.words.emplace_back(*text);
      }
    }
  } else {
    out.name = out.id;
  }
  // Moved last, after the check and the parse have read from it.
  out.text = std::move(**read);
  return out;
}

// A cached name is answered without reading. A failed name is not cached, so asking again reads
// again and records another failure. The caller gets its own copy of the samples while the cache
// keeps the shared one.
std::expected<ImpulseData, std::string> ReadImpulses::load(std::string_view name) {
  if (auto found = cache.find(name); found != cache.end()) return *found->second;
  // Impulse files are not charged to the instrument's budget, but the limits on file size and
  // converted length still apply.
  auto read = read_recording(folder_, name, rate_, no_budget);
  if (!read) {
    std::string message = "impulse file '" + std::string(name) + "': " + read.error().issue.message;
    // The message is built before this move, which takes away the issue it quotes.
    failures.push_back(std::move(read.error()));
    return std::unexpected(std::move(message));
  }
  auto data = std::make_shared<const ImpulseData>(ImpulseData{std::move(read->left), std::move(read->right), read->rate});
  // Copied before the pointer moves into the cache, after which `data` is null.
  ImpulseData copy = *data;
  cache.emplace(std::string(name), std::move(data));
  return copy;
}

// A null map is treated like an empty one, and a name the load did not put in the map is an error.
// Samples are copied out, so the shared map stays unchanged.
std::expected<ImpulseData, std::string> PreparedImpulses::load(std::string_view name) {
  if (impulses_) {
    if (auto found = impulses_->find(name); found != impulses_->end()) return *found->second;
  }
  return std::unexpected("impulse file '" + std::string(name) + "' was not loaded with the instrument");
}

}  // namespace vorn_native_audio::library::load
