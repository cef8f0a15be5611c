// Opens a session on the data folder's instrument library as the desktop
// does, plays one note, closes, joins and prints the session report: any
// instrument the library or the built-ins name sounds from the shell before
// the desktop exists. Exits 0 when the report says success, and the report
// says success only when the note reached the output.
//
//   vorn_session <data_dir> [instrument] [midi] [seconds]   (glass, 69, 1)
//
// An instrument it cannot play is refused with its reason before any note: a
// recorded piano without its samples (`VORN_PIANO_ASSETS`), a library id the
// library does not hold or cannot load. A mute of the output guard is told on
// standard error as well as in the report.
//
// The output is the system's (`VORN_AUDIO_OUTPUT=virtual` with
// `VORN_VIRTUAL_OUTPUT_WAV`, or `alsa:default`, or `alsa:null`).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/src/instrument_catalog/instrument_catalog.h"
#include "instrument/src/builtins/shipped.h"
#include "native-audio/src/control/piano_host.h"
#include "native-audio/src/library/library.h"
#include "native-window/src/session/worker.h"
#include "native-window/tools/shell.h"

namespace {

using namespace std::chrono_literals;
namespace session = vorn_native_window::session;
namespace library = vorn_native_audio::library;
namespace json = vorn_base::json;

using vorn_native_window::tools::within;
int fail(const std::string& text) { return vorn_native_window::tools::fail("vorn_session", text); }

// Why a built-in cannot sound here, if it cannot.
std::optional<std::string> builtin_refusal(std::string_view id) {
  const auto* record = vorn_core::instrument_catalog::by_id(id);
  if (record == nullptr || !record->uses_samples) return std::nullopt;
  if (vorn_native_audio::control::piano_host::bank_from_environment()) return std::nullopt;
  return "\"" + std::string(id) + "\" is a recorded piano and there are no piano samples here: " +
         "VORN_PIANO_ASSETS names no sample bank.";
}

// Waits for the library to settle on `id`: none once it plays, else why it
// never will.
std::optional<std::string> library_refusal(const library::Catalog& catalog, const std::string& id) {
  std::optional<std::string> refusal = "No library instrument is called '" + id + "'.";
  (void)within(30s, [&] {
    const library::State state = catalog.snapshot();
    const library::Entry* entry = state.entry(id);
    if (entry == nullptr) return false;  // the stock suite and the folders arrive over the first ticks
    if (entry->playing) {
      refusal.reset();
      return true;
    }
    if (entry->status != library::Status::Error) return false;
    refusal = "\"" + id + "\" cannot be played: " +
              (entry->errors.empty() ? std::string("it did not load.") : entry->errors.front().message);
    return true;
  });
  return refusal;
}

// The report as the tool tells it: the output's mute on standard error, and
// no success for a note that never reached the output.
void judge(json::Value& report) {
  const json::Value& device = report["device"];
  const json::Value& mutes = device["outputMutes"];
  if (mutes.is_object() && mutes["count"].is_number_unsigned() && mutes["count"].get<std::uint64_t>() > 0) {
    const std::string why = mutes["latched"].is_string() ? mutes["latched"].get<std::string>() : "Sound was muted";
    std::fprintf(stderr, "vorn_session: %s (%llu mutes, the last at %.3f s)\n", why.c_str(),
                 static_cast<unsigned long long>(mutes["count"].get<std::uint64_t>()),
                 mutes["lastAtSeconds"].is_number() ? mutes["lastAtSeconds"].get<double>() : 0.0);
  }
  if (device["nonzeroOutputSamples"] != 0) return;
  report["success"] = false;
  if (report["error"].is_null()) {
    const json::Value& state_error = device["outputState"]["error"];
    report["error"] = state_error.is_string() ? "The output stayed silent: " + state_error.get<std::string>()
                                              : std::string("The output stayed silent.");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 5) return fail("usage: vorn_session <data_dir> [instrument] [midi] [seconds]");
  const std::string instrument = argc > 2 ? argv[2] : "glass";
  const long midi = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 69;
  const double seconds = argc > 4 ? std::strtod(argv[4], nullptr) : 1.0;
  if (midi < 0 || midi > 127) return fail("the note is a MIDI number from 0 to 127");
  if (!(seconds > 0.0 && seconds <= 60.0)) return fail("the note lasts more than 0 and at most 60 seconds");
  const auto choice = session::Choice::from_id(instrument);
  if (!choice) return fail("no instrument \"" + instrument + "\"");
  if (choice->builtin() != nullptr) {
    if (auto refused = builtin_refusal(instrument)) return fail(*refused);
  }

  session::Start start;
  start.data_dir = argv[1];
  start.score.tempo = 120.0;
  std::optional<library::Catalog> catalog;
  if (auto opened = library::Library::start_desktop(start.data_dir)) {
    catalog = opened->catalog();
    start.library = std::make_shared<library::Library>(std::move(*opened));
  } else if (choice->custom() != nullptr) {
    return fail("the instrument library did not start: " + opened.error());
  }
  auto worker = session::Worker::spawn_owned(std::move(start));
  if (!worker) return fail(worker.error());
  const auto& handle = worker->handle();
  // A refusal closes the session it opened before it says why.
  const auto refuse = [&](const std::string& why) {
    handle.close();
    (void)worker->join();
    return fail(why);
  };
  if (auto sent = handle.try_send(session::command::OpenDevice{}); !sent) return refuse(sent.error());
  if (!within(30s, [&] { return handle.snapshot().running || handle.snapshot().done; })) {
    return refuse("the session did not open");
  }
  if (choice->custom() != nullptr) {
    if (auto refused = library_refusal(*catalog, instrument)) return refuse(*refused);
  }
  // Once the library has installed the stock suite the session moves the
  // legacy built-ins onto it, once: the choice is made after that, as a
  // person's would be, so that it is what plays.
  if (catalog && !within(60s, [&] {
        const auto status = handle.snapshot();
        if (status.host && status.host->suite_adopted) return true;
        const library::State state = catalog->snapshot();
        return std::any_of(vorn_instrument::suite::ids.begin(), vorn_instrument::suite::ids.end(), [&](std::string_view id) {
          const library::Entry* entry = state.entry(id);
          return entry != nullptr && entry->status == library::Status::Error;
        });
      })) {
    return refuse("the stock suite did not finish installing");
  }
  const auto note = static_cast<std::uint8_t>(midi);
  if (auto sent = handle.try_send(session::command::SelectInstrument{*choice}); !sent) return refuse(sent.error());
  if (!within(10s, [&] {
        const auto status = handle.snapshot();
        return status.host && status.host->player_choice == *choice;
      })) {
    return refuse("the session did not take \"" + instrument + "\"");
  }
  // A library instrument sounds once its selected version is resident in
  // the engine; a note before that is refused by the host.
  if (choice->custom() != nullptr && !within(30s, [&] {
        const library::State state = catalog->snapshot();
        const library::Entry* entry = state.entry(instrument);
        return entry != nullptr && entry->loaded;
      })) {
    return refuse("\"" + instrument + "\" did not finish installing");
  }
  // The session does not publish when the engine bound the version it
  // installs for a selection (a few blocks, about 50 ms here); half a second
  // covers that, and a note still refused shows as a silent run.
  if (choice->custom() != nullptr) std::this_thread::sleep_for(500ms);
  if (auto sent = handle.try_send(session::command::On{note}); !sent) return refuse(sent.error());
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  if (auto sent = handle.try_send(session::command::Off{note}); !sent) return refuse(sent.error());
  // The release rings out before the window-close fade.
  std::this_thread::sleep_for(300ms);
  handle.close();
  auto joined = worker->join();
  if (!joined.report) return fail(joined.report.error());
  judge(*joined.report);
  std::printf("%s\n", joined.report->dump(2).c_str());
  return (*joined.report)["success"] == true ? 0 : 1;
}
