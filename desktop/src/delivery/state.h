// The revisioned read model behind `desktop_state`: every poll builds the
// page's kinds from a private status snapshot, hands those that differ from
// what was delivered to the protocol's state log, and answers with the log's
// delta or full state. Small kinds are compared by their JSON; the library by
// the catalog's revision, the racks by their state's revision, and the loop
// with its drums by the identity of the shared lists and document the
// session built them from, so an unchanged loop is never copied or written.
//
// Threads: `read` runs on the main thread under the delivery mutex `Desktop`
// keeps; nothing else touches a `StateDelivery`. `health` and `output` are
// pure and serve any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"
#include "desktop-protocol/src/state/health.h"
#include "desktop-protocol/src/state/state_change.h"
#include "desktop-protocol/src/state/state_log.h"
#include "native-window/src/session/status.h"
#include "native-window/src/view/loop.h"
#include "native-window/src/view/outputs.h"
#include "native-window/src/view/library.h"

namespace vorn_desktop::delivery {

namespace protocol = vorn_desktop_protocol;

// Written as text a page can always read: bytes that are not UTF-8 (a device
// named by a driver, a folder from another system) would otherwise break the
// whole answer.
protocol::Health health(protocol::LifecyclePhase phase, const vorn_native_window::session::Status& status);
std::optional<protocol::OutputState> output(
    const std::optional<vorn_native_window::view::OutputState>& status);

// What a poll is given besides the status: records other services built.
struct Extras {
  // None when the library did not start.
  const vorn_native_window::view::library::Catalog* catalog = nullptr;
  std::optional<vorn_base::json::Value> capture;  // the instrument maker's record
  std::optional<vorn_base::json::Value> songs;    // the song list's record
};

class StateDelivery {
 public:
  // The delta or full state after `after`; an error text only when a record
  // could not be written, which leaves the delivery as it was before.
  vorn_base::Result<protocol::StateDelta> read(protocol::LifecyclePhase phase,
                                               vorn_native_window::session::Status status, const Extras& extras,
                                               std::uint64_t after);

  // Delivers the kind when its JSON differs from what was last sent for it.
  void small(protocol::StateChange change, std::vector<protocol::StateChange>& changes);

  std::uint64_t revision() const noexcept { return log_.revision(); }

 private:
  enum class LibraryMarkKind : std::uint8_t { never, no_catalog, catalog };
  struct LibraryMark {
    LibraryMarkKind kind = LibraryMarkKind::never;
    std::uint64_t revision = 0;
    friend bool operator==(const LibraryMark&, const LibraryMark&) = default;
  };

  void build(protocol::LifecyclePhase phase, const vorn_native_window::session::Status& status,
             const Extras& extras, std::vector<protocol::StateChange>& changes);

  protocol::StateLog log_;
  std::array<std::optional<vorn_base::json::Value>, protocol::state_kind_count> sent_;
  LibraryMark library_mark_;
  std::optional<std::uint64_t> rack_revision_;
  bool racks_delivered_ = false;
  // What the loop and drums kinds were last built from.
  std::optional<vorn_native_window::view::LoopSnapshot> last_loop_;
  bool loop_delivered_ = false;

  bool loop_unchanged(const std::optional<vorn_native_window::view::LoopSnapshot>& loop) const;
};

}  // namespace vorn_desktop::delivery
