// The waits of a bounce's preparation: how long each may last, and the
// readiness test its second wait repeats until the host can render the song.
//
// On the bounce's thread; `ready` only reads the host.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/src/result.h"

namespace vorn_native_audio::control {
class Host;
}

namespace vorn_native_audio::bounce::prepare {

inline constexpr const char* no_memory_text =
    "There is not enough memory to bounce every take this song plays. Remove some takes, then export again.";

struct Limits {
  // A readiness wait fails once more than this has passed.
  std::chrono::milliseconds readiness{60'000};
  // Installing one instrument fails once this much has passed whole.
  std::chrono::seconds installation{60};
  // The sleep that ends each settling pass.
  std::chrono::milliseconds pause{1};
};

// True when the host can render: the drum kit planned, the track sounds and
// racks settled, every instrument of `ids` planned and every playing take
// loaded or found missing. False while something is still on its way; the
// sentence when something cannot play.
vorn_base::Result<bool> ready(control::Host& host, const std::vector<std::string>& ids);

}  // namespace vorn_native_audio::bounce::prepare
