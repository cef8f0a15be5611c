/*
 * Turns an analysed recording into two character documents and, when asked, an instrument
 * definition. Both public fits go through `fit_inner`, which measures the recording, derives
 * starting parameters, lets `fit_characters` refine them and builds the final documents from the
 * outcome. The `Documents` closures hold ids, words and axes fixed, so a loop's candidates and the
 * final documents differ only in their parameters. One fit report travels by reference through the
 * steps and gathers rounds, entries and issues. A step that fails ends the fit with its text, and
 * the `Scratch` destructor then removes a folder made for this fit.
 */
#include "instrument-lab/src/capture/fit/mod.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/src/unicode.h"
#include "instrument-lab/src/capture/impulse_response.h"
#include "instrument/src/chain/character.h"
#include "instrument/src/library/paths.h"
#include "instrument/src/library/write.h"
#include "instrument/src/set/ids.h"

namespace vorn_instrument_lab::capture::fit {

namespace json = vorn_base::json;
namespace fs = std::filesystem;

namespace {

// Shared by all fits of the process and therefore atomic: two fits running at once get different
// numbers in their folder names.
std::atomic<std::uint64_t> scratch_counter{0};

std::string system_error(int error) { return std::strerror(error); }

// Removes everything below the open folder `dir` without following a link:
// a link is removed as a name, never entered.
void remove_below(int dir) {
  // `closedir` closes the descriptor given to `fdopendir`, so the listing gets a duplicate and
  // `dir` stays open for the calls below and for the caller.
  DIR* listing = ::fdopendir(::dup(dir));
  if (!listing) return;
  // The names are collected first because removing entries while `readdir` is still walking the
  // folder leaves it unspecified what the walk returns.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  for (const auto& name : names) {
    struct stat st {};
    // Looks at the link itself, so a link to a folder is not taken for a folder and goes to the
    // plain unlink.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW repeats the check at the moment of opening: if the name has become a link since
      // the `fstatat`, the open fails and nothing behind it is touched.
      const int child = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) {
        remove_below(child);
        ::close(child);
      }
      ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(dir, name.c_str(), 0);
    }
  }
}

// Best effort: failures are not reported, since the destructor that calls this has no way to
// return them. The folder is opened by name from its parent, and the same parent descriptor then
// serves to remove the emptied folder.
void remove_tree(const fs::path& path) {
  const int parent = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return;
  const std::string name = path.filename().string();
  // Fails when the last path component is a link or not a folder, and then nothing is removed.
  const int dir = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir >= 0) {
    remove_below(dir);
    ::close(dir);
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
  }
  ::close(parent);
}

// The per-user base of scratch folders: $XDG_RUNTIME_DIR, else
// ${TMPDIR:-/tmp}/vorn-<uid>, a folder of ours that no one else may enter.
std::expected<fs::path, std::string> scratch_base() {
  const uid_t uid = ::getuid();
  // `lstat` makes a link fail the folder test. The mode must have no group or other bits: 0700
  // passes, while 0750 leaves 050 and is refused.
  const auto ours = [&](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
  };
  // A runtime folder that is unset, empty or fails the test is no error; the temporary folder is
  // tried instead.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && ours(runtime)) return fs::path(runtime);
  const char* tmp = std::getenv("TMPDIR");
  const fs::path base = fs::path(tmp && *tmp ? tmp : "/tmp") / ("vorn-" + std::to_string(uid));
  // An existing folder is normal, as the base is not removed after a fit. `mkdir` does not change
  // the owner or mode of what is already there, hence the test that follows.
  if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(base.string() + ": " + system_error(errno));
  if (!ours(base))
    return std::unexpected(base.string() + ": " +
                           "is not a private folder of this user (a link, or another owner, or open to others)");
  return base;
}

// Owns the folder only when `remove` is set. Copying is deleted because a copy's destructor would
// remove the folder while the other object still uses it.
struct Scratch {
  fs::path path;
  bool remove = false;
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    if (remove) remove_tree(path);
  }
};

