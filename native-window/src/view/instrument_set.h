// The application's one set of custom instruments as the layers above hold
// it: a handle they keep and pass on whole, never read. Copies name the
// same set.
#pragma once

#include <memory>
#include <utility>

namespace vorn_native_window::session {
struct Start;
}

namespace vorn_native_window::view {

class InstrumentSet {
 public:
  // The set's owner, where native-window and the host read it.
  struct Held;
  explicit InstrumentSet(std::shared_ptr<const Held> held) noexcept : held_(std::move(held)) {}
  // A new, empty set of its own.
  static InstrumentSet create();

  const Held& held() const noexcept { return *held_; }

 private:
  std::shared_ptr<const Held> held_;
};

// The set the session starts with.
InstrumentSet instrument_set(const session::Start& start);

}  // namespace vorn_native_window::view
