/*
 * Turns the host's visual events into the page's, with one small overload per kind and a visit
 * that picks the overload for the kind an event holds. Compile-time checks keep the two variants
 * in step. A drained event is moved from, while a recorded kind is copied first and left whole.
 */
#include "native-window/src/view/visuals.h"

#include <type_traits>
#include <utility>

#include "native-audio/src/control/visuals.h"

namespace vorn_native_window::view {

namespace host = vorn_native_audio::control::visual;

namespace {

visual::Midi own_kind(host::Midi&& k) { return {std::move(k.event)}; }
visual::Reset own_kind(host::Reset&& k) { return {k.dropped}; }
visual::VoiceOn own_kind(host::VoiceOn&& k) {
  return {.midi = k.midi, .owner = std::move(k.owner), .voice = k.voice, .velocity = k.velocity};
}
visual::VoiceRefused own_kind(host::VoiceRefused&& k) { return {.midi = k.midi, .owner = std::move(k.owner)}; }
visual::VoiceOff own_kind(host::VoiceOff&& k) {
  return {.midi = k.midi, .owner = std::move(k.owner), .voice = k.voice, .end = k.end};
}
visual::LightOn own_kind(host::LightOn&& k) {
  return {.light = k.light,
          .midi = k.midi,
          .owner = std::move(k.owner),
          .velocity = k.velocity,
          .x = k.x,
          .y = k.y,
          .positioned = k.positioned};
}
visual::LightOff own_kind(host::LightOff&& k) { return {.light = k.light, .midi = k.midi}; }
visual::Move own_kind(host::Move&& k) { return {.midi = k.midi, .x = k.x, .y = k.y}; }
visual::Hit own_kind(host::Hit&& k) { return {.pad = k.pad, .velocity = k.velocity, .voice = k.voice, .step = k.step}; }
visual::Chord own_kind(host::Chord&& k) { return {std::move(k.face)}; }

// The kinds stand in the same order, so each lands at the index it left.
template <std::size_t... I>
constexpr bool same_order(std::index_sequence<I...>) {
  using Host = vorn_native_audio::control::VisualEventKind;
  // Checks each index by what its conversion returns: index 0 holds host::Midi, whose overload
  // must give visual::Midi. Swapping two kinds in one variant alone stops the build.
  return (std::is_same_v<std::variant_alternative_t<I, VisualEventKind>,
                         decltype(own_kind(std::declval<std::variant_alternative_t<I, Host>&&>()))> &&
          ...);
}
// The order check walks only the view's kinds, so an extra one at the end of the host's variant
// would be caught here alone.
static_assert(std::variant_size_v<VisualEventKind> == std::variant_size_v<vorn_native_audio::control::VisualEventKind>);
static_assert(same_order(std::make_index_sequence<std::variant_size_v<VisualEventKind>>{}));

}  // namespace

template <class HostKind>
VisualEventKind own_kind(const HostKind& kind) {
  // The move is needed: the overloads above take rvalues, and a plain k would select this template
  // again.
  return std::visit([](auto k) -> VisualEventKind { return own_kind(std::move(k)); }, kind);
}
// The template's body is visible only here, so this instantiation is the one other files link to.
template VisualEventKind own_kind(const vorn_native_audio::control::VisualEventKind& kind);

VisualEvent own(vorn_native_audio::control::VisualEvent&& event) {
  // Only the kind is moved from; the fields read after it are untouched.
  return {.kind = std::visit([](auto&& k) -> VisualEventKind { return own_kind(std::move(k)); }, std::move(event.kind)),
          .sequence = event.sequence,
          .frame = event.frame,
          .time = event.time,
          .sample_rate = event.sample_rate};
}

}  // namespace vorn_native_window::view
