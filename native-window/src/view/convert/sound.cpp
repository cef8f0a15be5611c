/*
 * Converts the Sound panel's records both ways: targets and actions towards the host, views and
 * snapshots back from it. Actions, views and snapshots arrive by value so their contents can be
 * moved out, and field enums pass through host_field or own_field. The character list is the
 * exception: it is copied element by element into a process-wide cache, so successive snapshots
 * with the same host list share one converted list.
 */
#include "native-window/src/view/convert/sound.h"

#include <mutex>
#include <type_traits>
#include <utility>

namespace vorn_native_window::view {

namespace host = vorn_native_audio::control::sound;

// Track indices cross unchanged, and the snapshot loop below runs to the view's count over the
// host's array.
static_assert(sound::track_count == host::track_count);
static_assert(static_cast<int>(sound::Field::Attitude) == static_cast<int>(host::Field::Attitude));
static_assert(static_cast<int>(sound::Field::Environment) == static_cast<int>(host::Field::Environment));

namespace {

// Whatever is not Environment becomes Attitude, here and in own_field, so a third field would need
// a case in both.
host::Field host_field(sound::Field f) noexcept {
  return f == sound::Field::Environment ? host::Field::Environment : host::Field::Attitude;
}

sound::Field own_field(host::Field f) noexcept {
  return f == host::Field::Environment ? sound::Field::Environment : sound::Field::Attitude;
}

sound::ParameterState own_state(vorn_instrument::chain::ParameterState s) {
  return {.band = s.band,
          .id = std::move(s.id),
          .block = std::move(s.block),
          .type = std::move(s.type),
          .name = std::move(s.name),
          .unit = std::move(s.unit),
          .index = s.index,
          .min = s.min,
          .max = s.max,
          .default_value = s.default_value,
          .glide_seconds = s.glide_seconds,
          .value = s.value,
          .field = own_field(s.field),
          .mapped = s.mapped,
          .overridden = s.overridden};
}

using HostCharacters = std::shared_ptr<const std::vector<host::CharacterInfo>>;
using Characters = std::shared_ptr<const std::vector<sound::CharacterInfo>>;

// Copies rather than moves, because the host's list is const and may have other holders.
Characters convert_characters(const std::vector<host::CharacterInfo>& list) {
  std::vector<sound::CharacterInfo> out;
  out.reserve(list.size());
  for (const auto& c : list) {
    out.push_back({.id = c.id,
                   .name = c.name,
                   .description = c.description,
                   .words = c.words,
                   .x = c.x,
                   .y = c.y,
                   .field = own_field(c.field),
                   .shipped = c.shipped});
  }
  return std::make_shared<const std::vector<sound::CharacterInfo>>(std::move(out));
}

// The last list converted. The weak share keeps the host list's control
// block alive, so an equal owner is that very list, never a new one at a
// reused address.
Characters characters_of(const HostCharacters& list) {
  // No list stays no list, and the cached pair is left for the next call.
  if (!list) return nullptr;
  static std::mutex lock;
  static std::weak_ptr<const std::vector<host::CharacterInfo>> from;
  static Characters to;
  // Held through the conversion as well, so two callers bringing the same new list convert it
  // once, and neither sees from and to out of step.
  std::scoped_lock hold(lock);
  // Two owners are equal when neither orders before the other; this compares control blocks and
  // needs no lock() on the weak pointer. List A converts on the first call and is reused while A
  // keeps coming; list B replaces it, and a later return to A converts again. The test of to
  // covers a list without a control block, which would otherwise match the still empty from.
  if (!from.owner_before(list) && !list.owner_before(from) && to) return to;
  // Only the cache's share of the old list is dropped; snapshots already handed out keep theirs
  // alive. If the conversion throws, both statics stay as they were.
  to = convert_characters(*list);
  from = list;
  return to;
}

}  // namespace

host::SoundTarget host_of(sound::SoundTarget target) noexcept {
  // The index is asked for only once the target is known to be a track.
  return target.is_song() ? host::SoundTarget::song() : host::SoundTarget::track(target.index());
}

sound::SoundTarget own(host::SoundTarget target) noexcept {
  return target.is_song() ? sound::SoundTarget::song() : sound::SoundTarget::track(target.index());
}

host::SoundAction host_of(sound::SoundAction action) {
  return std::visit(
      [](auto& a) -> host::SoundAction {
        using A = std::decay_t<decltype(a)>;
        // Every alternative carries a target, so it is converted once ahead of the branches.
        const host::SoundTarget to = host_of(a.target);
        if constexpr (std::is_same_v<A, sound::action::Choose>) {
          return host::action::Choose{to, host_field(a.field), std::move(a.character)};
        } else if constexpr (std::is_same_v<A, sound::action::Own>) {
          return host::action::Own{to, host_field(a.field)};
        } else if constexpr (std::is_same_v<A, sound::action::Axes>) {
          return host::action::Axes{to, host_field(a.field), a.x, a.y};
        } else if constexpr (std::is_same_v<A, sound::action::Set>) {
          return host::action::Set{to, std::move(a.id), a.value};
        } else if constexpr (std::is_same_v<A, sound::action::Reset>) {
          std::optional<host::Field> field;
          // An optional of one enum does not convert to an optional of the other, so it is rebuilt
          // by hand; an absent field stays absent.
          if (a.field) field = host_field(*a.field);
          return host::action::Reset{to, std::move(a.id), field};
        } else if constexpr (std::is_same_v<A, sound::action::Describe>) {
          return host::action::Describe{to};
        } else {
          // Stops the build when an action is added without a branch, as it would otherwise be
          // read as Controls.
          static_assert(std::is_same_v<A, sound::action::Controls>);
          return host::action::Controls{to, std::move(a.values)};
        }
      },
      action);
}

sound::SoundView own(host::SoundView view) {
  sound::SoundView out;
  out.target = own(view.target);
  out.fields.reserve(view.fields.size());
  for (auto& f : view.fields) {
    out.fields.push_back({.field = own_field(f.field),
                          .character = std::move(f.character),
                          .name = std::move(f.name),
                          .description = std::move(f.description),
                          .words = std::move(f.words),
                          .axes = f.axes,
                          .home = f.home});
  }
  out.parameters.reserve(view.parameters.size());
  // Only p.state is moved from; p.field_value is a separate member and still intact when read.
  for (auto& p : view.parameters) out.parameters.push_back({own_state(std::move(p.state)), p.field_value});
  out.revision = view.revision;
  out.generation = view.generation;
  return out;
}

sound::SoundSnapshot own(host::SoundSnapshot snapshot) {
  sound::SoundSnapshot out;
  for (std::size_t t = 0; t < sound::track_count; ++t) {
    // A track without instrument fields keeps the view's default entry.
    if (auto& f = snapshot.instrument_fields[t]) {
      out.instrument_fields[t] = {std::move(f->instrument), f->attitude, f->environment};
    }
  }
  out.song = std::move(snapshot.song);
  out.notice = std::move(snapshot.notice);
  // Passed without a move, since the cache only needs to look at the list's owner and contents.
  out.characters = characters_of(snapshot.characters);
  out.revision = snapshot.revision;
  out.track_generations = snapshot.track_generations;
  out.environment_generation = snapshot.environment_generation;
  return out;
}

}  // namespace vorn_native_window::view
