/*
 * Translates sound records both ways between the page and the session. A page action enters
 * through `action`, which visits `Convert`; each overload checks numbers and ids, resolves the
 * track and either builds the session's action or returns one sentence for the page. `description`
 * and `state` carry the session's answers back and have no refusal path. No state is kept between
 * calls, so the functions can be called in any order.
 */
#include "desktop/src/sound/sound.h"

#include <array>
#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/src/loop_format/sound.h"

namespace vorn_desktop::sound {

namespace panel = vorn_native_window::view::sound;
using Page = vorn_desktop_protocol::SoundAction;
using vorn_base::Result;
using panel::SoundTarget;

namespace {

// `T` is the caller's success type; it appears in no argument, so callers name it. The sentence is
// copied into the error.
template <typename T = void>
Result<T> refuse(std::string_view sentence) {
  return std::unexpected(std::string(sentence));
}

// No track means the whole song, while 0 is a real track: an empty value gives `song()`, 0 gives
// track 0, and 6 is refused by `target`.
Result<SoundTarget> optional_target(std::optional<std::uint8_t> track) {
  if (!track) return SoundTarget::song();
  return target(*track);
}

// Every value but Environment becomes Attitude, here and in `field_of`, so a further field in
// either enum needs its own branch in both.
vorn_desktop_protocol::SoundField page_field(panel::Field f) {
  return f == panel::Field::Environment ? vorn_desktop_protocol::SoundField::Environment
                                                   : vorn_desktop_protocol::SoundField::Attitude;
}

panel::Field field_of(vorn_desktop_protocol::SoundField f) {
  return f == vorn_desktop_protocol::SoundField::Environment ? panel::Field::Environment
                                                            : panel::Field::Attitude;
}

// The elements are `const char*`, but the search below compares them with a `std::string`, so it
// matches text, not pointers.
constexpr std::array controls{"k1", "k2", "k3", "pad_x", "pad_y"};

// The overloads take mutable references because `action` owns its page by value, which lets them
// move strings out. An alternative without an overload does not compile.
struct Convert {
  using Out = Result<panel::SoundAction>;