// Fills the caller's object instead of returning one, since `Scratch` can be neither copied nor
// moved.
std::expected<void, std::string> make_scratch(const FitOptions& options, Scratch& scratch) {
  if (options.work) {
    scratch.path = *options.work;
    std::error_code error;
    fs::create_directories(scratch.path, error);
    if (error) return std::unexpected(scratch.path.string() + ": " + error.message());
  } else {
    auto base = scratch_base();
    if (!base) return std::unexpected(std::move(base.error()));
    const std::uint64_t n = scratch_counter.fetch_add(1);
    std::string pattern =
        (*base / ("vorn-fit-" + std::to_string(::getpid()) + "-" + std::to_string(n) + "-XXXXXX")).string();
    // `mkdtemp` writes the chosen name over the X's in `pattern`, so the string is the real path
    // afterwards. It also creates the folder with mode 0700.
    if (!::mkdtemp(pattern.data())) return std::unexpected(pattern + ": " + system_error(errno));
    scratch.path = pattern;
    // Set once the folder exists and before the samples folder is made, so a failure there still
    // cleans up.
    scratch.remove = true;
  }
  const fs::path samples = scratch.path / "samples";
  // A work folder used by an earlier fit may already have its samples folder.
  if (::mkdir(samples.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(scratch.path.string() + ": " + system_error(errno));
  return {};
}

// Two decimals within 0 to 1: 0.456 becomes 0.46 and 1.7 becomes 1. NaN is caught separately
// because the clamp would let it through.
double axis_value(double v) {
  const double r = std::round(v * 100) / 100;
  return std::isnan(r) ? 0.0 : std::clamp(r, 0.0, 1.0);
}

std::vector<std::string> texts(const std::vector<const char*>& list) { return {list.begin(), list.end()}; }

}  // namespace

json::Value character(const char* field, const std::string& id, const std::string& name, double x, double y,
                      const std::string& description, const std::vector<std::string>& list, json::Value chain) {
  json::Value d = json::Value::object();
  d["format"] = "vorn.character/1";
  d["field"] = field;
  d["id"] = id;
  d["name"] = name;
  d["description"] = description;
  json::Value ws = json::Value::array();
  for (const auto& w : list) ws.push_back(w);
  d["words"] = std::move(ws);
  json::Value axes = json::Value::object();
  axes["x"] = x;
  axes["y"] = y;
  d["axes"] = std::move(axes);
  d["chain"] = std::move(chain);
  return d;
}

// Returns two to eight words, "captured" always among them. Up to seven distinct words are taken
// in their given order, and the fallback is used only when nothing else stands beside "captured":
// an empty list with the fallback "room" gives "room", "captured".
std::vector<std::string> words(const std::vector<std::string>& list, const std::string& fallback) {
  std::vector<std::string> taken;
  for (const auto& word : list) {
    // The length limit counts bytes, so a word with accented letters reaches it with fewer than 24
    // characters.
    if (word.empty() || word.size() > 24 || taken.size() >= 7) continue;
    bool fits = true;
    for (std::size_t pos = 0; pos < word.size() && fits;) {
      // `next_scalar` moves `pos` forward, which is why the loop has no step of its own. A
      // malformed sequence yields no value and rejects the whole word.
      const auto c = vorn_base::unicode::next_scalar(word, pos);
      fits = c && (vorn_base::unicode::is_lowercase(*c) || (*c >= '0' && *c <= '9') || *c == ' ' || *c == '-');
    }
    if (fits && std::find(taken.begin(), taken.end(), word) == taken.end()) taken.push_back(word);
  }
  if (std::find(taken.begin(), taken.end(), "captured") != taken.end()) {
    if (taken.size() == 1) taken.insert(taken.begin(), fallback);
    return taken;
  }
  const bool was_empty = taken.empty();
  taken.push_back("captured");
  if (was_empty) taken.insert(taken.begin(), fallback);
  return taken;
}

std::string short_text(const std::string& text) {
  using vorn_base::unicode::scalar_count;
  if (scalar_count(text) <= 280) return text;
  std::string out;
  std::size_t count = 0;
  bool first = true;
  std::size_t start = 0;
  // Adds whole words until the next would pass the limit. If the first word alone is longer than
  // 277 characters, the result is just the ellipsis.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(' ', start), text.size());
    const std::string_view word(text.data() + start, end - start);
    const std::size_t length = scalar_count(word);
    // The joining space is not part of this test. With 270 characters taken, a word of 7 still
    // passes and the text grows to 278; the ellipsis makes 279, within the 280 allowed.
    if (count + length > 277) break;
    if (!first) {
      out += ' ';
      ++count;
    }
    out += word;
    count += length;
    first = false;
    start = end + 1;
  }
  return out + "\u2026";
}

