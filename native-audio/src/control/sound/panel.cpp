// The Sound panel's actions on the live sound, the view they are answered
// with, and the sound snapshot.
#include "native-audio/src/control/sound/panel.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/src/invariant.h"
#include "base/src/overloaded.h"
#include "instrument/src/compile/instrument.h"
#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

namespace lf = vorn_core::loop_format;
using sound::Field;
using sound::FieldChain;
using sound::SoundTarget;
using vorn_instrument::set::InstrumentSet;

namespace sound {

namespace {

// Two-way choice: whatever is not Attitude reads as "Environment".
const char* field_text(Field field) noexcept { return field == Field::Attitude ? "Attitude" : "Environment"; }

// The missing text is written without quotes, so it stays distinct from a character that is itself
// called None.
std::string quoted(const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : "None"; }

using vorn_base::Overloaded;

}  // namespace

std::string text(const SoundAction& action) {
  return std::visit(
      Overloaded{
          [](const action::Choose& a) {
            return "Choose(" + a.target.text() + ", " + field_text(a.field) + ", " + quoted(a.character) + ")";
          },
          [](const action::Own& a) { return "Own(" + a.target.text() + ", " + field_text(a.field) + ")"; },
          [](const action::Axes& a) {
            return "Axes(" + a.target.text() + ", " + field_text(a.field) + ", " + std::to_string(a.x) + ", " +
                   std::to_string(a.y) + ")";
          },
          [](const action::Set& a) {
            return "Set(" + a.target.text() + ", \"" + a.id + "\", " + std::to_string(a.value) + ")";
          },
          [](const action::Reset& a) {
            return "Reset(" + a.target.text() + ", " + quoted(a.id) + ", " +
                   (a.field ? std::string(field_text(*a.field)) : std::string("None")) + ")";
          },
          [](const action::Describe& a) { return "Describe(" + a.target.text() + ")"; },
          [](const action::Controls& a) {
            std::string values;
            // The separator is empty only while `values` is, so pairs a and b come out as ("a",
            // ...), ("b", ...) with one comma between them, and no values at all give [].
            for (const auto& [name, value] : a.values)
              values += (values.empty() ? "" : ", ") + ("(\"" + name + "\", " + std::to_string(value) + ")");
            return "Controls(" + a.target.text() + ", [" + values + "])";
          },
      },
      action);
}

SoundTarget target_of(const SoundAction& action) noexcept {
  // Works for every alternative because each has a `target` member; an action added to the variant
  // without one stops this from compiling.
  return std::visit([](const auto& a) { return a.target; }, action);
}

// Copies the host's state, so later edits don't show in a snapshot already taken; the character
// list alone is shared through its pointer.
SoundSnapshot snapshot_of(const SoundHost& host) {
  SoundSnapshot out;
  out.instrument_fields = host.instrument_fields;
  out.song = host.song;
  out.notice = host.notice;
  out.characters = host.character_infos;
  out.revision = host.revision;
  for (std::size_t t = 0; t < track_count; ++t) {
    const auto& chain = host.track_chains[t];
    // A chain that came from the instrument itself counts as 0 here, the same rule by which
    // `running_chain` hides it from the panel.
    out.track_generations[t] = chain && !chain->from_instrument ? chain->serial : 0;
  }
  out.environment_generation = host.environment_chain ? host.environment_chain->serial : 0;
  return out;
}

}  // namespace sound

namespace {

// Joins two sources: the stored choices give each field's character and position, the running
// chain gives names, descriptions and parameters. A track index must already be in range, since
// the song's tracks are indexed directly; `Host::sound` checks it first.
sound::SoundView view_of(const sound::SoundHost& host, SoundTarget target, double rate) {
  sound::SoundView view;
  view.target = target;
  const FieldChain* chain = host.running_chain(target);
  std::vector<Field> fields;
  if (target.is_song()) {
    fields = {Field::Environment};
  } else {
    fields = {Field::Attitude, Field::Environment};
  }
  for (const Field field : fields) {
    const std::optional<lf::FieldSound>* slot = nullptr;
    if (target.is_song()) {
      slot = &host.song.environment;
    } else {
      const auto& track = host.song.tracks[target.index()];
      slot = field == Field::Attitude ? &track.attitude : &track.environment;
    }
    // A field nobody chose has no entry in the view, so `fields` can be empty.
    if (!*slot) continue;
    sound::FieldView out;
    out.field = field;
    out.character = (*slot)->character;
    out.axes = (*slot)->axes;
    // `axes` is where the player has put the field, `home` where its character starts. Without a
    // running chain the entry still goes out, with no name and with `home` at its default of 0.5,
    // 0.5.
    if (chain != nullptr) {
      if (const auto* info = chain->chain.field(field)) {
        out.name = info->name;
        out.description = info->description;
        out.words = info->words;
        out.home = {info->x, info->y};
      }
    }
    view.fields.push_back(std::move(out));
  }
  if (chain != nullptr) {
    for (auto& state : chain->controls.describe(chain->chain)) {
      // The instrument's own macros stay off the panel.
      if (state.id.starts_with("body.")) continue;
      // Falls back to the current value when the chain has no compiled parameter of this id.
      // Worked out before the state is moved into the view, because the lookup needs its id.
      double field_value = state.value;
      if (const auto* compiled = chain->chain.parameter(state.id))
        field_value = compiled->evaluate(chain->controls.position(), rate);
      view.parameters.push_back(sound::ParameterView{std::move(state), field_value});
    }
    view.generation = chain->serial;
  }
  view.revision = host.revision;
  return view;
}

}  // namespace

