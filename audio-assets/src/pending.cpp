/*
 * Keeps a table of voices whose samples may still be loading, each sample pinned in the cache once
 * it is found resident. `request` validates its input, asks the cache and pins what is already
 * there; `ready` can be called again and again to pin the rest and answers once all are held;
 * `cancel` removes the voice and gives the pins back. Pins stay with the entry until then, so a
 * voice that was reported ready still needs its `cancel`.
 */
#include "audio-assets/src/pending.h"

namespace vorn_audio_assets::pending {

using cache::Error;

namespace {

// Gives back the pins taken so far, in order; the first failure wins.
cache::Result<> release_pins(cache::Cache& cache, const std::array<std::optional<SampleToken>, 2>& pins) {
  for (const auto& pin : pins) {
    if (!pin) continue;
    if (auto r = cache.release(*pin); !r) return r;
  }
  return {};
}

}  // namespace

cache::Result<> PendingVoices::request(cache::Cache& cache, std::uint32_t voice, const Sources& profile,
                                       std::uint32_t mask) {
  if (voice == 0) return std::unexpected(Error::Invalid);
  if (profile.count != 1 && profile.count != 2) return std::unexpected(Error::Invalid);
  // One bit per source: with one source only mask 1 passes, with two 1 to 3. Mask 2 with one
  // source leaves 2 >> 1 = 1 and is refused.
  if (mask == 0 || (mask >> profile.count) != 0) return std::unexpected(Error::Invalid);
  if (entries_.contains(voice)) return std::unexpected(Error::NotCurrent);

  Request entry;
  entry.mask = mask;
  entry.keys[0] = Key{profile.root, profile.layers[0]};
  if (!cache::is_piano_key(*entry.keys[0])) return std::unexpected(Error::Invalid);
  if (profile.count == 2) {
    entry.keys[1] = Key{profile.root, profile.layers[1]};
    if (profile.layers[1] == profile.layers[0] || !cache::is_piano_key(*entry.keys[1])) {
      return std::unexpected(Error::Invalid);
    }
  }

  // Either every key is pinned where it is or every key goes through request_urgent, even one that
  // is already resident.
  bool all_resident = true;
  for (const auto& key : entry.keys) {
    if (key && !cache.peek(*key)) all_resident = false;
  }

  for (std::size_t i = 0; i < 2; ++i) {
    if (!entry.keys[i]) continue;
    std::optional<SampleToken> token;
    Error failure{};
    bool failed = false;
    if (all_resident) {
      // Pinned where it is: a voice that finds everything resident does not
      // count as a use that refreshes recency.
      token = cache.peek(*entry.keys[i]);
    } else {
      auto asked = cache.request_urgent(*entry.keys[i]);
      if (!asked) {
        failed = true;
        failure = asked.error();
      } else {
        token = *asked;
      }
    }
    // No token and no failure means the sample is not resident yet; `ready` pins it later.
    if (!failed && token) {
      if (auto held = cache.hold(*token); held) {
        entry.pins[i] = token;
      } else {
        failed = true;
        failure = held.error();
      }
    }
    if (failed) {
      // The entry is not stored yet, so pins taken so far would otherwise have no owner.
      if (auto undone = release_pins(cache, entry.pins); !undone) return undone;
      return std::unexpected(failure);
    }
  }
  entries_.emplace(voice, entry);
  return {};
}

cache::Result<std::optional<Ready>> PendingVoices::ready(cache::Cache& cache, std::uint32_t voice) {
  auto it = entries_.find(voice);
  // An unknown voice reads the same as one still waiting: no value, no error.
  if (it == entries_.end()) return std::nullopt;
  Request& entry = it->second;
  bool complete = true;
  for (std::size_t i = 0; i < 2; ++i) {
    if (!entry.keys[i] || entry.pins[i]) continue;
    const auto token = cache.peek(*entry.keys[i]);
    if (!token) {
      complete = false;
      continue;
    }
    // hold refuses with Stopped on a closed cache and NotCurrent when the
    // resident key's resource is missing or retiring.
    if (auto held = cache.hold(*token); !held) return std::unexpected(held.error());
    entry.pins[i] = token;
  }
  if (!complete) return std::nullopt;
  return Ready{.pins = entry.pins, .mask = entry.mask};
}

cache::Result<> PendingVoices::cancel(cache::Cache& cache, std::uint32_t voice) {
  auto it = entries_.find(voice);
  if (it == entries_.end()) return {};
  const auto pins = it->second.pins;
  entries_.erase(it);
  return release_pins(cache, pins);
}

cache::Result<> PendingVoices::cancel_all(cache::Cache& cache) {
  // `cancel` erases from entries_, so the ids are collected before the loop; a failure leaves the
  // later voices waiting.
  std::vector<std::uint32_t> ids;
  ids.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) ids.push_back(id);
  for (std::uint32_t id : ids) {
    if (auto r = cancel(cache, id); !r) return r;
  }
  return {};
}

std::vector<std::uint32_t> PendingVoices::for_key(Key key) const {
  std::vector<std::uint32_t> out;
  for (const auto& [id, entry] : entries_) {
    // An empty second key never equals `key`, so a voice with one source matches by its first
    // alone.
    if (entry.keys[0] == key || entry.keys[1] == key) out.push_back(id);
  }
  return out;
}

}  // namespace vorn_audio_assets::pending
