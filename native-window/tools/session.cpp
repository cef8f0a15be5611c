// Opens a session without an instrument library, plays one note, closes,
// joins and prints the session report: a built-in sounds from the shell
// before the desktop exists. Exits 0 when the report says success.
//
//   vorn_session <data_dir> [instrument] [midi] [seconds]   (glass, 69, 1)
//
// The output is the system's (`VORN_AUDIO_OUTPUT=virtual` with
// `VORN_VIRTUAL_OUTPUT_WAV`, or `alsa:default`, or `alsa:null`).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "native-window/src/session/worker.h"
#include "native-window/tools/shell.h"

namespace {

using namespace std::chrono_literals;
namespace session = vorn_native_window::session;

using vorn_native_window::tools::within;
int fail(const std::string& text) { return vorn_native_window::tools::fail("vorn_session", text); }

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

  session::Start start;
  start.data_dir = argv[1];
  start.score.tempo = 120.0;
  auto worker = session::Worker::spawn_owned(std::move(start));
  if (!worker) return fail(worker.error());
  const auto& handle = worker->handle();
  if (auto sent = handle.try_send(session::command::OpenDevice{}); !sent) return fail(sent.error());
  if (!within(30s, [&] { return handle.snapshot().running || handle.snapshot().done; })) {
    return fail("the session did not open");
  }
  const auto note = static_cast<std::uint8_t>(midi);
  if (auto sent = handle.try_send(session::command::SelectInstrument{*choice}); !sent) return fail(sent.error());
  if (auto sent = handle.try_send(session::command::On{note}); !sent) return fail(sent.error());
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  if (auto sent = handle.try_send(session::command::Off{note}); !sent) return fail(sent.error());
  // The release rings out before the window-close fade.
  std::this_thread::sleep_for(300ms);
  handle.close();
  auto joined = worker->join();
  if (!joined.report) return fail(joined.report.error());
  std::printf("%s\n", joined.report->dump(2).c_str());
  return (*joined.report)["success"] == true ? 0 : 1;
}
