// Holds a session at full polyphony for a long time and says whether it held:
// 96 notes struck and then restruck in turn, 16 every 100 ms, on one
// instrument (a built-in or any id of the library, the stock suite
// included), until the time is up; then every key let go. The player holds
// at most `player_keys` (32) keys down at once, the oldest stolen, so the
// rest of the renderer's voices are the releases ringing beside them.
// Prints one JSON record:
//
//   vorn_soak <data_dir> [instrument] [seconds]   (glass, 600)
//
// - keysHeldAtOnce: the most keys the player holds down; mostHeldVoices and
//   mostVoicesSounding: the most voices held, and the most the session's
//   voices sounded with the releases, at any 100 ms step.
// - lateCallbacks and outputMutes: the report's own counts. A stretch of
//   silence the report does not name (no new output over a minute while keys
//   were down and no mute counted) is "unnamedSilences".
// - lostNoteOffs: voices still held once every key was let go and the
//   releases rang out.
// - rssKiB at the first minute and at the end, and their difference.
// - failures: what went wrong, one sentence each; judged: false when the run
//   was under a minute, too short to watch silence and memory.
//
// Exits 1 when the output was muted, a silence went unnamed, a note-off was
// lost or the memory grew after the first minute by more than 1 MiB; else 2
// when the run was too short to judge, else 0. The output is the system's
// (`VORN_AUDIO_OUTPUT=virtual`).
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
#include "native-audio/src/control/bus_host.h"
#include "native-window/src/session/worker.h"
#include "native-window/tools/instrument.h"
#include "native-window/tools/shell.h"
#include "native-window/tools/soak_verdict.h"

namespace {

using namespace std::chrono_literals;
namespace session = vorn_native_window::session;
namespace soak = vorn_native_window::tools::soak;
namespace json = vorn_base::json;
using Clock = std::chrono::steady_clock;

constexpr int notes = 96;
constexpr int lowest = 20;  // notes 20..115
constexpr int restruck_per_step = 16;
constexpr auto step = 100ms;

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
  if (!choice) return fail("no instrument \"" + instrument + "\"");
  if (choice->is_builtin()) {
    if (auto refused = vorn_native_window::tools::builtin_refusal(instrument)) return fail(*refused);
  }

  auto started = vorn_native_window::tools::start_session(argv[1], *choice);
  if (!started) return fail(started.error());
  auto* worker = &started->worker;
  const auto& catalog = started->catalog;
  const auto& handle = worker->handle();
  vorn_native_window::tools::JoinedAtExit<session::Worker> joined_at_exit{*worker};
  using vorn_native_window::tools::within;
  handle.send(session::command::OpenDevice{});
  if (!within(30s, [&] { return handle.snapshot().running || handle.snapshot().done; })) {
    return fail("the session did not open");
  }
  if (auto refused = vorn_native_window::tools::choose(handle, catalog, *choice, instrument)) return fail(*refused);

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
  std::uint64_t most_sounding = 0;
  for (Clock::time_point at = began; Clock::now() < until; at += step) {
    std::this_thread::sleep_until(at + step);
    for (int k = 0; k < restruck_per_step; ++k) {
      const auto midi = static_cast<std::uint8_t>(lowest + next);
      handle.send(session::command::Off{midi});
      handle.send(session::command::On{midi});
      next = (next + 1) % notes;
      ++restrikes;
    }
    if (const auto status = handle.snapshot(); status.host) {
      most_held = std::max(most_held, status.host->held_voices);
      most_sounding = std::max<std::uint64_t>(most_sounding, status.host->leases);
    }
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
  const double ran = std::chrono::duration<double>(Clock::now() - began).count();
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

  const std::int64_t growth = first_minute_rss ? end_rss - *first_minute_rss : 0;
  const json::Value& output_mutes = report["device"]["outputMutes"];
  const soak::Verdict verdict = soak::judge({.seconds = ran,
                                             .mutes = json::is_object(output_mutes) ? count_of(output_mutes["count"]) : 0,
                                             .unnamed_silences = unnamed_silences,
                                             .lost_note_offs = held,
                                             .growth_kib = growth});
  json::Value out = json::Value::object();
  out["instrument"] = instrument;
  out["seconds"] = ran;
  out["notes"] = notes;
  out["keysHeldAtOnce"] = vorn_native_audio::control::bus_host::player_keys;
  out["restrikes"] = restrikes;
  out["mostHeldVoices"] = most_held;
  out["mostVoicesSounding"] = most_sounding;
  out["callbacks"] = count_of(report["device"]["callbacks"]);
  out["bufferFrames"] = count_of(report["device"]["bufferFrames"]);
  out["lateCallbacks"] = count_of(report["audioPressure"]["lateCallbacks"]);
  out["outputMutes"] = output_mutes;
  out["unnamedSilences"] = unnamed_silences;
  out["lostNoteOffs"] = held;
  out["soundingAtLastWatch"] = sounding_at_last_watch;
  out["rssKiBFirstMinute"] = first_minute_rss ? json::Value(*first_minute_rss) : json::Value(nullptr);
  out["rssKiBEnd"] = end_rss;
  out["rssGrowthKiB"] = growth;
  json::Value failures = json::Value::array();
  for (const std::string& f : verdict.failures) failures.push_back(f);
  out["failures"] = std::move(failures);
  out["judged"] = verdict.judged;
  std::printf("%s\n", json::dump_pretty(out).c_str());
  for (const std::string& f : verdict.failures) std::fprintf(stderr, "vorn_soak: %s\n", f.c_str());
  if (!verdict.judged) {
    std::fprintf(stderr, "vorn_soak: a run under %.0f s is too short to judge silences and memory\n",
                 soak::judged_seconds);
  }
  return verdict.exit_status();
}
