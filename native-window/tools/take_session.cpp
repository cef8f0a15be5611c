// Records one audio take through a session from the shell and lets it play:
// track 1 made an audio track and armed, a first pass of one bar after the
// count-in bar, then `laps` laps of playback. Prints the session report.
//
//   vorn_take_session <data_dir> [laps]   (8)
//
// The input is the file-fed one (`VORN_DESKTOP_INPUT_FILE`), the output the
// system's (`VORN_AUDIO_OUTPUT=virtual` with `VORN_VIRTUAL_OUTPUT_WAV`); takes
// go to the session's "audio" folder. The first line printed is
// "input start frame N": the output frame heard as the input file's first frame
// was captured, which places the file on the output clock.
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "native-window/src/session/worker.h"
#include "native-window/tools/shell.h"

namespace {

using namespace std::chrono_literals;
namespace session = vorn_native_window::session;
using LoopCommand = vorn_core::looper::Command;

using vorn_native_window::tools::within;
int fail(const std::string& text) { return vorn_native_window::tools::fail("vorn_take_session", text); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return fail("usage: vorn_take_session <data_dir> [laps]");
  const long laps = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 8;
  if (laps < 1 || laps > 30) return fail("the laps are 1 to 30");

  session::Start start;
  start.data_dir = argv[1];
  start.score.tempo = 120.0;
  auto worker = session::Worker::spawn_owned(std::move(start));
  if (!worker) return fail(worker.error());
  const auto& handle = worker->handle();
  vorn_native_window::tools::JoinedAtExit<session::Worker> joined_at_exit{*worker};
  const auto send = [&](session::Command command) { return handle.try_send(std::move(command)); };
  if (auto sent = send(session::command::OpenDevice{}); !sent) return fail(sent.error());
  if (!within(30s, [&] { return handle.snapshot().running || handle.snapshot().done; })) {
    return fail("the session did not open");
  }
  if (auto sent = send(session::command::TrackKind{0, vorn_core::loop_format::TrackKind::Audio}); !sent) {
    return fail(sent.error());
  }
  if (auto sent = send(session::command::Loop{LoopCommand::Arm{0.0}}); !sent) return fail(sent.error());
  if (auto sent = send(session::command::AudioArm{true}); !sent) return fail(sent.error());
  const auto input_start = [&]() -> std::optional<std::uint64_t> {
    const auto status = handle.snapshot();
    if (!status.host || !status.host->audio_tracks) return std::nullopt;
    return status.host->audio_tracks->input_start_frame;
  };
  if (!within(10s, [&] { return input_start().has_value(); })) return fail("the test input did not start");
  const std::uint64_t started = *input_start();
  std::this_thread::sleep_for(500ms);
  // The session takes commands when its control thread comes to them, which
  // on a busy machine can be seconds after they were sent; so the pass is
  // timed on the session's own output clock from the moment it shows the
  // first Record taken, never on this process's sleeps.
  const auto audio_seconds = [&]() -> std::optional<double> {
    const auto status = handle.snapshot();
    if (!status.host) return std::nullopt;
    return status.host->audio_seconds;
  };
  const auto passing = [&]() -> std::optional<double> {
    const auto status = handle.snapshot();
    if (!status.host || !status.host->loop) return std::nullopt;
    const auto phase = status.host->loop->publication.phase;
    if (phase != vorn_core::looper::Phase::CountIn && phase != vorn_core::looper::Phase::Recording) {
      return std::nullopt;
    }
    return status.host->audio_seconds;
  };
  const auto until_audio = [&](double at) {
    return within(60s, [&] { return audio_seconds().value_or(0.0) >= at; });
  };
  // At 120 bpm a bar is 2 s: the count-in bar, then the pass; the second
  // Record closes it a little past its bar.
  // The count-in began between the clock read before the send and the first
  // status that shows the pass; that status trails its command by the take's
  // start and a publication, so it marks the count-in only when the session
  // was slow to come to the command.
  const std::optional<double> before = audio_seconds();
  if (auto sent = send(session::command::Loop{LoopCommand::Record{}}); !sent) return fail(sent.error());
  std::optional<double> took;
  if (!before || !within(60s, [&] { return (took = passing()).has_value(); })) {
    return fail("the session did not start the pass");
  }
  const double count_in = *took - *before <= 0.5 ? *before : *took;
  if (!until_audio(count_in + 4.1)) return fail("the session's output clock stopped");
  if (auto sent = send(session::command::Loop{LoopCommand::Record{}}); !sent) return fail(sent.error());
  // A reopened input starts its file again, on another frame.
  if (input_start() != started) return fail("the test input reopened during the take");
  std::printf("input start frame %llu\n", static_cast<unsigned long long>(started));
  const std::optional<double> closed = audio_seconds();
  if (!closed || !until_audio(*closed + 2.0 * static_cast<double>(laps) + 0.5)) {
    return fail("the session's output clock stopped");
  }
  handle.close();
  auto joined = worker->join();
  joined_at_exit.done = true;
  if (!joined.report) return fail(joined.report.error());
  std::printf("%s\n", joined.report->dump(2).c_str());
  return (*joined.report)["success"] == true ? 0 : 1;
}
