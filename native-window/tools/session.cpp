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

#include "native-window/src/session/worker.h"
#include "native-window/tools/instrument.h"
#include "native-window/tools/shell.h"

namespace {

using namespace std::chrono_literals;
namespace session = vorn_native_window::session;
namespace json = vorn_base::json;
using vorn_native_window::tools::within;

int fail(const std::string& text) { return vorn_native_window::tools::fail("vorn_session", text); }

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
  if (choice->is_builtin()) {
    if (auto refused = vorn_native_window::tools::builtin_refusal(instrument)) return fail(*refused);
  }

  auto started = vorn_native_window::tools::start_session(argv[1], *choice);
  if (!started) return fail(started.error());
  auto* worker = &started->worker;
  const auto& catalog = started->catalog;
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
  if (auto refused = vorn_native_window::tools::choose(handle, catalog, *choice, instrument)) return refuse(*refused);
  const auto note = static_cast<std::uint8_t>(midi);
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
