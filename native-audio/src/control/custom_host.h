// The custom instrument set the host plays from, and the host's record of
// what the renderer holds in each of its twelve plan slots.
//
// `Instruments` is the one set of the application, shared by reference and
// guarded by its mutex, the only lock the control thread shares with other
// threads. A question runs wholly under the mutex and answers copies, so
// nothing of the set is reachable once it is released. Staging holds the
// lock from staging to commit of one plan (`Instruments::Lock`); no holder
// calls another operation that takes it.
//
// `CustomHost` belongs to the host's control thread and is not locked.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "audio-render/src/custom/plan_status.h"
#include "dsp/blocks/src/error.h"
#include "instrument/src/compile/instrument_fwd.h"
#include "sound-core/src/plan_chain.h"

namespace vorn_instrument::set {
class InstrumentSet;
struct Custom;
struct Held;
}  // namespace vorn_instrument::set

namespace vorn_native_audio::control::custom_host {

class Instruments {
 public:
  // A new, empty set.
  static Instruments create();

  // Whether the set holds a custom instrument of that id (built-ins never).
  bool has(std::string_view id) const;

  // Runs one question under the mutex; the answer must carry copies.
  // Defined with the set itself (custom_set.h).
  template <class Question>
  auto read(Question&& question) const;

  // The set held for one change, from staging to commit.
  class Lock {
   public:
    vorn_instrument::set::InstrumentSet& set() noexcept { return set_; }

   private:
    friend class Instruments;
    Lock(std::mutex& mutex, vorn_instrument::set::InstrumentSet& set) : lock_(mutex), set_(set) {}
    std::unique_lock<std::mutex> lock_;
    vorn_instrument::set::InstrumentSet& set_;
  };
  Lock lock() const;

  // A separate set holding the customs `keep` keeps, with the live set's
  // counters; it shares nothing with this one.
  Instruments detached_with(const std::function<bool(const vorn_instrument::set::Custom&)>& keep) const;
  // ... keeping the customs `ids` names; with `loaded_only`, none that is parked.
  Instruments detached_of(std::span<const std::string> ids, bool loaded_only) const;

  // The display name of the custom instrument of that id, if the set holds one.
  std::optional<std::string> name_of(std::string_view id) const;

  // Whether two handles name the same set.
  bool same(const Instruments& other) const noexcept { return shared_ == other.shared_; }

 private:
  // The set and its mutex; complete in custom_set.h, so a header that only
  // passes the handle need not see the set.
  struct Shared;
  explicit Instruments(std::shared_ptr<Shared> shared) noexcept : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// The compiled instruments below are immutable once built: the records
// share them rather than copy them.
struct BoundVersion {
  std::shared_ptr<const vorn_instrument::compile::CompiledInstrument> instrument;  // never null
  std::string id;
  std::string definition;
  std::uint64_t generation = 0;
};

struct PlanRefusal {
  std::string id;
  std::uint64_t generation = 0;
  vorn_dsp::Error error = vorn_dsp::Error::InvalidParameter;
  std::optional<std::uint64_t> restored;  // the generation put back in its place
  friend bool operator==(const PlanRefusal&, const PlanRefusal&) = default;
};

struct Slot {
  std::optional<BoundVersion> bound;
  std::optional<PlanRefusal> refusal;
  vorn_sound_core::plan_chain::PlanChain chain;
  std::uint64_t ack_generation = 0;
  std::optional<vorn_audio_render::custom::PlanStatus> ack_status;

  // Parking: the version, its chain and its refusal go; the last
  // acknowledgement stays.
  void empty() {
    bound.reset();
    refusal.reset();
    chain = {};
  }
};

// What a note needs to start a custom voice.
struct PlayableCustom {
  std::shared_ptr<const vorn_instrument::compile::CompiledInstrument> instrument;  // null only when default-made
  std::string id;
  std::uint32_t slot = 0;
  std::uint64_t generation = 0;
};

// Where a plan stands: bound on a bus, pending, or refused with an engine error.
using PlanOutcome =
    std::variant<vorn_audio_render::custom::Bound, vorn_audio_render::custom::Pending, vorn_audio_render::custom::Refused>;

// The last refusal of an id.
struct RefusalView {
  std::uint64_t generation = 0;
  vorn_dsp::Error error = vorn_dsp::Error::InvalidParameter;
  std::optional<std::uint64_t> restored;
  friend bool operator==(const RefusalView&, const RefusalView&) = default;
};

// An id's slot and current generation while it holds a slot.
struct Status {
  std::uint32_t slot = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const Status&, const Status&) = default;
};

inline constexpr std::size_t slot_count = 12;

struct CustomHost {
  std::array<Slot, slot_count> slots{};
  Instruments instruments = Instruments::create();
};

}  // namespace vorn_native_audio::control::custom_host
