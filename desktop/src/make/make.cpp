/*
 * Turns one recording into a published instrument in a straight run down `make`, which reports
 * each stage through the callback before starting it. The id and name chosen early are carried
 * through the fit, the staging folder, the character files and the wait at the end. Up to the move
 * a failure leaves no instrument behind; after it the instrument stays, and an error only says why
 * it is not playing yet. Returned errors are sentences for the page, while logged details go to
 * standard error.
 */
#include "desktop/src/make/make.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <system_error>
#include <utility>
#include <vector>

#include "base/src/atomic_write.h"
#include "base/src/unicode.h"
#include "desktop/src/make/character_only.h"
#include "desktop/src/make/names.h"
#include "instrument-lab/src/audio_file.h"
#include "instrument-lab/src/capture/fit/library.h"
#include "instrument-lab/src/capture/fit/mod.h"
#include "instrument-lab/src/capture/mod.h"
#include "instrument/src/chain/character.h"
#include "instrument/src/library/paths.h"
#include "instrument/src/library/write.h"

namespace vorn_desktop::make {

namespace fs = std::filesystem;
namespace capture = vorn_instrument_lab::capture;
namespace library = vorn_native_window::view::library;
using vorn_desktop_protocol::CaptureStep;

namespace {

// One whole line on standard error, so lines of two threads never mix.
void tell(const std::string& line) { std::cerr << (line + "\n") << std::flush; }

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::string cannot_make(std::string_view name) { return "Couldn't make an instrument from " + std::string(name) + "."; }

// Whole minutes, with halves rounded up: 209 s gives 239 / 60 = 3, and 210 s gives 240 / 60 = 4.
std::string minutes(double seconds) {
  const auto s = static_cast<long long>(std::llround(seconds));
  return std::to_string((s + 30) / 60) + " min";
}

// `create_directories` returns false for a folder that already exists, so success is judged by the
// error code and by what is at the path afterwards.
bool make_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  return !error && fs::is_directory(folder, error);
}

}  // namespace

// The search starts at 0, so audio with no samples, or with nothing but NaN, gives 0 and falls
// under `silence_peak`.
float peak(const vorn_audio_assets::wav::Audio& audio) {
  float out = 0;
  for (const auto* channel : {&audio.left, &audio.right})
    for (const float x : *channel)
      if (!std::isnan(x)) out = std::max(out, std::fabs(x));
  return out;
}

// The comparison is exact: a room word this code does not know keeps the environment character.
bool carries_environment(std::string_view room) { return room != "baked"; }

