/*
 * Holds start-up back until the process being replaced has ended, which shows as a change of
 * parent id; the parent, the pause and the exit come in through ParentWait.
 */
#include "desktop/src/update/relaunch.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/src/unicode.h"

namespace vorn_desktop::update {

namespace {

// With the real pause of 50 ms, 600 rounds come to about 30 seconds.
constexpr int rounds = 600;

}  // namespace

ParentWait real_parent_wait() {
  return ParentWait{[] { return ::getppid(); }, [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); },
                    [] { std::exit(1); }};
}

void wait_for_parent(std::map<std::string, std::string, std::less<>>& environment, const ParentWait& wait) {
  const auto found = environment.find("VORN_REPLACING_PID");
  if (found == environment.end() || !vorn_base::unicode::is_valid_utf8(found->second)) return;
  std::string_view text = found->second;
  // from_chars takes no plus sign, so "+412" is read as "412".
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int32_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return;
  // "+-5" is not a number: the sign came off already.
  if (found->second.starts_with('+') && text.starts_with('-')) return;
  ::unsetenv("VORN_REPLACING_PID");
  // Comes after the last use of `text`, which views the string that erase destroys.
  environment.erase(found);
  for (int round = 0; round < rounds; ++round) {
    if (wait.parent() != pid) return;
    wait.pause();
  }
  wait.give_up();
}

}  // namespace vorn_desktop::update
