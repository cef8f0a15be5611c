// A relaunched VORN waits for the process it replaces: while that one lives
// it is the new one's parent, and its end hands the Library over.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>

namespace vorn_desktop::update {

// How the wait reads its parent and passes time; tests stand these in.
struct ParentWait {
  std::function<pid_t()> parent;
  std::function<void()> pause;   // 50 ms
  std::function<void()> give_up; // ends the process with status 1
};
ParentWait real_parent_wait();

// `VORN_REPLACING_PID`, when it names a process id, leaves the process's
// environment and `environment` (so no child inherits it), and start-up waits
// until the parent is another process, for at most 600 pauses, then gives up.
void wait_for_parent(std::map<std::string, std::string, std::less<>>& environment,
                     const ParentWait& wait = real_parent_wait());

}  // namespace vorn_desktop::update
