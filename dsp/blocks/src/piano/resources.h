// The render-side store of prepared samples and the names it shares with the
// control side.
//
// Samples are decoded and resampled off the render thread and move into the
// Bank by value (install); they move back out by value (take_retired, or a
// refused install), so the render thread never allocates or frees sample
// memory. Only Bank::create allocates, once, while the renderer is prepared.
// Every other operation runs on the render thread that owns the engine, takes
// no lock and allocates nothing. Voices refer to samples by token and hold
// counted references on the slots they read.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "dsp/blocks/src/error.h"
#include "dsp/blocks/src/piano/key.h"
#include "dsp/blocks/src/sample.h"

namespace vorn_dsp::piano::resources {

inline constexpr std::uint16_t slot_count = 256;

// One installation of a sample into one slot of the render-side store. The
// generation is never 0 and the slot is 1 to 256; carried as one value so no
// caller can swap the two.
struct SampleToken {
  std::uint32_t generation = 0;
  std::uint16_t slot = 0;

  friend constexpr bool operator==(const SampleToken&, const SampleToken&) = default;

  constexpr bool well_formed() const noexcept { return generation != 0 && slot >= 1 && slot <= slot_count; }
};

// 30 piano-set keys in four velocity layers.
inline constexpr std::size_t key_positions = 120;
inline constexpr std::uint32_t max_keyed = 64;
inline constexpr std::uint64_t max_keyed_bytes = 201'326'592;  // 192 MiB

// The index position of a valid piano-set key (root not 0).
constexpr std::size_t key_position(Key k) noexcept {
  return static_cast<std::size_t>((k.root - 21) / 3) * 4 + static_cast<std::size_t>((k.layer - 3) / 4);
}

struct PreparedSample {
  sample::Pcm pcm;
  SampleToken token;
  Key key;

  // frames × channels × 4 bytes.
  std::uint64_t size() const noexcept {
    return static_cast<std::uint64_t>(pcm.frames()) * static_cast<std::uint64_t>(pcm.channels()) * 4u;
  }
};

// A sample the bank refused, handed back whole so that the control side frees it.
struct RejectedSample {
  PreparedSample sample;
  Error reason;  // InvalidParameter or Capacity
};

enum class SlotState : std::uint8_t { Live, Retired, Free };

struct Slot {
  std::optional<PreparedSample> sample;  // engaged unless free
  std::uint32_t readers = 0;
  bool keyed = false;
  SlotState state = SlotState::Free;
  std::uint32_t generation = 0;  // of the last sample installed here
};

class Bank {
 public:
  // Allocates the slots; call while preparing the renderer, never while rendering.
  static Bank create();

  Bank(Bank&&) noexcept = default;
  Bank& operator=(Bank&&) noexcept = default;
  Bank(const Bank&) = delete;
  Bank& operator=(const Bank&) = delete;

  // A refusal changes nothing and returns the sample with its reason.
  std::expected<void, RejectedSample> install(PreparedSample sample) noexcept;
  // Drops the sample from the key index; voices and tokens still reach it.
  Result<> evict(SampleToken token) noexcept;
  // Evicts and stops new references; handed back once its readers are gone.
  Result<> retire(SampleToken token) noexcept;
  // The lowest-numbered retired slot without readers gives up its sample.
  std::optional<PreparedSample> take_retired() noexcept;

  // All or nothing; a token given twice counts twice.
  Result<> retain(std::optional<SampleToken> first, std::optional<SampleToken> second) noexcept;
  Result<> retain_one(SampleToken token) noexcept { return retain(token, std::nullopt); }
  // Gives references back. Releasing what was never retained is a voice's
  // bookkeeping slip: debug builds stop on it; release builds leave the bank
  // unchanged for that token and count it in release_faults().
  void release(std::optional<SampleToken> first, std::optional<SampleToken> second) noexcept;
  void release_one(SampleToken token) noexcept { release(token, std::nullopt); }

  // A live slot whose sample has exactly the key (root, layer).
  const Slot* admissible(SampleToken token, std::uint8_t root, std::uint8_t layer) const noexcept;
  // A live or retired slot holding the token's generation; for rendering.
  const Slot* get_token(SampleToken token) const noexcept;
  // A live slot whose key root is 0 (a pad sample).
  const Slot* drum_sample(SampleToken token) const noexcept;
  // The index entry of a valid piano-set key; a root of 0 has none.
  std::optional<SampleToken> lookup(Key key) const noexcept;

  const Slot& slot(std::uint16_t number) const noexcept { return (*slots_)[number - 1]; }
  std::uint32_t keyed_count() const noexcept { return keyed_count_; }
  std::uint64_t keyed_bytes() const noexcept { return keyed_bytes_; }
  std::uint32_t count() const noexcept { return count_; }
  std::uint64_t bytes() const noexcept { return bytes_; }
  // Releases that matched no reference, for the renderer to report.
  std::uint64_t release_faults() const noexcept { return release_faults_; }

 private:
  Bank() = default;
  Slot* valid_slot(SampleToken token) noexcept;
  const Slot* valid_slot(SampleToken token) const noexcept;

  std::unique_ptr<std::array<Slot, slot_count>> slots_;
  std::array<std::optional<SampleToken>, key_positions> index_{};
  std::uint32_t keyed_count_ = 0;
  std::uint64_t keyed_bytes_ = 0;
  std::uint32_t count_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t release_faults_ = 0;
};

}  // namespace vorn_dsp::piano::resources