// One path for all actions: check the session and the target, let the visitor carry out the
// action, then count it and answer with a fresh view. A refusal leaves by the error return, before
// the revision moves.
Result<sound::SoundView> Host::sound(const sound::SoundAction& action) {
  if (stopped()) return std::unexpected(std::string(session_closed));
  // An edit is made on a copy of the field's controls and kept only when the
  // queue has room for every packet it leaves to send, so a full queue refuses
  // it with the live sound, the controls and the renderer's copy as they were.
  const auto take_staged = [&](FieldChain& chain, vorn_instrument::chain::ChainControls staged) -> Result<> {
    // The packets are counted by draining a second copy, so `staged` still holds its pending
    // updates when it becomes the chain's controls and `send_sound_updates` follows. With 3
    // packets to send and room for 2 the edit is refused; with room for 3 it is kept.
    std::size_t packets = 0;
    auto probe = staged;
    (void)probe.take_updates([&](const vorn_dsp::mixer::Batch&) { ++packets; });
    if (port_.commands().available() < packets)
      return std::unexpected(std::string("Control queue full; mixer settings were not changed."));
    chain.controls = std::move(staged);
    return {};
  };
  const SoundTarget target = sound::target_of(action);
  // Must come before the visitor, whose branches index the song's tracks with this number. The
  // song is tested first because it carries no track index.
  if (!target.is_song() && target.index() >= sound::track_count)
    return std::unexpected(std::string("There is no such track."));
  Result<> done = std::visit(
      [&](const auto& a) -> Result<> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, sound::action::Choose>) {
          // The song stores an environment only, and `choice_mut` hands that slot out for the song
          // whatever field is asked for, so an attitude has to be turned away here.
          if (target.is_song() && a.field == Field::Attitude)
            return std::unexpected(std::string("The song shares an environment, not an attitude."));
          return choose(target, {{a.field, a.character}});
        } else if constexpr (std::is_same_v<A, sound::action::Own>) {
          if (target.is_song()) return std::unexpected(std::string("The song has no instrument of its own."));
          return choose_own(vorn_base::TrackIndex{target.index()}, a.field);
        } else if constexpr (std::is_same_v<A, sound::action::Axes>) {
          // Clamping would let NaN through and turn an infinity into an edge of the pad, so both
          // are refused before it.
          if (!std::isfinite(a.x) || !std::isfinite(a.y))
            return std::unexpected(std::string("The field's position is not a number."));
          auto& slot = sound_host_.choice_mut(target, a.field);
          if (!slot) return std::unexpected(std::string("Choose a character for this field first."));
          // Checked before anything is stored, so a refusal changes nothing.
          FieldChain* chain = sound_host_.running_chain(target);
          if (chain == nullptr) return std::unexpected(std::string("This field has no running chain."));
          // The same clamped pair goes to the chain and into the song: a request for 1.3, -0.2 is
          // played and stored as 1.0, 0.0.
          const double x = std::clamp(a.x, 0.0, 1.0);
          const double y = std::clamp(a.y, 0.0, 1.0);
          auto staged = chain->controls;
          staged.set_axes(chain->chain, a.field, x, y);
          // The order matters: the queue check comes first, then the stored position, then the
          // document's deadline, then the sending. Writing the slot any earlier would leave the
          // song changed after a refusal.
          if (auto kept = take_staged(*chain, std::move(staged)); !kept) return kept;
          slot->axes = {x, y};
          sound_host_.schedule_document(now());
          return send_sound_updates(target);
        } else if constexpr (std::is_same_v<A, sound::action::Set>) {
          // The id's first part decides the field, so "environment.eq.gain_db" belongs to the
          // environment and an id such as "body.tone" is refused before a chain is looked up.
          const auto field = sound::field_of(a.id);
          if (!field) return std::unexpected("No parameter " + a.id + ".");
          FieldChain* chain = sound_host_.running_chain(target);
          if (chain == nullptr) return std::unexpected(std::string("This field has no running chain."));
          auto staged = chain->controls;
          auto stored = staged.set_parameter(chain->chain, a.id, a.value);
          if (!stored) return std::unexpected(std::move(stored.error()));
          if (auto kept = take_staged(*chain, std::move(staged)); !kept) return kept;
          // Stores what `set_parameter` answered rather than the number asked for, so the song
          // holds the same value as the controls.
          if (auto& slot = sound_host_.choice_mut(target, *field)) slot->parameters[a.id] = *stored;
          sound_host_.schedule_document(now());
          return send_sound_updates(target);
        } else if constexpr (std::is_same_v<A, sound::action::Reset>) {
          // A given id is reset alone and `field` is not consulted; without an id, the overridden
          // parameters of `field` go, or all overridden ones when that is empty too. With no
          // running chain the list stays empty and no stored value is erased.
          FieldChain* chain = sound_host_.running_chain(target);
          std::vector<std::string> ids;
          if (chain != nullptr) {
            if (a.id) {
              ids.push_back(*a.id);
            } else {
              for (const auto& state : chain->controls.describe(chain->chain))
                if (state.overridden && (!a.field || sound::field_of(state.id) == a.field)) ids.push_back(state.id);
            }
          }
          std::vector<std::pair<Field, std::string>> given;
          if (chain != nullptr) {
            // All resets are made on one staged copy, so an id that fails, even the last of
            // several, leaves the earlier ones in force as well.
            auto staged = chain->controls;
            for (const auto& id : ids) {
              if (auto r = staged.reset_parameter(chain->chain, id); !r) return std::unexpected(std::move(r.error()));
              if (const auto field = sound::field_of(id)) given.emplace_back(*field, id);
            }
            if (auto kept = take_staged(*chain, std::move(staged)); !kept) return kept;
          }
          // Stored values are erased only after the staged controls were kept, so song and
          // controls change together. Erasing an id that was never stored does nothing.
          for (const auto& [field, id] : given) {
            std::optional<lf::FieldSound>* slot = nullptr;
            if (target.is_song()) {
              slot = &sound_host_.song.environment;
            } else {
              auto& track = sound_host_.song.tracks[target.index()];
              slot = field == Field::Environment ? &track.environment : &track.attitude;
            }
            if (*slot) (*slot)->parameters.erase(id);
          }
          sound_host_.schedule_document(now());
          return send_sound_updates(target);
        } else if constexpr (std::is_same_v<A, sound::action::Describe>) {
          // Changes no sound; the view built below is the whole answer.
          return {};
        } else {
          if (target.is_song())
            return std::unexpected(std::string("The pad and knobs belong to a track's instrument."));
          return set_track_controls(vorn_base::TrackIndex{target.index()}, a.values);
        }
      },
      action);
  if (!done) return std::unexpected(std::move(done.error()));
  // Counted for every action that succeeds, Describe included, and before the view is built, so
  // the answer already carries the new number.
  ++sound_host_.revision;
  return view_of(sound_host_, target, static_cast<double>(sample_rate_));
}

