// Sampled piano voices waiting for their samples. Each waiting voice asks the
// cache for its keys ahead of other loads and pins every key as soon as it is
// resident, so the sample cannot be retired before the renderer attaches it;
// the host sends the tokens to the renderer once `ready` answers and then
// cancels the entry, which gives the pins back.
//
// Threads: the control thread only, together with the cache.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "audio-assets/src/cache.h"

namespace vorn_audio_assets::pending {

using cache::Key;
using cache::SampleToken;

// What a waiting voice needs of its sampled piano profile: the root note, the
// number of sources (1 or 2) and each source's velocity layer.
struct Sources {
  std::uint8_t root = 0;
  std::uint8_t count = 0;
  std::array<std::uint8_t, 2> layers{};
};

struct Request {
  std::array<std::optional<SampleToken>, 2> pins;
  std::uint32_t mask = 0;  // handed back unchanged
  std::array<std::optional<Key>, 2> keys;
};

struct Ready {
  std::array<std::optional<SampleToken>, 2> pins;
  std::uint32_t mask = 0;

  friend bool operator==(const Ready&, const Ready&) = default;
};

class PendingVoices {
 public:
  cache::Result<> request(cache::Cache& cache, std::uint32_t voice, const Sources& profile, std::uint32_t mask);
  cache::Result<std::optional<Ready>> ready(cache::Cache& cache, std::uint32_t voice);
  cache::Result<> cancel(cache::Cache& cache, std::uint32_t voice);
  cache::Result<> cancel_all(cache::Cache& cache);
  // Waiting voices, ascending, whose first or second key is `key`.
  std::vector<std::uint32_t> for_key(Key key) const;

  const std::map<std::uint32_t, Request>& entries() const noexcept { return entries_; }

 private:
  std::map<std::uint32_t, Request> entries_;
};

}  // namespace vorn_audio_assets::pending
