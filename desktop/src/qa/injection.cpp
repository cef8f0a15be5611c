/*
 * Decides which scripts a page gets after loading and evaluates them in order. `injection` builds
 * the list, `workflow` adds the part for an autorun, and `inject` runs the result in the window.
 * Globals are written as separate scripts ahead of the script that reads them, so their order in
 * the list matters. In `workflow` the restart switch beats the scenario table, the table beats the
 * close mode, and the hardening or default script is the fallback; every branch ends with one
 * workflow script.
 */
#include "desktop/src/qa/injection.h"

#include <array>
#include <system_error>
#include <utility>

#include "base/src/bounded_read.h"
#include "desktop-protocol/src/state/state_change.h"
#include "desktop/src/qa/commands.h"
#include "desktop/src/qa/scripts/embedded.h"
#include "desktop/src/qa/suite_source.h"

namespace vorn_desktop::qa {

namespace fs = std::filesystem;
namespace json = vorn_base::json;

namespace {

// The scenario switches, first present wins: the switch, its workflow's
// script, its phase global, and its expected global (none for the film,
// which gets the bridge version and its scene instead).
struct Scenario {
  std::string_view variable;
  std::string_view workflow;
  std::string_view phase;
  // Empty for the film alone; `workflow` picks the film case by its workflow name, not by this
  // being empty.
  std::string_view expected;
};
// Row order is precedence: with both the MIDI and the EDITS switch present, the midi workflow runs
// because its row comes first. A new row needs the array size raised and an embedded script of the
// same name, since `script` answers an unknown name with empty text.
constexpr std::array<Scenario, 12> scenarios{{
    {"VORN_DESKTOP_QA_FILM", "film", "window.__vornFilmPhase", ""},
    {"VORN_DESKTOP_QA_SCENES", "scenes", "window.__vornScenesPhase", "window.__vornScenesExpected"},
    {"VORN_DESKTOP_QA_MIDI", "midi", "window.__vornMidiPhase", "window.__vornMidiExpected"},
    {"VORN_DESKTOP_QA_MUSIC_CAPTURE", "music_capture", "window.__vornMusicCapturePhase",
     "window.__vornMusicCaptureExpected"},
    {"VORN_DESKTOP_QA_LOOP_LOAD", "loop_load", "window.__vornLoopLoadPhase", "window.__vornLoopLoadExpected"},
    {"VORN_DESKTOP_QA_CONTROLS", "controls", "window.__vornControlsPhase", "window.__vornControlsExpected"},
    {"VORN_DESKTOP_QA_EDITS", "edits", "window.__vornEditPhase", "window.__vornEditExpected"},
    {"VORN_DESKTOP_QA_MAKE", "make", "window.__vornMakePhase", "window.__vornMakeExpected"},
    {"VORN_DESKTOP_QA_LIBRARY", "library", "window.__vornLibraryPhase", "window.__vornLibraryExpected"},
    {"VORN_DESKTOP_QA_AUDIO", "audio", "window.__vornAudioPhase", "window.__vornAudioExpected"},
    {"VORN_DESKTOP_QA_SOUND", "sound", "window.__vornSoundPhase", "window.__vornSoundExpected"},
    {"VORN_DESKTOP_QA_TRACKS", "tracks", "window.__vornTracksPhase", "window.__vornTracksExpected"},
}};

// Appends one JavaScript assignment, so several calls build up one script. The value goes through
// the JSON dump, which quotes and escapes it: a phase of a"b becomes
// window.__vornMidiPhase="a\"b"; and cannot break the statement. The global's name is inserted as
// it is and must be a valid assignment target.
void assign(std::string& out, std::string_view global, const json::Value& value) {
  out += global;
  out += '=';
  out += json::dump(value);
  out += ';';
}

// An absent switch becomes null, so the page finds the global defined either way.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

// The film workflow may come from a file the runner names; one that cannot
// be read leaves the built-in one.
std::string film_workflow(const Switches& switches) {
  // An empty value counts as not set, unlike the scenario switches, where presence is enough.
  if (auto file = switches("VORN_DESKTOP_QA_FILM_SCRIPT"); file && !file->empty()) {
    if (auto text = vorn_base::read_bounded(*file, expected_cap, vorn_base::Links::follow)) return std::move(*text);
  }
  return std::string(script("film"));
}

// `qa_dir` must be set, as it is dereferenced without a test; `injection` returns early when it is
// not.
void workflow(std::vector<std::string>& out, const Desktop& desktop, const Switches& switches) {
  const fs::path& qa_dir = *desktop.qa_dir;
  if (desktop.restart_switch) {
    std::error_code ignored;
    // False on the first start and true once `desktop_qa_fault` has left its marker. A failed
    // query also reads as false, that is, as before the fault.
    const bool after = fs::exists(qa_dir / restart_marker, ignored);
    out.push_back(std::string("window.__vornDesktopAfterRestart=") + (after ? "true" : "false") + ";");
    out.emplace_back(script("restart"));
    return;
  }
  for (const Scenario& row : scenarios) {
    // Presence alone selects the row; an empty value still does, and is passed on as an empty
    // phase.
    const auto value = switches(row.variable);
    if (!value) continue;
    std::string globals;
    assign(globals, row.phase, json::Value(*value));
    if (row.workflow == "film") {
      assign(globals, "window.__vornBridgeVersion", json::Value(vorn_desktop_protocol::bridge_version));
      assign(globals, "window.__vornFilmScene", optional_text(switches("VORN_DESKTOP_QA_FILM_SCENE")));
    } else {
      // The file is read again on every load, so the runner can change the expected value between
      // two loads. Without a usable file the global is null.
      assign(globals, row.expected, read_expected(qa_dir));
    }
    if (row.workflow == "make") {
      assign(globals, "window.__vornMakeRecording", optional_text(switches("VORN_DESKTOP_QA_RECORDING")));
    }
    out.push_back(std::move(globals));
    out.push_back(row.workflow == "film" ? film_workflow(switches) : std::string(script(row.workflow)));
    return;
  }
  // Reached when no scenario switch is present, so a scenario takes the place of the close
  // workflow even in a run with a close mode.
  if (desktop.qa_close) {
    std::string globals;
    assign(globals, "window.__vornClosePhase", json::Value(*desktop.qa_close));
    out.push_back(std::move(globals));
    out.emplace_back(script("close"));
    return;
  }
  out.emplace_back(script(switches("VORN_DESKTOP_QA_HARDENING") ? "hardening" : "default"));
}

}  // namespace

std::string_view script(std::string_view name) {
  for (const scripts::Entry& entry : scripts::all()) {
    if (entry.name == name) return entry.text;
  }
  return {};
}

json::Value read_expected(const fs::path& qa_dir) {
  auto text = vorn_base::read_bounded(qa_dir / expected_file, expected_cap, vorn_base::Links::follow);
  if (!text) return json::Value();
  auto parsed = json::parse(*text);
  if (!parsed) return json::Value();
  return std::move(*parsed);
}

// The list is empty without a QA folder. The probe, the suite source and the suite go in for any
// QA run; the workflow needs the autorun as well, while the focus script depends on its own switch
// and comes last.
std::vector<std::string> injection(const Desktop& desktop, const Switches& switches) {
  std::vector<std::string> out;
  if (!desktop.qa_dir) return out;
  out.emplace_back(script("probe"));
  std::string source;
  assign(source, "window.__vornSuiteSource", qa_suite_source());
  out.push_back(std::move(source));
  out.emplace_back(script("suite"));
  if (desktop.autorun) workflow(out, desktop, switches);
  if (desktop.focus_switch) out.emplace_back(script("focus"));
  return out;
}

void inject(vorn_platform::shell::Window& window, const Desktop& desktop) {
  for (const std::string& text : injection(desktop, desktop.qa_switches)) (void)window.eval(text);
}

}  // namespace vorn_desktop::qa