// The error_code overload reports a failed removal instead of throwing it out of a destructor,
// which would end the program. A folder that was never created is no error either.
Cleanup::~Cleanup() {
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

vorn_base::Result<Made> make(const Setup& setup, const fs::path& path, std::string_view name,
                             const Progress& progress) {
  progress(CaptureStep::Reading);
  struct stat meta {};
  // `stat` follows links, so a link to a regular file is accepted. Folders, pipes and devices are
  // refused before the reader opens them, and a file of exactly `largest_file` bytes still passes.
  if (::stat(path.c_str(), &meta) != 0) return fail("Couldn't open " + std::string(name) + ".");
  if (!S_ISREG(meta.st_mode)) return fail("VORN makes instruments from WAV, AIFF or FLAC recordings.");
  if (static_cast<std::uint64_t>(meta.st_size) > largest_file)
    return fail(std::string(name) + " is too large to capture (over 512 MB).");

  // NaN and infinite samples are heard as silence, so a take of nothing but
  // NaN is called silent below and NaN dropouts in a real take become gaps.
  auto audio = vorn_instrument_lab::audio_file::read(path, vorn_audio_assets::wav::no_seconds_budget,
                                                     vorn_audio_assets::wav::NonFinite::silence);
  // A zero rate is refused here because the length below is divided by it.
  if (!audio || audio->rate == 0) {
    tell("VORN capture of " + path.string() + ": " + (audio ? "the recording has no sample rate" : audio.error().message));
    return fail("Couldn't read " + std::string(name) + ". VORN reads WAV, AIFF and FLAC.");
  }
  if (audio->left.empty()) return fail(std::string(name) + " holds no sound.");
  // Length is counted in left-channel samples: 7,938,000 at 44,100 Hz is 180.0 s, which still
  // passes because only longer takes are refused.
  const double seconds = static_cast<double>(audio->left.size()) / audio->rate;
  if (seconds > longest_seconds)
    return fail(std::string(name) + " is " + minutes(seconds) + " long; VORN captures up to " + minutes(longest_seconds) +
                ". Trim it first.");
  if (peak(*audio) < silence_peak) return fail(std::string(name) + " is silent.");

  const library::Folders& paths = setup.paths;
  // Both folders are made after the checks on the recording, so a refused file creates neither.
  if (!make_folder(paths.instruments) || !make_folder(paths.characters)) return fail(cannot_make(name));

  // The optional keeps the snapshot alive for the pointer below. Id and name are both chosen
  // against this one view of the library, or against null when there is none.
  const std::optional<library::State> snapshot =
      setup.library ? std::optional<library::State>(setup.library->snapshot()) : std::nullopt;
  const library::State* listed = snapshot ? &*snapshot : nullptr;
  // The id comes from the display name, so "Take 1 2" and "take-1-2" need not agree.
  const std::string id = unused_id(id_for(name), [&](std::string_view candidate) {
    return id_taken(paths.instruments, paths.characters, listed, candidate);
  });
  const std::string made_name = unused_name(name, listed);

  capture::fit::FitOptions options;
  // The fit must carry this same id, since the folder published at the end is `staging / id`.
  options.samples = setup.samples;
  options.id = id;
  options.name = made_name;

  progress(CaptureStep::Analysing);
  const capture::CaptureReport report = capture::analyze(*audio, options.analysis);
  progress(CaptureStep::Fitting);
  auto fitted = capture::fit::fit(report, *audio, options);
  if (!fitted) {
    tell("VORN capture of " + path.string() + ": " + fitted.error());
    return fail(cannot_make(name));
  }
  // Nothing below reads the samples, so their memory is given back before the writing and the
  // wait.
  audio = vorn_audio_assets::wav::Audio{};
  capture::fit::CaptureResult& result = *fitted;
  const std::string file = vorn_base::unicode::lossy_text(path.filename().native());

  // This covers sampled instruments; a character-only one gets its origin and description in
  // `character_definition`. One zone reads "1 note", five read "5 notes".
  if (result.definition && result.instrument) {
    const std::size_t notes = result.instrument->zones.size();
    (*result.definition)["origin"] = "recording";
    (*result.definition)["description"] =
        "Made from " + file + ", sampled from " + std::to_string(notes) + " note" + (notes == 1 ? "" : "s") + ".";
  }

  progress(CaptureStep::Writing);
  // Staging lies inside the instruments folder, so publishing is a move within one tree. The
  // unique suffix keeps it apart from the leftovers of earlier runs.
  const fs::path staging = paths.instruments / (std::string(staging_prefix) + vorn_instrument::library::unique());
  // Armed before the folder is made, so every early return below also removes a partly created
  // one.
  std::optional<Cleanup> cleanup(std::in_place, staging);
  if (!make_folder(staging)) return fail(cannot_make(name));

  // Set only for a character-only instrument, and used again for the name shown in the result.
  std::optional<std::string> builtin;
  if (!result.definition) {
    builtin = std::string(closest_builtin(report.instrument.kind, report.attitude.tone.centroid_hz));
    if (auto written = write_character_only(result, *builtin, made_name, staging / id); !written) {
      tell("VORN capture of " + path.string() + ": " + written.error());
      return fail(cannot_make(name));
    }
  } else if (auto written = capture::fit::library::write_library(result, staging); !written) {
    tell("VORN capture of " + path.string() + ": " + written.error());
    return fail(cannot_make(name));
  }

  // The characters the running library lists beside the instrument. A room
  // already in the samples ("baked") is not applied a second time; a dry
  // take (which the fit's automatic room calls "song"), a dry fit and a
  // character-only one ("none") carry theirs.
  std::vector<fs::path> characters;
  const bool environment = carries_environment(result.fit.room);
  const auto character_ids = vorn_instrument::library::character_ids(id);
  for (const auto& [character, document] : {std::pair{&character_ids.attitude, &result.attitude},
                                            std::pair{&character_ids.environment, &result.environment}}) {
    if (document == &result.environment && !environment) continue;
    // A character that does not compile is left out; the making goes on without it.
    if (!vorn_instrument::chain::compile_character_value(*document)) continue;
    const fs::path target = paths.characters / (*character + ".json");
    if (auto written = vorn_instrument::library::write_atomic(target, pretty(*document)); !written) {
      tell("VORN capture: " + target.string() + ": " + written.error().message);
      continue;
    }
    // Only files that were really written are listed, so undoing a failed publish removes just
    // those.
    characters.push_back(target);
  }

  const fs::path destination = paths.instruments / id;
  // Never over what someone else put at the id meanwhile, even an empty folder.
  if (auto moved = vorn_base::move_no_replace(staging / id, destination); !moved) {
    tell("VORN capture: publish " + destination.string() + ": " + moved.error().description());
    // Left behind, they would hold the id as taken for good.
    for (const auto& written : characters) {
      std::error_code ignored;
      fs::remove(written, ignored);
    }
    return fail(cannot_make(name));
  }
  // The staging folder is dropped now, not after a wait that can last 30 s.
  cleanup.reset();

  Made made{id, made_name, builtin ? std::optional<std::string>(builtin_name(*builtin)) : std::nullopt,
            result.fit.warnings};
  progress(CaptureStep::Loading);
  // From here on the instrument is already in place, so the errors say that it is captured.
  if (!setup.library) return fail(made.name + " is captured, but the instrument library is not running.");

  const auto began = setup.now();
  // Each turn takes a fresh snapshot, since an old one does not change. A missing entry, or one
  // neither playing nor in error, means waiting on. The state is read before the clock, so the
  // library is looked at at least once, and once more after the last pause. At 50 ms a turn, 30 s
  // is about 600 looks.
  for (;;) {
    const library::State state = setup.library->snapshot();
    if (const library::Entry* entry = state.entry(made.id)) {
      if (entry->status == library::Status::Ready && entry->playing) return made;
      if (entry->status == library::Status::Error) {
        const std::string reason = entry->errors.empty() ? std::string() : entry->errors.front().message;
        tell("VORN capture: the library refused " + made.id + ": " + reason);
        return fail(made.name + " is captured, but it can't play: " + reason);
      }
    }
    if (setup.now() - began > library_patience) return fail(made.name + " is captured, but it is still loading.");
    setup.sleep(library_poll);
  }
}

}  // namespace vorn_desktop::make
