// One kind of the page's state and the envelope a poll answers with. A change
// carries the whole current record of its kind as the value its writer built;
// the kinds that may be empty carry null, never a missing "value".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/src/json.h"

namespace vorn_desktop_protocol {

// The bridge version every page command carries and every delta reports.
inline constexpr std::uint32_t bridge_version = 47;
// What a command carrying another version is refused with.
inline constexpr std::string_view unsupported_bridge = "Unsupported VORN desktop bridge version";

// In declaration order; the wire orders them by name.
enum class StateKind : std::uint8_t {
  Health,
  Configuration,
  Music,
  Midi,
  Output,
  Click,
  Loop,
  Transport,
  Storage,
  AudioTracks,
  SoundFields,
  Library,
  InstrumentCapture,
  Songs,
  Drums,
  DrumKits,
  DrumSamples,
  Racks,
};
inline constexpr std::size_t state_kind_count = 18;

std::string_view name(StateKind kind) noexcept;
// Whether the kind's record may be absent (written as null).
bool may_be_null(StateKind kind) noexcept;
// Every kind in the byte order of its name, the order of "changes".
const std::array<StateKind, state_kind_count>& kinds_by_name() noexcept;
std::optional<StateKind> kind_named(std::string_view name) noexcept;

struct StateChange {
  StateKind kind = StateKind::Health;
  vorn_base::json::Value value;  // the record, or null where the kind may be empty
};

struct StateDelta {
  std::uint32_t version = bridge_version;
  std::uint64_t revision = 0;        // the host's, after this poll
  std::uint64_t base_revision = 0;   // the poll's "afterRevision", echoed
  bool full = false;                 // "changes" stands for the whole state
  std::vector<StateChange> changes;  // by kind name, at most one a kind
};

template <typename Writer>
void put(Writer& out, const StateChange& change) {
  out.begin_object();
  out.key("type");
  out.string(name(change.kind));
  out.key("value");
  out.value(change.value);
  out.end_object();
}

template <typename Writer>
void put(Writer& out, const StateDelta& delta) {
  out.begin_object();
  out.key("version");
  out.unsigned_integer(delta.version);
  out.key("revision");
  out.unsigned_integer(delta.revision);
  out.key("baseRevision");
  out.unsigned_integer(delta.base_revision);
  out.key("full");
  out.boolean(delta.full);
  out.key("changes");
  out.begin_array();
  for (const StateChange& c : delta.changes) put(out, c);
  out.end_array();
  out.end_object();
}

}  // namespace vorn_desktop_protocol
