/*
 * Packs each outgoing packet into its slot-sized form and puts it back together on the receiving
 * side. An overload of `lean` decides per packet kind what stays in the slot and what goes to the
 * table, through `spill` or `reuse`; on the other end `payload` follows the stored index back. The
 * table has no synchronisation of its own: an entry is written before the ring's tail is stored
 * with release, and that store makes it visible to the reader.
 */
#include "audio-render/src/rings/command_ring.h"

#include <array>
#include <bit>
#include <type_traits>
#include <utility>

#include "base/src/invariant.h"

namespace vorn_audio_render::ring {

namespace {

using vorn_instrument::compile::ControlValues;
using vorn_instrument::compile::percussion::HitAdjustments;

// Equal bits, so that sharing an entry never turns one value into another
// that compares equal (-0 and 0).
template <std::size_t N>
bool same_bits(const std::array<double, N>& a, const std::array<double, N>& b) noexcept {
  // Comparing bits also lets a NaN match the same NaN, which `==` never would.
  for (std::size_t i = 0; i < N; ++i)
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  return true;
}

std::array<double, 9> hit_values(const HitAdjustments& h) noexcept {
  return {h.tune, h.decay, h.tone, h.drive, h.punch, h.snap, h.spread, h.gain_db, h.pan};
}

bool same(const ControlValues& a, const ControlValues& b) noexcept {
  return same_bits(a.values, b.values) && same_bits(a.macros, b.macros);
}

// `hit_values` covers only the doubles, so `sample` and `choke` are compared here; a field missing
// from both would let a start reuse an entry that holds a different value for it.
bool same(const HitAdjustments& a, const HitAdjustments& b) noexcept {
  return same_bits(hit_values(a), hit_values(b)) && a.sample == b.sample && a.choke == b.choke;
}

}  // namespace

CommandSender::CommandSender(Producer<queued::Packet> ring, std::shared_ptr<PayloadStorage> table)
    : ring_(std::move(ring)),
      table_(std::move(table)),
      last_use_(std::make_unique<std::uint64_t[]>(table_->capacity())) {
  VORN_INVARIANT(table_->capacity() == ring_.capacity(), "one payload entry per ring slot");
}

bool CommandSender::push(Packet& packet) noexcept {
  // Nothing may be spilled before this check: it refreshes the cached consumer position when the
  // ring looks full, and `spill` compares against that cached value.
  if (!ring_.has_room()) return false;
  std::visit([this](auto& p) { queue(p); }, packet);
  return true;
}

template <class T, class... Args>
queued::Entry CommandSender::spill(Args&&... args) noexcept {
  const std::uint32_t index = next_;
  // With capacity 4, packets 0 to 3 naming entries 0 to 3 leave entry 0 with last use 1; the next
  // push finds room only once the consumer's position is at least 1, so 1 <= 1 holds.
  VORN_INVARIANT(last_use_[index] <= ring_.taken(), "a payload entry is reused only after its packets were taken");
  table_->write<T>(index, std::forward<Args>(args)...);
  last_use_[index] = ring_.position() + 1;
  newest_ = index;
  next_ = static_cast<std::uint32_t>((index + 1) % table_->capacity());
  return {index};
}

std::optional<queued::Entry> CommandSender::reuse(const auto& same_as) noexcept {
  // The newest entry can be read even after its packets were taken, since dropping a packet leaves
  // the table untouched and the audio thread only reads it.
  if (!newest_ || !same_as(table_->at(*newest_))) return std::nullopt;
  last_use_[*newest_] = ring_.position() + 1;
  return queued::Entry{*newest_};
}

queued::Voice CommandSender::lean(packet::Voice& p) noexcept {
  return {std::visit(
      [this](const auto& c) -> queued::VoiceCommand {
        using C = std::decay_t<decltype(c)>;
        // Voice, track, note and path stay in the slot, so starts that differ only in these can
        // share one entry.
        if constexpr (std::is_same_v<C, voice::StartCustom>) {
          const auto held = reuse([&c](const queued::Payload& entry) {
            const auto* v = std::get_if<queued::StartValues>(&entry);
            return v != nullptr && v->plan_slot == c.plan_slot && v->plan_id == c.plan_id &&
                   same(v->controls, c.controls) && same(v->hit, c.hit);
          });
          const queued::Entry values =
              held ? *held : spill<queued::StartValues>(c.plan_slot, c.plan_id, c.controls, c.hit);
          return queued::CustomStart{c.voice, c.track, c.note, c.path, values};
        } else {
          return c;
        }
      },
      p.command)};
}

queued::TimedVoice CommandSender::lean(packet::TimedVoice& p) noexcept { return {spill<packet::TimedVoice>(p)}; }

queued::Mixer CommandSender::lean(packet::Mixer& p) noexcept {
  return {std::visit(
      [this](const auto& c) -> queued::MixerCommand {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<queued::Lean<C>, C>) {
          return c;
        } else {
          // Goes straight to `spill`, so two equal mixer commands in a row take two entries.
          return queued::Spilled<C>{spill<C>(c)};
        }
      },
      p.command)};
}