// A valid id is returned untouched. Otherwise each character is mapped on its own: "My Piano 2"
// becomes "my-piano-2", and an accented letter becomes a single dash however many bytes it has.
std::string id_part(const std::string& text) {
  if (vorn_instrument::set::valid_id(text)) return text;
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = vorn_base::unicode::next_scalar(text, pos);
    if (!c) {
      ++pos;  // a malformed byte is one character
      out += '-';
      continue;
    }
    if (*c >= 'A' && *c <= 'Z')
      out += static_cast<char>(*c - 'A' + 'a');
    else if (*c == '_' || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9'))
      out += static_cast<char>(*c);
    else
      out += '-';
  }
  // The first character must be a letter: "808 Kit" becomes "c808-kit", and empty text becomes
  // "c".
  if (out.empty() || out[0] < 'a' || out[0] > 'z') out.insert(out.begin(), 'c');
  // Cut after the insertion so that the added letter counts towards the 64. The text is plain
  // ASCII by now, so the cut cannot split a character.
  if (out.size() > 64) out.resize(64);
  return out;
}

std::expected<void, std::string> write_ir(const fs::path& folder, const environment::Params& params, std::uint32_t rate) {
  // Parameters without a plan are a success that writes nothing, so callers need not test for it
  // first.
  const auto* plan = std::get_if<room::ImpulsePlan>(&params);
  if (!plan) return {};
  const auto channels = impulse_response(*plan, rate);
  const auto bytes = vorn_audio_assets::wav::encode_f32_channels(rate, channels);
  auto written = vorn_instrument::library::write_atomic(
      folder / "room-ir.wav", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // An error number of zero means there is no system error to describe, and the writer's own
  // message is used.
  if (!written)
    return std::unexpected("room-ir.wav: " + (written.error().error ? system_error(written.error().error) : written.error().message));
  return {};
}

std::expected<CaptureResult, std::string> fit(const CaptureReport& report, const vorn_audio_assets::wav::Audio& recording,
                                              const FitOptions& options) {
  return fit_inner(report, recording, options, true);
}

std::expected<CaptureResult, std::string> fit_character(const CaptureReport& report,
                                                        const vorn_audio_assets::wav::Audio& recording,
                                                        const FitOptions& options) {
  return fit_inner(report, recording, options, false);
}

std::expected<CaptureResult, std::string> fit_inner(const CaptureReport& report,
                                                    const vorn_audio_assets::wav::Audio& recording,
                                                    const FitOptions& options, bool with_instrument) {
  // Every analysis of the fit runs with these settings: refuse them before anything is made.
  if (const auto refused = options.analysis.check()) return std::unexpected(*refused);
  CaptureResult result;
  result.id = id_part(options.id);
  auto& fit_report = result.fit;
  if (!options.probe) {
    fit_report.probe = "the fit's probes (a pluck for the attitude, a chime for the room)";
  } else {
    const auto parsed = json::parse(*options.probe);
    // This only labels the report. Text that does not parse gets the general label here and is
    // refused later, when `attitude_probe` needs it.
    const auto name = parsed ? json::find_str(*parsed, "name") : std::nullopt;
    fit_report.probe = name ? "'" + std::string(*name) + "'" : "the probe definition";
  }
  // Holds until the instrument step is known; both ways of ending without an instrument replace it
  // with "none".
  fit_report.room = "baked";
  attitude::limits(report, fit_report.could_not);

  Scratch scratch;
  if (auto made = make_scratch(options, scratch); !made) return std::unexpected(std::move(made.error()));

  const double ax = axis_value(report.attitude.clean_worn.value), ay = axis_value(report.attitude.gentle_pushed.value);
  const double ex = axis_value(report.environment.close_far.value), ey = axis_value(report.environment.small_vast.value);
  const auto attitude_words = words(texts(report.attitude.words), "clean");
  const auto environment_words = words(texts(report.environment.words), "room");
  const std::string attitude_id = vorn_instrument::library::character_id(result.id, vorn_dsp::chain::Field::Attitude);
  const std::string environment_id =
      vorn_instrument::library::character_id(result.id, vorn_dsp::chain::Field::Environment);
  // The closures capture locals by reference, so `documents` must not outlive this call.
  const Documents documents{
      [&](const attitude::Params& p) {
        return character("attitude", attitude_id, options.name + " attitude", ax, ay,
                         short_text(report.attitude.description), attitude_words, attitude::chain(p, ax, ay));
      },
      [&](const environment::Params& p) {
        // The chain refers to the impulse response by the file name that `write_ir` uses; the two
        // must stay the same.
        return character("environment", environment_id, options.name + " room", ex, ey,
                         short_text(report.environment.description), environment_words,
                         environment::chain(p, "room-ir.wav", ex, ey));
      }};

  AttitudeFit attitude_fit;
  attitude_fit.recording = attitude::measure(report);
  attitude_fit.params = attitude::initial(attitude_fit.recording, fit_report.could_not);
  EnvironmentFit environment_fit;
  environment_fit.recording = environment::measure(report);
  // The targets come first because `environment_start` builds its candidate from them.
  environment_fit.targets = environment::targets(environment_fit.recording, fit_report.could_not);
  environment_fit.params = environment_start(report, environment_fit.targets, environment_fit.recording, options);

  // Both fits are moved in. From here on only `att` and `env` hold the parameters and measures.
  auto fitted = fit_characters(report, options, scratch.path, documents, std::move(attitude_fit),
                               std::move(environment_fit), fit_report);
  if (!fitted) return std::unexpected(std::move(fitted.error()));
  auto& [att, env] = *fitted;

  for (auto& e : attitude::entries(att.params, att.recording, att.best, fit_report.probe))
    fit_report.entries.push_back(std::move(e));
  result.attitude = documents.attitude(att.params);
  for (auto& e : environment::entries(env.params, env.targets, env.recording, env.best, fit_report.probe))
    fit_report.entries.push_back(std::move(e));
  result.environment = documents.environment(env.params);
  // Made anew at the recording's own rate; the file used by the loop's probes was at 48000.
  if (const auto* plan = std::get_if<room::ImpulsePlan>(&env.params))
    result.impulse = Impulse{recording.rate, impulse_response(*plan, recording.rate)};

  // Compiled only as a check, and the compiled form is dropped. An invalid document stops the fit
  // here, before the instrument step or the caller receives it.
  if (auto compiled = vorn_instrument::chain::compile_character_value(result.attitude); !compiled)
    return std::unexpected("the fitted attitude is invalid: " + compiled.error().text());
  if (auto compiled = vorn_instrument::chain::compile_character_value(result.environment); !compiled)
    return std::unexpected("the fitted environment is invalid: " + compiled.error().text());

  if (with_instrument) {
    auto made = fit_instrument(report, recording, options, result.id, att, env, result.environment, scratch.path,
                               fit_report);
    // Two outcomes are kept apart: an error ends the fit, while an empty result means no
    // instrument could be made and the characters are still returned.
    if (!made) return std::unexpected(std::move(made.error()));
    if (*made) {
      result.definition = std::move((*made)->definition);
      result.instrument = std::move((*made)->instrument);
    } else {
      fit_report.room = "none";
    }
  } else {
    fit_report.room = "none";
    const std::string kind = report.instrument.kind;
    // Single notes or a monophonic voice could have given an instrument, so for them the issue
    // points to the full fit; the other kinds get a reason that lies in the recording.
    const char* why = kind == "none" ? "no notes were found, so there is no instrument; the character stands alone"
                      : kind == "single_notes" || kind == "monophonic_voice"
                          ? "character only: the instrument was not captured (use fit for one)"
                          : "a strum, chords or a mix: the notes overlap, so there are no clean samples and no "
                            "instrument; the character stands alone";
    fit_report.could_not.push_back(Issue::create("instrument", why));
  }
  result.report = report;
  return result;
}

}  // namespace vorn_instrument_lab::capture::fit