// Turns character names into complete field sounds first and installs them in one call at the end.
// A name that isn't found ends the call before `install_choices`, so a list with one bad entry
// installs none of the others.
Result<> Host::choose(SoundTarget target, const std::vector<std::pair<Field, std::optional<std::string>>>& choices) {
  std::vector<std::pair<Field, std::optional<lf::FieldSound>>> changes;
  for (const auto& [field, character] : choices) {
    // No character means the field is to be cleared, which is passed on as an empty sound.
    if (!character) {
      changes.emplace_back(field, std::nullopt);
      continue;
    }
    VORN_TRY(found, sound_host_.characters.get(*character, field));
    const auto& current = sound_host_.choice_mut(target, field);
    // Choosing the character already in place keeps its position and turned knobs. An own sound
    // with the same id does not count as the same, since its section comes from the instrument and
    // not from the shared characters.
    if (current && current->character == *character && !current->own) {
      changes.emplace_back(field, current);
      continue;
    }
    // A newly chosen character starts at its own home position with no knob values carried over
    // from the one before.
    lf::FieldSound fresh;
    fresh.character = *character;
    fresh.axes = {found->x, found->y};
    changes.emplace_back(field, std::move(fresh));
  }
  return install_choices(target, std::move(changes));
}

// Gives the track the attitude or environment that its instrument's definition brings along,
// stored under the instrument's id and marked `own`.
Result<> Host::choose_own(vorn_base::TrackIndex track, Field field) {
  if (track.value >= sound::track_count) return std::unexpected(std::string("There is no such track."));
  VORN_TRY(definition, track_definition(track));
  const std::string* id = definition.definition ? definition.choice.custom() : nullptr;
  std::optional<sound::Axes> home;
  // `home` is filled only when there is both an id and a section for this field. The check on it
  // below therefore also covers each later use of `*id`, which points into `definition` and is
  // valid as long as that is.
  if (id != nullptr && definition.definition->chain) {
    if (const auto* info = definition.definition->chain->field(field)) home = sound::Axes{info->x, info->y};
  }
  if (!home)
    return std::unexpected(std::string("This instrument has no ") +
                           (field == Field::Attitude ? "attitude" : "environment") + " of its own.");
  const SoundTarget target = SoundTarget::track(track.value);
  const auto& current = sound_host_.choice_mut(target, field);
  // Already playing this instrument's own sound: it is installed again as it stands, so position
  // and knobs survive.
  if (current && current->own && current->character == *id) return install_choices(target, {{field, current}});
  lf::FieldSound fresh;
  fresh.character = *id;
  fresh.axes = {home->first, home->second};
  fresh.own = true;
  return install_choices(target, {{field, std::move(fresh)}});
}


}  // namespace vorn_native_audio::control
