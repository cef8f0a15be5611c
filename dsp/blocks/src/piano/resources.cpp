/*
 * Keeps prepared samples in fixed slots and moves each through Free, Live, Retired and back to
 * Free. Tokens pair a slot with a generation, and the operations that take one check it through
 * valid_slot, so a stale token fails instead of reaching a later sample. A key index and two pairs
 * of totals, keyed and overall, must change in step with the slots. The caller retires a sample,
 * its readers release it, and only then does take_retired hand it back.
 */
#include "dsp/blocks/src/piano/resources.h"

#include <limits>
#include <utility>

#include "dsp/blocks/src/slip.h"

namespace vorn_dsp::piano::resources {

namespace {

bool overflows(std::uint64_t a, std::uint64_t b) noexcept { return a > std::numeric_limits<std::uint64_t>::max() - b; }

}  // namespace

Bank Bank::create() {
  Bank b;
  b.slots_ = std::make_unique<std::array<Slot, slot_count>>();
  return b;
}

Slot* Bank::valid_slot(SampleToken token) noexcept {
  if (!token.well_formed()) return nullptr;
  Slot& s = (*slots_)[token.slot - 1];
  // A freed slot keeps its last generation, so the generation alone would still match an old
  // token; the state test rejects it.
  if (s.state == SlotState::Free || s.generation != token.generation) return nullptr;
  return &s;
}

const Slot* Bank::valid_slot(SampleToken token) const noexcept {
  return const_cast<Bank*>(this)->valid_slot(token);
}

std::expected<void, RejectedSample> Bank::install(PreparedSample sample) noexcept {
  // Moves the sample only when called, so each refusal returns it whole. All checks must therefore
  // come before the first write to the index or totals.
  auto refuse = [&](Error e) { return std::unexpected(RejectedSample{std::move(sample), e}); };
  const SampleToken token = sample.token;
  if (!token.well_formed()) return refuse(Error::InvalidParameter);
  if (!sample.key.valid()) return refuse(Error::InvalidParameter);
  Slot& s = (*slots_)[token.slot - 1];
  // Generations must rise within a slot: after generation 5 is taken out, a token with 5 or less
  // is refused, so old tokens cannot name the new sample.
  if (s.state != SlotState::Free || token.generation <= s.generation) return refuse(Error::InvalidParameter);
  const std::uint64_t size = sample.size();
  const bool keyed = sample.key.root != 0;
  if (keyed) {
    const std::size_t position = key_position(sample.key);
    if (index_[position]) return refuse(Error::InvalidParameter);
    if (keyed_count_ >= max_keyed) return refuse(Error::Capacity);
    // The first test keeps the subtraction from wrapping. With 150,000,000 bytes held, a sample of
    // up to 51,326,592 still fits.
    if (keyed_bytes_ > max_keyed_bytes || size > max_keyed_bytes - keyed_bytes_) return refuse(Error::Capacity);
    if (overflows(bytes_, size)) return refuse(Error::Capacity);
    index_[position] = token;
    ++keyed_count_;
    keyed_bytes_ += size;
  } else if (overflows(bytes_, size)) {
    return refuse(Error::Capacity);
  }
  s.sample.emplace(std::move(sample));
  s.keyed = keyed;
  s.generation = token.generation;
  s.readers = 0;
  s.state = SlotState::Live;
  ++count_;
  bytes_ += size;
  return {};
}

Result<> Bank::evict(SampleToken token) noexcept {
  Slot* s = valid_slot(token);
  if (s == nullptr) return std::unexpected(Error::NotPrepared);
  // Clearing the flag makes a second evict, or a retire after evict, succeed without lowering the
  // totals twice.
  if (s->keyed) {
    s->keyed = false;
    index_[key_position(s->sample->key)].reset();
    --keyed_count_;
    keyed_bytes_ -= s->sample->size();
  }
  return {};
}

Result<> Bank::retire(SampleToken token) noexcept {
  if (auto r = evict(token); !r) return r;
  (*slots_)[token.slot - 1].state = SlotState::Retired;
  return {};
}

std::optional<PreparedSample> Bank::take_retired() noexcept {
  for (Slot& s : *slots_) {
    if (s.state != SlotState::Retired || s.readers != 0) continue;
    const std::uint64_t size = s.sample->size();
    std::optional<PreparedSample> out;
    // Swapping with an empty optional leaves the slot disengaged; moving from it would leave it
    // engaged with a moved-from sample.
    out.swap(s.sample);
    s.state = SlotState::Free;
    --count_;
    bytes_ -= size;
    return out;
  }
  return std::nullopt;
}

Result<> Bank::retain(std::optional<SampleToken> first, std::optional<SampleToken> second) noexcept {
  const std::optional<SampleToken> tokens[2] = {first, second};
  Slot* slots[2] = {nullptr, nullptr};
  for (int i = 0; i < 2; ++i) {
    if (!tokens[i]) continue;
    slots[i] = valid_slot(*tokens[i]);
    if (slots[i] == nullptr || slots[i]->state != SlotState::Live) return std::unexpected(Error::NotPrepared);
  }
  const bool same = first && second && *first == *second;
  for (int i = 0; i < 2; ++i) {
    if (slots[i] == nullptr) continue;
    // One token given twice needs room for two: at 4,294,967,294 readers, two separate checks for
    // one would pass and the second increment would wrap to 0.
    const std::uint32_t asked = same ? 2u : 1u;
    if (slots[i]->readers > std::numeric_limits<std::uint32_t>::max() - asked) {
      return std::unexpected(Error::Capacity);
    }
  }
  for (Slot* s : slots) {
    if (s != nullptr) ++s->readers;
  }
  return {};
}

void Bank::release(std::optional<SampleToken> first, std::optional<SampleToken> second) noexcept {
  for (const std::optional<SampleToken>& t : {first, second}) {
    if (!t) continue;
    // Retired slots still resolve here, so voices can return references after retirement.
    Slot* s = valid_slot(*t);
    if (s == nullptr) {
      slip("held piano resource");
      ++release_faults_;
    } else if (s->readers == 0) {
      slip("piano resource reader");
      ++release_faults_;
    } else {
      --s->readers;
    }
  }
}

const Slot* Bank::admissible(SampleToken token, std::uint8_t root, std::uint8_t layer) const noexcept {
  const Slot* s = valid_slot(token);
  if (s == nullptr || s->state != SlotState::Live) return nullptr;
  // Compares the sample's own key, not the index, so an evicted but live sample still qualifies.
  return s->sample->key == Key{root, layer} ? s : nullptr;
}

const Slot* Bank::get_token(SampleToken token) const noexcept { return valid_slot(token); }

const Slot* Bank::drum_sample(SampleToken token) const noexcept {
  const Slot* s = valid_slot(token);
  if (s == nullptr || s->state != SlotState::Live || s->sample->key.root != 0) return nullptr;
  return s;
}

std::optional<SampleToken> Bank::lookup(Key key) const noexcept {
  // Root 0 passes valid() but has no position: (0 - 21) / 3 is -7, which would become a huge
  // index.
  if (key.root == 0 || !key.valid()) return std::nullopt;
  return index_[key_position(key)];
}

}  // namespace vorn_dsp::piano::resources