// A custom start's entry never matches here, even with equal controls, because it holds another
// alternative of the payload.
queued::Entry CommandSender::share(const ControlValues& controls) noexcept {
  const auto held = reuse([&controls](const queued::Payload& entry) {
    const auto* v = std::get_if<ControlValues>(&entry);
    return v != nullptr && same(*v, controls);
  });
  return held ? *held : spill<ControlValues>(controls);
}

queued::Live CommandSender::lean(packet::Live& p) noexcept { return {p.plan_slot, p.track, share(p.controls)}; }

queued::Legato CommandSender::lean(packet::Legato& p) noexcept {
  return {p.slot, p.owner, p.key, share(p.controls)};
}

template <class T>
const T& CommandReceiver::payload(queued::Entry entry) noexcept {
  // `at` does no bounds check of its own, so the index is tested before it is used.
  VORN_INVARIANT(entry.index < table_->capacity(), "a payload entry of the table");
  const T* found = std::get_if<T>(&table_->at(entry.index));
  VORN_INVARIANT(found != nullptr, "a packet names a payload of its own kind");
  return *found;
}

voice::Command CommandReceiver::command(const queued::VoiceCommand& command) noexcept {
  return std::visit(
      [this](const auto& c) -> voice::Command {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, queued::CustomStart>) {
          const auto& v = payload<queued::StartValues>(c.values);
          // The argument order differs from `CustomStart`: `path` comes before the plan fields and
          // `note` after them.
          return voice::Command(std::in_place_type<voice::StartCustom>, c.voice, c.track, c.path, v.plan_slot,
                                v.plan_id, c.note, v.controls, v.hit);
        } else {
          return c;
        }
      },
      command);
}

mixing::Command CommandReceiver::command(const queued::MixerCommand& command) noexcept {
  return std::visit(
      [this](const auto& c) -> mixing::Command {
        using C = std::decay_t<decltype(c)>;
        if constexpr (queued::is_spilled<C>) {
          return payload<typename C::Kind>(c.entry);
        } else {
          return c;
        }
      },
      command);
}

// Hands out a reference into the table, so the caller must finish with it before `drop_front` lets
// the sender overwrite the entry.
const packet::TimedVoice& CommandReceiver::timed(const queued::TimedVoice& p) noexcept {
  return payload<packet::TimedVoice>(p.packet);
}

packet::Live CommandReceiver::live(const queued::Live& p) noexcept {
  return {p.plan_slot, p.track, payload<ControlValues>(p.controls)};
}

packet::Legato CommandReceiver::legato(const queued::Legato& p) noexcept {
  return {p.slot, p.owner, p.key, payload<ControlValues>(p.controls)};
}

CommandEnds make_command_ring(std::size_t capacity) {
  auto ends = make<queued::Packet>(capacity);
  auto table = std::make_shared<PayloadStorage>(capacity);
  return {CommandSender(std::move(ends.producer), table), CommandReceiver(std::move(ends.consumer), table)};
}

}  // namespace vorn_audio_render::ring
