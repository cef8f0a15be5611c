// The control side's ledger of the sampled piano's samples. The samples live in
// the renderer's piano sample store; this ledger decides which keys are wanted,
// which are loading, which are resident, which to evict for a new arrival and
// which may be given back and freed. It holds keys, tokens, sizes and counts,
// never audio, and the host mirrors each decision into renderer commands.
//
// Threads: the control thread only. Nothing here is thread-safe.
// The limits equal those the render-side store checks on installation, so a
// plan accepted here is one the renderer can carry out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/result.h"
#include "dsp/blocks/src/piano/key.h"
#include "dsp/blocks/src/piano/resources.h"

namespace vorn_audio_assets::cache {

using vorn_dsp::piano::Key;
using vorn_dsp::piano::resources::SampleToken;

enum class Error : std::uint8_t { Invalid, Stopped, Capacity, NotCurrent, StalePlan };

template <typename T = void>
using Result = vorn_base::Result<T, Error>;

// The variant's name, the error's text form.
constexpr std::string_view name(Error e) noexcept {
  switch (e) {
    case Error::Invalid: return "Invalid";
    case Error::Stopped: return "Stopped";
    case Error::Capacity: return "Capacity";
    case Error::NotCurrent: return "NotCurrent";
    case Error::StalePlan: return "StalePlan";
  }
  return "Unknown";
}

// The sentence the host reports: "Piano cache: " and the name.
inline std::string message(Error e) { return "Piano cache: " + std::string(name(e)); }

inline std::ostream& operator<<(std::ostream& out, Error e) { return out << name(e); }

inline constexpr std::size_t key_count = 120;

// True for the 120 sampled keys: roots 21, 24, ... 108 and layers 3, 7, 11, 15.
// Unlike Key::valid, root 0 is not a piano key.
constexpr bool is_piano_key(Key k) noexcept {
  return k.root != 0 && Key::valid(k.root, k.layer);
}

// ((root - 21) / 3) * 4 + layer index; only for piano keys.
constexpr std::size_t key_index(Key k) noexcept {
  const std::size_t layer_index = k.layer == 3 ? 0 : k.layer == 7 ? 1 : k.layer == 11 ? 2 : 3;
  return static_cast<std::size_t>((k.root - 21) / 3) * 4 + layer_index;
}

// The sample file of a piano key, such as "C4v7.flac"; none for other keys.
std::optional<std::string> file_name(Key k);

enum class KeyState : std::uint8_t { Absent, Requested, Loading, Resident };

struct KeyEntry {
  KeyState state = KeyState::Absent;
  std::optional<SampleToken> token;  // for Loading and Resident
};

// One sample handed to the renderer and not yet given back.
struct Resource {
  SampleToken token;
  std::uint64_t bytes = 0;  // frames x channels x 4
  std::uint64_t pins = 0;   // holds taken by the control side
  Key key;
  bool live = false;        // installed and findable by new voices
  bool retiring = false;    // a retire command has been sent
};

struct Plan {
  std::vector<SampleToken> evictions;  // in the order chosen
  SampleToken token;
  Key key;
  std::uint64_t bytes = 0;
  bool install = false;

  friend bool operator==(const Plan&, const Plan&) = default;
};

struct CacheSnapshot {
  std::uint64_t live_resources = 0;
  std::uint64_t live_bytes = 0;
  std::uint64_t resources = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t loads_in_progress = 0;
  std::uint64_t requested_keys = 0;
  std::uint64_t total_pins = 0;

  friend bool operator==(const CacheSnapshot&, const CacheSnapshot&) = default;
};

class Cache {
 public:
  static constexpr std::uint64_t max_live_count = 64;
  static constexpr std::uint64_t max_live_bytes = 201'326'592;   // 192 MiB
  static constexpr std::uint64_t max_total_bytes = 536'870'912;  // 512 MiB
  static constexpr std::size_t max_loads = 4;

  Result<std::optional<SampleToken>> request(Key key);
  Result<std::optional<SampleToken>> request_urgent(Key key);
  std::optional<SampleToken> peek(Key key) const;
  Result<> begin(Key key, SampleToken token);
  Result<Plan> plan(SampleToken token, std::uint64_t bytes) const;
  Result<> commit(const Plan& plan);
  Result<Key> fail(SampleToken token);
  Result<> hold(SampleToken token);
  Result<> release(SampleToken token);
  std::vector<SampleToken> retire_candidates() const;
  Result<> mark_retiring(SampleToken token);
  Result<> returned(SampleToken token);
  void close();
  Result<std::size_t> renderer_dropped();
  CacheSnapshot snapshot() const;

  // The state of a key; Absent for anything that is not a piano key.
  KeyState state(Key key) const;
  bool closed() const noexcept { return closed_; }
  const std::deque<Key>& requests() const noexcept { return requests_; }
  const std::deque<SampleToken>& order() const noexcept { return order_; }
  const std::vector<Resource>& resources() const noexcept { return resources_; }

 private:
  Resource* find_resource(SampleToken token);
  const Resource* find_resource(SampleToken token) const;
  bool is_loading(SampleToken token) const;
  void remove_requests(Key key);

  std::deque<Key> requests_;
  std::vector<std::pair<SampleToken, Key>> loading_;
  std::vector<Resource> resources_;
  std::deque<SampleToken> order_;
  std::array<KeyEntry, key_count> keys_{};
  std::array<std::uint32_t, vorn_dsp::piano::resources::slot_count> last_generation_{};
  bool closed_ = false;
};

}  // namespace vorn_audio_assets::cache
