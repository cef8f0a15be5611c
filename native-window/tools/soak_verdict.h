// What a soak run's counts say: whether the session held, and whether the
// run lasted long enough to judge what is only watched once a minute (the
// silences the report does not name, and the memory after the first minute).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn_native_window::tools::soak {

inline constexpr double judged_seconds = 60.0;
inline constexpr std::int64_t growth_limit_kib = 1024;

struct Counts {
  double seconds = 0;
  std::uint64_t mutes = 0;
  std::uint64_t unnamed_silences = 0;
  std::uint64_t lost_note_offs = 0;
  std::int64_t growth_kib = 0;
};

struct Verdict {
  std::vector<std::string> failures;  // one sentence for each thing that went wrong
  bool judged = true;                 // false: too short to watch silence and memory
  // 1 when something went wrong, 2 when nothing did but the run was too
  // short to say so of silence and memory, else 0.
  int exit_status() const noexcept { return !failures.empty() ? 1 : judged ? 0 : 2; }
};

inline Verdict judge(const Counts& c) {
  Verdict v;
  v.judged = c.seconds >= judged_seconds;
  if (c.mutes > 0) v.failures.push_back("the output guard muted the sound " + std::to_string(c.mutes) + (c.mutes == 1 ? " time" : " times"));
  if (c.unnamed_silences > 0)
    v.failures.push_back(std::to_string(c.unnamed_silences) + " silences went unnamed by the report");
  if (c.lost_note_offs > 0)
    v.failures.push_back(std::to_string(c.lost_note_offs) + " voices were still held after every key was let go");
  if (c.growth_kib > growth_limit_kib)
    v.failures.push_back("memory grew by " + std::to_string(c.growth_kib) + " KiB after the first minute");
  return v;
}

}  // namespace vorn_native_window::tools::soak