  Out operator()(Page::Choose& a) const {
    // Checked before the track, so a bad character on a bad track reports the character. An absent
    // character passes through as absent.
    if (a.character && !vorn_core::loop_format::valid_character_id(*a.character)) {
      return refuse<panel::SoundAction>(text::invalid_character);
    }
    VORN_TRY(to, optional_target(a.track));
    return panel::action::Choose{to, field_of(a.field), std::move(a.character)};
  }
  Out operator()(Page::Own& a) const {
    // Uses `target` directly: this action has no song form.
    VORN_TRY(to, target(a.track));
    return panel::action::Own{to, field_of(a.field)};
  }
  Out operator()(Page::Axes& a) const {
    // Only NaN and infinities are refused; a finite value of any size goes on unchanged.
    if (!std::isfinite(a.x) || !std::isfinite(a.y)) return refuse<panel::SoundAction>(text::invalid_action);
    VORN_TRY(to, optional_target(a.track));
    return panel::action::Axes{to, field_of(a.field), a.x, a.y};
  }
  Out operator()(Page::Set& a) const {
    if (!std::isfinite(a.value)) return refuse<panel::SoundAction>(text::invalid_action);
    VORN_TRY(to, optional_target(a.track));
    // The string is moved through `id` and comes back unaltered, or the action ends with the
    // parameter sentence.
    VORN_TRY(checked, id(std::move(a.id)));
    return panel::action::Set{to, std::move(checked), a.value};
  }
  Out operator()(Page::Reset& a) const {
    VORN_TRY(to, optional_target(a.track));
    // Id and field are independent and may both be absent; the session then receives a reset
    // naming only its target.
    std::optional<std::string> checked;
    if (a.id) {
      VORN_TRY(valid, id(std::move(*a.id)));
      checked = std::move(valid);
    }
    std::optional<panel::Field> field;
    if (a.field) field = field_of(*a.field);
    return panel::action::Reset{to, std::move(checked), field};
  }
  Out operator()(Page::Describe& a) const {
    VORN_TRY(to, optional_target(a.track));
    return panel::action::Describe{to};
  }
  Out operator()(Page::Controls& a) const {
    // With finite values, six to eight entries pass here but fail below as an unknown control,
    // because map keys are unique and only five names exist. Nine stop here, and an empty map is
    // accepted.
    if (a.values.size() > 8) return refuse<panel::SoundAction>(text::invalid_action);
    for (const auto& [name, value] : a.values) {
      if (!std::isfinite(value)) return refuse<panel::SoundAction>(text::invalid_action);
    }
    // A second pass, so a value that is not finite is reported ahead of an unknown name wherever
    // the two sit in the map.
    for (const auto& [name, value] : a.values) {
      if (std::ranges::find(controls, name) == controls.end()) {
        return refuse<panel::SoundAction>(text::invalid_control);
      }
    }
    VORN_TRY(to, target(a.track));
    // The map keeps the control ids in order.
    std::vector<std::pair<std::string, double>> values(a.values.begin(), a.values.end());
    return panel::action::Controls{to, std::move(values)};
  }
};

}  // namespace

Result<panel::SoundAction> action(Page page) { return std::visit(Convert{}, page.kind); }

Result<std::string> id(std::string parameter) {
  if (!vorn_core::loop_format::valid_parameter_id(parameter)) return refuse<std::string>(text::invalid_parameter);
  return parameter;
}

// Takes the view by value and moves its strings out, so a caller that still needs the view must
// pass a copy.
vorn_desktop_protocol::sound::SoundDescription description(panel::SoundView view) {
  namespace page = vorn_desktop_protocol::sound;
  page::SoundDescription out;
  // Left unset for the song, mirroring `optional_target`.
  if (!view.target.is_song()) out.track = static_cast<std::uint8_t>(view.target.index());
  out.revision = view.revision;
  out.layout = view.generation;
  out.fields.reserve(view.fields.size());
  for (auto& f : view.fields) {
    // An empty character id reaches the page as no character, not as an empty string.
    out.fields.push_back(page::SoundFieldView{
        .field = page_field(f.field),
        .character = f.character.empty() ? std::nullopt : std::optional<std::string>(std::move(f.character)),
        .name = std::move(f.name),
        .description = std::move(f.description),
        .words = std::move(f.words),
        .axes = {f.axes.first, f.axes.second},
        .home = {f.home.first, f.home.second}});
  }
  out.parameters.reserve(view.parameters.size());
  for (auto& p : view.parameters) {
    auto& s = p.state;
    // `s` refers into `p`, and each string is moved from it once; `field_value` comes from `p`
    // itself, not from its state.
    out.parameters.push_back(page::SoundParameter{
        .id = std::move(s.id),
        .field = page_field(s.field),
        .block = std::move(s.block),
        .block_type = std::move(s.type),
        .band = s.band ? std::optional<std::uint64_t>(*s.band) : std::nullopt,
        .name = std::move(s.name),
        .unit = std::move(s.unit),
        .min = s.min,
        .max = s.max,
        .default_value = s.default_value,
        .value = s.value,
        .field_value = p.field_value,
        .mapped = s.mapped,
        .overridden = s.overridden});
  }
  return out;
}

// Copies where `description` moves, because the snapshot stays the caller's.
vorn_desktop_protocol::sound::SoundState state(const panel::SoundSnapshot& snapshot) {
  namespace page = vorn_desktop_protocol::sound;
  page::SoundState out;
  out.revision = snapshot.revision;
  // Without characters the page gets an empty list, the same as for a list with no entries.
  if (snapshot.characters) {
    for (const auto& c : *snapshot.characters) {
      out.characters.push_back(page::SoundCharacter{
          .id = c.id,
          .field = page_field(c.field),
          .name = c.name,
          .description = c.description,
          .words = c.words,
          .axes = {c.x, c.y},
          .builtin = c.shipped});
    }
  }
  out.song = snapshot.song.environment;
  out.tracks = snapshot.song.tracks;
  out.layouts = snapshot.track_generations;
  out.song_layout = snapshot.environment_generation;
  out.notice = snapshot.notice;
  out.poles = page::standard_poles();
  // Bounded by both arrays; slots without an entry keep their defaults, as does a field whose axes
  // are absent.
  for (std::size_t t = 0; t < out.instrument_fields.size() && t < snapshot.instrument_fields.size(); ++t) {
    const auto& own = snapshot.instrument_fields[t];
    if (!own) continue;
    auto& f = out.instrument_fields[t];
    f.instrument = own->instrument;
    if (own->attitude) f.attitude = std::array<double, 2>{own->attitude->first, own->attitude->second};
    if (own->environment) f.environment = std::array<double, 2>{own->environment->first, own->environment->second};
  }
  return out;
}

// Accepts 0 to 5: 5 is the last track and 6 is refused. The type is unsigned, so no lower check is
// needed.
Result<SoundTarget> target(std::uint8_t track) {
  if (track > 5) return refuse<SoundTarget>(text::no_track);
  return SoundTarget::track(track);
}

}  // namespace vorn_desktop::sound
