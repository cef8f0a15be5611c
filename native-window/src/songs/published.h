// The share of the song list that other threads read: whether a song switch
// is in progress, and which song a recording made now belongs to. One
// mutex guards the pair; every read returns a copy and `set` replaces both
// in one step.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "native-window/src/songs/index.h"

namespace vorn_native_window::songs {

struct Switch {
  std::string from;
  std::string to;
  OpeningStep step = OpeningStep::none;
  friend bool operator==(const Switch&, const Switch&) = default;
};

// No switch (idle), or the switch under way.
struct Phase {
  std::optional<Switch> opening;
  friend bool operator==(const Phase&, const Phase&) = default;
};

class Published {
 public:
  Published() : state_(std::make_shared<State>()) {}

  // The recording song becomes `current` when idle, the switch's target once
  // it is loaded, and nothing in between: no take lands in a half-opened song.
  void set(Phase phase, std::string_view current);
  Phase get() const;
  std::optional<std::string> recording_song() const;

 private:
  struct State {
    std::mutex mutex;
    Phase phase;
    std::optional<std::string> recording;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vorn_native_window::songs
