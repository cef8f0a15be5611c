/*
 * Moves keys from Absent through Requested and Loading to Resident, and back to Absent on eviction
 * or failure. request queues a key, begin ties a token to it, and plan followed by commit makes
 * room and installs the sample. Eviction only clears a resource's live flag: its bytes stay in the
 * total, and its slot stays taken, until the pins are gone and mark_retiring and returned have run
 * in that order. Shutdown is close, then either the same return path or renderer_dropped.
 */
#include "audio-assets/src/cache.h"

#include <algorithm>

#include "base/src/saturate.h"

namespace vorn_audio_assets::cache {

using vorn_base::sat_add;

// Root 60 gives octave 60 / 12 - 1 = 4 and so C4. The lowest root, 21, has 21 % 12 = 9 and octave
// 0, so layer 3 gives "A0v3.flac".
std::optional<std::string> file_name(Key k) {
  if (!is_piano_key(k)) return std::nullopt;
  static constexpr std::array<std::string_view, 12> names = {"C",  "Db", "D",  "Eb", "E",  "F",
                                                             "Gb", "G",  "Ab", "A",  "Bb", "B"};
  std::string out(names[k.root % 12]);
  out += std::to_string(k.root / 12 - 1);
  out += 'v';
  out += std::to_string(k.layer);
  out += ".flac";
  return out;
}

// The pointer is into a vector: adding or erasing a resource makes it invalid.
Resource* Cache::find_resource(SampleToken token) {
  auto it = std::find_if(resources_.begin(), resources_.end(), [&](const Resource& r) { return r.token == token; });
  return it == resources_.end() ? nullptr : &*it;
}

const Resource* Cache::find_resource(SampleToken token) const {
  auto it = std::find_if(resources_.begin(), resources_.end(), [&](const Resource& r) { return r.token == token; });
  return it == resources_.end() ? nullptr : &*it;
}

bool Cache::is_loading(SampleToken token) const {
  return std::any_of(loading_.begin(), loading_.end(), [&](const auto& l) { return l.first == token; });
}

void Cache::remove_requests(Key key) {
  requests_.erase(std::remove(requests_.begin(), requests_.end(), key), requests_.end());
}

KeyState Cache::state(Key key) const {
  return is_piano_key(key) ? keys_[key_index(key)].state : KeyState::Absent;
}

// An empty optional means the key is not resident yet. Asking again while it is queued or loading
// adds no second request.
Result<std::optional<SampleToken>> Cache::request(Key key) {
  if (closed_) return std::unexpected(Error::Stopped);
  if (!is_piano_key(key)) return std::unexpected(Error::Invalid);
  KeyEntry& entry = keys_[key_index(key)];
  switch (entry.state) {
    case KeyState::Absent:
      entry.state = KeyState::Requested;
      requests_.push_back(key);
      return std::nullopt;
    // A request moves the token to the back. plan evicts from the front, so the least recently
    // requested sample goes first.
    case KeyState::Resident: {
      const SampleToken token = *entry.token;
      auto it = std::find(order_.begin(), order_.end(), token);
      if (it != order_.end()) {
        order_.erase(it);
        order_.push_back(token);
      }
      return token;
    }
    case KeyState::Requested:
    case KeyState::Loading:
      break;
  }
  return std::nullopt;
}

// request runs first, so a successful result also proves the key valid for indexing. A key still
// waiting moves to the front, and one already loading or resident stays as request left it.
Result<std::optional<SampleToken>> Cache::request_urgent(Key key) {
  auto result = request(key);
  if (result && keys_[key_index(key)].state == KeyState::Requested) {
    remove_requests(key);
    requests_.push_front(key);
  }
  return result;
}

std::optional<SampleToken> Cache::peek(Key key) const {
  if (!is_piano_key(key)) return std::nullopt;
  const KeyEntry& entry = keys_[key_index(key)];
  return entry.state == KeyState::Resident ? entry.token : std::nullopt;
}

// All checks come before the first change, so a refused begin leaves the ledger as it was.
Result<> Cache::begin(Key key, SampleToken token) {
  if (closed_) return std::unexpected(Error::Stopped);
  if (!is_piano_key(key)) return std::unexpected(Error::Invalid);
  if (loading_.size() >= max_loads) return std::unexpected(Error::Capacity);
  if (token.slot == 0 || token.slot > vorn_dsp::piano::resources::slot_count) return std::unexpected(Error::NotCurrent);
  if (token.generation == 0) return std::unexpected(Error::NotCurrent);
  KeyEntry& entry = keys_[key_index(key)];
  if (entry.state != KeyState::Requested) return std::unexpected(Error::NotCurrent);
  if (is_loading(token) || find_resource(token) != nullptr) return std::unexpected(Error::NotCurrent);
  // Generations must rise within a slot, and a failed load does not roll this back: after
  // generation 5 fails, the slot needs 6 or more. A late message about an old token therefore
  // cannot match a new one.
  std::uint32_t& last = last_generation_[token.slot - 1];
  if (token.generation <= last) return std::unexpected(Error::NotCurrent);
  const bool slot_busy =
      std::any_of(loading_.begin(), loading_.end(), [&](const auto& l) { return l.first.slot == token.slot; }) ||
      std::any_of(resources_.begin(), resources_.end(), [&](const Resource& r) { return r.token.slot == token.slot; });
  if (slot_busy) return std::unexpected(Error::NotCurrent);

  last = token.generation;
  remove_requests(key);
  entry.state = KeyState::Loading;
  entry.token = token;
  loading_.emplace_back(token, key);
  return {};
}

// A dry run on local counters, for a token that is loading. It may return evictions with install
// false, in which case the load stays open and must be planned again later.
Result<Plan> Cache::plan(SampleToken token, std::uint64_t bytes) const {
  if (closed_) return std::unexpected(Error::Stopped);
  auto load = std::find_if(loading_.begin(), loading_.end(), [&](const auto& l) { return l.first == token; });
  if (load == loading_.end() || find_resource(token) != nullptr) return std::unexpected(Error::NotCurrent);
  if (bytes == 0 || bytes > max_live_bytes) return std::unexpected(Error::Capacity);

  std::uint64_t n = 0;
  std::uint64_t live = 0;
  std::uint64_t total = 0;
  for (const Resource& r : resources_) {
    if (r.live) {
      ++n;
      live = sat_add(live, r.bytes);
    }
    total = sat_add(total, r.bytes);
  }
  // Judged before any eviction, because evicted bytes still count until they are returned. Over
  // this limit, the plan can start evictions but cannot install.
  const bool within = sat_add(total, bytes) <= max_total_bytes;

  Plan plan{.evictions = {}, .token = token, .key = load->second, .bytes = bytes, .install = false};
  // Bytes of chosen samples that will come back once retired; a pinned one
  // cannot be returned yet, so it frees nothing.
  std::uint64_t freed = 0;
  // With total 530,000,000 and an arrival of 10,000,000, the sum passes max_total_bytes. Evicting
  // one unpinned 10,000,000-byte sample brings the projected sum to 530,000,000, which fits, so
  // eviction stops there if the live limits are also met.
  auto more_needed = [&] {
    if (sat_add(live, bytes) > max_live_bytes) return true;
    if (within) return n >= max_live_count;
    // freed never exceeds total: it sums a subset of the resources.
    return n >= max_live_count || sat_add(total - freed, bytes) > max_total_bytes;
  };
  for (const SampleToken& t : order_) {
    if (!more_needed()) break;
    const Resource* r = find_resource(t);
    if (r == nullptr) return std::unexpected(Error::NotCurrent);
    plan.evictions.push_back(t);
    if (n > 0) --n;
    live = live >= r->bytes ? live - r->bytes : 0;
    if (r->pins == 0) freed = sat_add(freed, r->bytes);
  }
  plan.install = within && n < max_live_count && sat_add(live, bytes) <= max_live_bytes;
  return plan;
}

// Planning afresh and comparing catches a ledger change that alters the answer since the caller's
// plan was made; StalePlan then leaves the ledger unchanged.
Result<> Cache::commit(const Plan& given) {
  auto fresh = plan(given.token, given.bytes);
  if (!fresh) return std::unexpected(fresh.error());
  if (*fresh != given) return std::unexpected(Error::StalePlan);

  for (const SampleToken& t : fresh->evictions) {
    Resource* r = find_resource(t);
    if (r == nullptr) return std::unexpected(Error::NotCurrent);
    r->live = false;
    KeyEntry& entry = keys_[key_index(r->key)];
    if (entry.state == KeyState::Resident && entry.token == t) {
      entry.state = KeyState::Absent;
      entry.token.reset();
    }
    order_.erase(std::remove(order_.begin(), order_.end(), t), order_.end());
  }
  // Without install the evictions above still stand, and the token remains in loading_ for the
  // next plan.
  if (fresh->install) {
    loading_.erase(std::remove_if(loading_.begin(), loading_.end(), [&](const auto& l) { return l.first == given.token; }),
                   loading_.end());
    KeyEntry& entry = keys_[key_index(fresh->key)];
    entry.state = KeyState::Resident;
    entry.token = given.token;
    resources_.push_back(Resource{.token = given.token, .bytes = given.bytes, .pins = 0, .key = fresh->key,
                                  .live = true, .retiring = false});
    order_.push_back(given.token);
  }
  return {};
}

// Works after close too, which keeps Loading entries so that their tokens still match here. The
// key becomes Absent and has to be requested again.
Result<Key> Cache::fail(SampleToken token) {
  auto load = std::find_if(loading_.begin(), loading_.end(), [&](const auto& l) { return l.first == token; });
  if (load == loading_.end()) return std::unexpected(Error::NotCurrent);
  const Key key = load->second;
  if (!is_piano_key(key)) return std::unexpected(Error::Invalid);
  KeyEntry& entry = keys_[key_index(key)];
  if (entry.state != KeyState::Loading || entry.token != token) return std::unexpected(Error::NotCurrent);
  entry.state = KeyState::Absent;
  entry.token.reset();
  loading_.erase(load);
  return key;
}

// An evicted sample can still be pinned until it is marked retiring; from then on its pins stay at
// zero.
Result<> Cache::hold(SampleToken token) {
  if (closed_) return std::unexpected(Error::Stopped);
  Resource* r = find_resource(token);
  if (r == nullptr || r->retiring) return std::unexpected(Error::NotCurrent);
  if (r->pins == UINT64_MAX) return std::unexpected(Error::Capacity);
  ++r->pins;
  return {};
}

Result<> Cache::release(SampleToken token) {
  Resource* r = find_resource(token);
  if (r == nullptr || r->pins == 0) return std::unexpected(Error::NotCurrent);
  --r->pins;
  return {};
}

std::vector<SampleToken> Cache::retire_candidates() const {
  std::vector<SampleToken> out;
  for (const Resource& r : resources_) {
    if (!r.live && r.pins == 0 && !r.retiring) out.push_back(r.token);
  }
  return out;
}

Result<> Cache::mark_retiring(SampleToken token) {
  Resource* r = find_resource(token);
  if (r == nullptr || r->live || r->pins != 0 || r->retiring) return std::unexpected(Error::NotCurrent);
  r->retiring = true;
  return {};
}

// Erasing the record is what lowers the total bytes and frees the slot for a higher generation.
Result<> Cache::returned(SampleToken token) {
  auto it = std::find_if(resources_.begin(), resources_.end(), [&](const Resource& r) { return r.token == token; });
  if (it == resources_.end() || !it->retiring || it->pins != 0) return std::unexpected(Error::NotCurrent);
  resources_.erase(it);
  return {};
}

void Cache::close() {
  closed_ = true;
  requests_.clear();
  order_.clear();
  for (KeyEntry& entry : keys_) {
    if (entry.state != KeyState::Loading) entry = KeyEntry{};
  }
  // With nothing live, unpinned samples become retire candidates at once.
  for (Resource& r : resources_) r.live = false;
}

// Forgets the remaining resources in one step, retiring or not, and returns how many there were.
// Refused before close or while a pin is held.
Result<std::size_t> Cache::renderer_dropped() {
  if (!closed_) return std::unexpected(Error::Invalid);
  if (std::any_of(resources_.begin(), resources_.end(), [](const Resource& r) { return r.pins != 0; })) {
    return std::unexpected(Error::Invalid);
  }
  const std::size_t dropped = resources_.size();
  resources_.clear();
  return dropped;
}

CacheSnapshot Cache::snapshot() const {
  CacheSnapshot s;
  for (const Resource& r : resources_) {
    if (r.live) {
      ++s.live_resources;
      s.live_bytes = sat_add(s.live_bytes, r.bytes);
    }
    ++s.resources;
    s.total_bytes = sat_add(s.total_bytes, r.bytes);
    s.total_pins = sat_add(s.total_pins, r.pins);
  }
  s.loads_in_progress = loading_.size();
  s.requested_keys = requests_.size();
  return s;
}

}  // namespace vorn_audio_assets::cache
