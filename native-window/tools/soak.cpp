// Holds a session at full polyphony for a long time and says whether it held:
// 96 notes struck and then restruck in turn, 16 every 100 ms, on one built-in,
// until the time is up; then every key let go. The player holds at most 32
// keys (the oldest is stolen), so the rest of the renderer's voices are the
// releases ringing beside them. Prints one JSON record:
//
//   vorn_soak <data_dir> [instrument] [seconds]   (glass, 600)
//
// - lateCallbacks and outputMutes: the report's own counts. A mute the report
//   names is the player's to see; a stretch of silence it does not name (no
//   new output over a minute while keys were down) is "unnamedSilences".
// - lostNoteOffs: voices still held once every key was let go and the
//   releases rang out.
// - rssKiB at the first minute and at the end, and their difference.
//
// Exits 0 when nothing was lost, no silence went unnamed and the memory did
// not grow after the first minute by more than 1 MiB. The output is the
// system's (`VORN_AUDIO_OUTPUT=virtual`).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/src/json.h"
#include "native-window/src/session/worker.h"
#include "native-window/tools/shell.h"

namespace {

using namespace std::chrono_literals;
namespace session = vorn_native_window::session;
namespace json = vorn_base::json;
using Clock = std::chrono::steady_clock;

constexpr int notes = 96;
constexpr int lowest = 20;  // notes 20..115
constexpr int restruck_per_step = 16;
constexpr auto step = 100ms;
constexpr std::int64_t growth_limit_kib = 1024;

int fail(const std::string& text) { return vorn_native_window::tools::fail("vorn_soak", text); }

// This process's resident memory, as the kernel counts it.
std::int64_t rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

std::uint64_t count_of(const json::Value& v) { return v.is_number_unsigned() ? v.get<std::uint64_t>() : 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) return fail("usage: vorn_soak <data_dir> [instrument] [seconds]");
  const std::string instrument = argc > 2 ? argv[2] : "glass";
  const double seconds = argc > 3 ? std::strtod(argv[3], nullptr) : 600.0;
  if (!(seconds >= 1.0 && seconds <= 7200.0)) return fail("the run lasts 1 to 7200 seconds");
  const auto choice = session::Choice::from_id(instrument);
  if (!choice || choice->builtin() == nullptr) return fail("no built-in instrument \"" + instrument + "\"");

  session::Start start;
  start.data_dir = argv[1];
  start.score.tempo = 120.0;
  auto worker = session::Worker::spawn_owned(std::move(start));
  if (!worker) return fail(worker.error());
  const auto& handle = worker->handle();
  vorn_native_window::tools::JoinedAtExit<session::Worker> joined_at_exit{*worker};
  using vorn_native_window::tools::within;
  handle.send(session::command::OpenDevice{});
  if (!within(30s, [&] { return handle.snapshot().running || handle.snapshot().done; })) {
    return fail("the session did not open");
  }
  handle.send(session::command::SelectInstrument{*choice});
  if (!within(10s, [&] {
        const auto status = handle.snapshot();
        return status.host && status.host->player_choice == *choice;
      })) {
    return fail("the session did not take \"" + instrument + "\"");
  }

  const auto mutes = [&]() -> std::uint64_t {
    const auto status = handle.snapshot();
    return status.mutes ? status.mutes->count : 0;
  };
  const auto audio_seconds = [&]() -> double {
    const auto status = handle.snapshot();
    return status.host ? status.host->audio_seconds : 0.0;
  };
  for (int n = 0; n < notes; ++n) handle.send(session::command::On{static_cast<std::uint8_t>(lowest + n)});

  const Clock::time_point began = Clock::now();
  const auto until = began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::optional<std::int64_t> first_minute_rss;
  // Silence the report does not name: the session's output stops moving for
  // a minute while keys are down and no mute was counted meanwhile.
  std::uint64_t unnamed_silences = 0;
  double watched_at = audio_seconds();
  std::uint64_t watched_mutes = mutes();
  Clock::time_point watched = Clock::now();
  bool sounding_at_last_watch = false;
  int next = 0;
  std::uint64_t restrikes = 0;
  std::uint64_t most_held = 0;
  for (Clock::time_point at = began; Clock::now() < until; at += step) {
    std::this_thread::sleep_until(at + step);
    for (int k = 0; k < restruck_per_step; ++k) {
      const auto midi = static_cast<std::uint8_t>(lowest + next);
      handle.send(session::command::Off{midi});
      handle.send(session::command::On{midi});
      next = (next + 1) % notes;
      ++restrikes;
    }
    if (const auto status = handle.snapshot(); status.host) most_held = std::max(most_held, status.host->held_voices);
    if (!first_minute_rss && Clock::now() - began >= 60s) first_minute_rss = rss_kib();
    if (Clock::now() - watched >= 60s) {
      const auto status = handle.snapshot();
      const bool sounded = status.host && status.host->peak > 0.0f;
      const double now = audio_seconds();
      const std::uint64_t m = mutes();
      if ((now <= watched_at || !sounded) && m == watched_mutes) ++unnamed_silences;
      sounding_at_last_watch = sounded;
      watched_at = now;
      watched_mutes = m;
      watched = Clock::now();
    }
  }
  const std::int64_t end_rss = rss_kib();
  for (int n = 0; n < notes; ++n) handle.send(session::command::Off{static_cast<std::uint8_t>(lowest + n)});
  // The releases ring out; a held voice after that lost its note-off.
  std::uint64_t held = 0;
  (void)within(10s, [&] {
    const auto status = handle.snapshot();
    held = status.host ? status.host->held_voices : 0;
    return held == 0;
  });
  handle.close();
  auto joined = worker->join();
  joined_at_exit.done = true;
  if (!joined.report) return fail(joined.report.error());
  const json::Value& report = *joined.report;

  json::Value out = json::Value::object();
  out["instrument"] = instrument;
  out["seconds"] = std::chrono::duration<double>(Clock::now() - began).count();
  out["notes"] = notes;
  out["restrikes"] = restrikes;
  out["mostHeldVoices"] = most_held;
  out["callbacks"] = count_of(report["device"]["callbacks"]);
  out["bufferFrames"] = count_of(report["device"]["bufferFrames"]);
  out["lateCallbacks"] = count_of(report["audioPressure"]["lateCallbacks"]);
  out["outputMutes"] = report["device"]["outputMutes"];
  out["unnamedSilences"] = unnamed_silences;
  out["lostNoteOffs"] = held;
  out["soundingAtLastWatch"] = sounding_at_last_watch;
  out["rssKiBFirstMinute"] = first_minute_rss ? json::Value(*first_minute_rss) : json::Value(nullptr);
  out["rssKiBEnd"] = end_rss;
  const std::int64_t growth = first_minute_rss ? end_rss - *first_minute_rss : 0;
  out["rssGrowthKiB"] = growth;
  std::printf("%s\n", json::dump_pretty(out).c_str());
  return held == 0 && unnamed_silences == 0 && growth <= growth_limit_kib ? 0 : 1;
}
