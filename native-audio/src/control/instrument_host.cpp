/*
 * Applies instrument choices by running commands through the shared selection state machine and
 * answering the effects it asks for from the custom set, the catalog or the host itself.
 * Selecting, assigning to a track, looking up a track's sound and settling a pending follow all
 * pass through `instrument_command`, which bumps the settings revision when host state ends up
 * different. Sound lookups give the live sound for the playing choice, and a stored or default
 * sound for others. Public entry points that change a selection check for a stopped host before
 * they start a command.
 */
#include "native-audio/src/control/instrument_host.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#include "base/src/invariant.h"
#include "core/src/instrument_catalog/instrument_catalog.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/src/set/set.h"
#include "native-audio/src/control/custom_set.h"
#include "native-audio/src/control/host.h"
#include "sound-core/src/sound.h"

namespace vorn_native_audio::control {

namespace json = vorn_base::json;
namespace sel = vorn_core::instrument_selection;
using instrument_host::Choice;

namespace instrument_host {

// Wrong type, NaN and infinity all give the same error, so a caller that gets a value can
// calculate with it without testing it again.
vorn_base::Result<double> number(const vorn_core::take::FieldValue& value) {
  const double* n = value.as_number();
  if (n == nullptr || !std::isfinite(*n)) return std::unexpected(std::string("Native sound setting is not a finite number."));
  return *n;
}

// Policies follow the order of the engine's instrument list. An engine instrument without a
// catalog record breaks the invariant instead of being skipped.
sel::Catalog native_catalog() {
  sel::Catalog catalog;
  for (const auto instrument : vorn_dsp::instrument::all) {
    const auto* record = vorn_core::instrument_catalog::by_id(vorn_dsp::instrument::id(instrument));
    VORN_INVARIANT(record != nullptr, "native instrument catalog");
    catalog.policies.push_back(record->selection_policy());
  }
  catalog.fallback = "glass";
  return catalog;
}

// The built-in is read before `choice` is moved from. A custom choice leaves `last_builtin` alone,
// so it still names the built-in chosen before it.
void InstrumentHost::choose(Choice choice) {
  if (const auto* b = choice.builtin()) last_builtin = *b;
  player = std::move(choice);
}

}  // namespace instrument_host

namespace {

const vorn_core::instrument_catalog::Record& record_of(vorn_dsp::instrument::Instrument instrument) {
  const auto* record = vorn_core::instrument_catalog::by_id(vorn_dsp::instrument::id(instrument));
  VORN_INVARIANT(record != nullptr, "native instrument catalog");
  return *record;
}

// What a command's end is compared with its start by.
struct Snapshot {
  Choice player;
  vorn_dsp::instrument::Instrument last_builtin;
  SoundSettings sound;
  // One slot per built-in, indexed by its enum value; an empty slot means no sound is stored for
  // it.
  std::array<std::optional<SoundSettings>, 9> stored;
};

// Numbers compare as numbers: a NaN always differs.
bool same(const SoundSettings& a, const SoundSettings& b) {
  return a.attack == b.attack && a.release == b.release && a.brightness == b.brightness && a.volume == b.volume &&
         a.reverb == b.reverb;
}
bool same(const Snapshot& a, const Snapshot& b) {
  if (!(a.player == b.player) || a.last_builtin != b.last_builtin || !same(a.sound, b.sound)) return false;
  for (std::size_t i = 0; i < a.stored.size(); ++i) {
    // Past this check both slots are filled or both are empty, so testing `a` alone is enough
    // before dereferencing both. A slot that went from empty to filled counts as a change whatever
    // sound it holds.
    if (a.stored[i].has_value() != b.stored[i].has_value()) return false;
    if (a.stored[i] && !same(*a.stored[i], *b.stored[i])) return false;
  }
  return true;
}

}  // namespace

const vorn_core::instrument_catalog::Record& Host::instrument_record(vorn_dsp::instrument::Instrument instrument) const {
  return record_of(instrument);
}

// Falls back to the id when the set has no such instrument or its name is empty. The name is
// copied out inside the read, so no reference into the set outlives the callback.
std::string Host::custom_name(std::string_view id) const {
  auto name = custom_.instruments.read([&](const vorn_instrument::set::InstrumentSet& set) -> std::optional<std::string> {
    const auto* custom = set.custom(id);
    if (custom == nullptr || custom->instrument.metadata.name.empty()) return std::nullopt;
    return custom->instrument.metadata.name;
  });
  return name ? *name : std::string(id);
}

// A choice is either built-in or custom, which is why `custom()` is dereferenced without a test
// once `builtin()` is null.
std::string Host::choice_name(const Choice& choice) const {
  if (const auto* b = choice.builtin()) return std::string(record_of(*b).name);
  return custom_name(*choice.custom());
}

bool Host::plays_choice(const Choice& choice) const { return instruments_.player == choice; }

// Starts from the current sound, so volume carries over, and an instrument with no sound values in
// its record gets the current sound unchanged. Record values are rescaled except reverb: 5, 300,
// 4250 and 0.2 become attack 0.005, release 0.3, brightness 0.5 and reverb 0.2.
SoundSettings Host::default_sound_for(vorn_dsp::instrument::Instrument instrument) const {
  SoundSettings sound = sound_;
  if (const auto& values = record_of(instrument).sound) {
    sound.attack = (*values)[0] / 1000.0;
    sound.release = (*values)[1] / 1000.0;
    sound.brightness = (*values)[2] / 8500.0;
    sound.reverb = (*values)[3];
  }
  return sound;
}

SoundSettings Host::default_custom_sound(std::string_view id) const {
  return custom_.instruments.read([&](const vorn_instrument::set::InstrumentSet& set) {
    const auto* custom = set.custom(id);
    return vorn_sound_core::sound::starting_sound(sound_, custom ? &custom->instrument : nullptr);
  });
}

// The playing choice returns the live sound, which may differ from its stored one. Others prefer
// the stored sound over the default.
SoundSettings Host::sound_for_choice(const Choice& choice) const {
  if (plays_choice(choice)) return sound_;
  SoundSettings sound;
  if (const auto* b = choice.builtin()) {
    const auto& stored = instruments_.stored_sounds[static_cast<std::size_t>(*b)];
    sound = stored ? *stored : default_sound_for(*b);
  } else {
    const auto found = instruments_.custom_sounds.find(*choice.custom());
    sound = found != instruments_.custom_sounds.end() ? found->second : default_custom_sound(*choice.custom());
  }
  // Volume is shared by all choices: a sound stored at volume 0.4 comes back at 0.8 if the host
  // now plays at 0.8.
  sound.volume = sound_.volume;
  return sound;
}

// Fails at the maximum rather than wrapping to zero, so a revision number is never used twice; the
// counter is unchanged on failure.
Result<> Host::settings_changed() {
  if (settings_revision_ == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(std::string("Native settings revision exhausted."));
  ++settings_revision_;
  return {};
}

Result<> Host::set_track_instrument(vorn_base::TrackIndex track, const Choice& choice) {
  if (stopped()) return std::unexpected(std::string(session_closed));
  auto done = instrument_command(sel::SetTrack{std::string(choice.id()), sel::FieldValue(static_cast<double>(track.value))});
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

Result<> Host::select_instrument(const Choice& choice) {
  if (stopped()) return std::unexpected(std::string(session_closed));
  auto done = instrument_command(sel::Select{std::string(choice.id())});
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

Result<> Host::select_instrument(vorn_dsp::instrument::Instrument instrument) {
  return select_instrument(Choice(instrument_host::Builtin{instrument}));
}

// Name, sample and known questions about a custom id are answered here; for other ids, including
// ones that don't parse, the catalog is tried first. Whatever stays unanswered, and every other
// kind of effect, goes to `instrument_effect`.
Result<sel::Reply> Host::selection_reply(const sel::Effect& effect, std::optional<SoundSettings>& incoming) {
  const auto catalog = [&](const std::string& id) -> std::optional<sel::Reply> {
    const auto choice = Choice::from_id(id);
    if (!choice || !choice->custom()) return instruments_.selection.catalog_reply(effect);
    if (std::holds_alternative<sel::AskName>(effect)) return sel::reply::Text{custom_name(*choice->custom())};
    if (std::holds_alternative<sel::AskUsesSamples>(effect)) return sel::reply::Bool{false};
    // The lambda is called for three kinds of effect only, so this is the answer to `AskKnown`.
    return sel::reply::Bool{true};
  };
  if (const auto* e = std::get_if<sel::AskName>(&effect)) {
    if (auto r = catalog(e->id)) return *r;
  } else if (const auto* e = std::get_if<sel::AskUsesSamples>(&effect)) {
    if (auto r = catalog(e->id)) return *r;
  } else if (const auto* e = std::get_if<sel::AskKnown>(&effect)) {
    if (auto r = catalog(e->id)) return *r;
  }
  return instrument_effect(effect, incoming);
}

Result<sel::Outcome> Host::instrument_command(sel::Command command) {
  const auto snapshot = [&] {
    return Snapshot{instruments_.player, instruments_.last_builtin, sound_, instruments_.stored_sounds};
  };
  // Taken once, outside the loop, so a command that is redirected to another id is still compared
  // with the state before its first pass.
  const Snapshot before = snapshot();
  while (true) {
    // Shared by the effects of one operation and fresh for each pass, so no sound leaks from one
    // operation into the next.
    std::optional<SoundSettings> incoming;
    sel::Operation op = instruments_.selection.start(command);
    std::optional<sel::Reply> reply;
    std::optional<sel::Outcome> outcome;
    while (!outcome) {
      sel::Step step = op.advance(std::move(reply));
      // A moved-from optional still counts as holding a value, so it is cleared before the next
      // effect fills it.
      reply.reset();
      switch (step.kind) {
        case sel::Step::Kind::Effect: {
          VORN_TRY(answer, selection_reply(*step.effect, incoming));
          reply = std::move(answer);
          break;
        }
        case sel::Step::Kind::Finished: outcome = std::move(step.outcome); break;
        case sel::Step::Kind::Failed:
          return std::unexpected(std::string("Native instrument selection: ") + sel::text_form(*step.failure));
        // Effects are answered synchronously in this loop, so an operation that waits without
        // asking for anything could never proceed; it ends as an error.
        case sel::Step::Kind::Idle:
          return std::unexpected(std::string("Native instrument selection awaited an unavailable host effect."));
      }
    }
    if (const auto* to_suite = std::get_if<sel::outcome::Switch>(&*outcome)) {
      // Before the suite is adopted, the player reopens on the successor
      // with the legacy slot's stored sound put back afterwards; otherwise,
      // or when that does not apply, it simply selects the suite id.
      const std::string id = to_suite->id;
      if (!instruments_.suite_adopted) {
        if (auto opening = suite_opening(id, instruments_.carry_sound_to_suite)) {
          // The nested command does its own comparison and warm-up, so this branch returns its
          // outcome without reaching the ones below.
          VORN_TRY(reopened, instrument_command(sel::Select{id}));
          if (auto put_back = opened_on_suite(opening); !put_back) return std::unexpected(std::move(put_back.error()));
          return reopened;
        }
      }
      command = sel::Select{id};
      continue;
    }
    if (!same(before, snapshot())) {
      if (auto r = settings_changed(); !r) return std::unexpected(std::move(r.error()));
    }
    const auto* builtin = instruments_.player.builtin();
    const auto* custom = instruments_.player.custom();
    // Judged by the player after the command, not by the command itself, so a track lookup also
    // warms the piano while a recorded instrument is selected.
    const bool recorded = builtin ? (*builtin == vorn_dsp::instrument::Instrument::Piano ||
                                     *builtin == vorn_dsp::instrument::Instrument::Felt)
                                  : custom != nullptr && custom_plays_bank(*custom);
    if (recorded)
      if (auto warmed = warm_piano(); !warmed) return std::unexpected(std::move(warmed.error()));
    return *outcome;
  }
}

// Without a track the answer is the current player. With one, a full command runs, so this can
// fail for the same reasons as a selection. An id that doesn't parse becomes the default built-in.
Result<Choice> Host::instrument_for(std::optional<vorn_base::TrackIndex> track) {
  if (!track) return instruments_.player;
  VORN_TRY(outcome, instrument_command(sel::Track{sel::FieldValue(static_cast<double>(track->value))}));
  const auto* text = std::get_if<sel::outcome::Text>(&outcome);
  if (text == nullptr) return std::unexpected(std::string("Shared instrument selection returned no track sound."));
  if (auto choice = Choice::from_id(text->value)) return *choice;
  return Choice(instrument_host::Builtin{});
}

Result<> Host::flush_instrument_follow() {
  if (!instruments_.follow_pending || stopped()) return {};
  // Cleared before the command runs, so a failed settle is reported once and not repeated by the
  // next flush. A stopped host returns earlier and keeps the flag, which the report then still
  // shows as queued.
  instruments_.follow_pending = false;
  // The follow asked for earlier is settled now: the player takes the armed
  // track's own instrument.
  auto done = instrument_command(sel::Settle{});
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

json::Value Host::instrument_report() const {
  return json::Value{{"selected", instruments_.player.id()},
                     {"selectionDisposed", stopped()},
                     {"followQueued", instruments_.follow_pending},
                     {"settingsPersistent", false},
                     {"tracks", nullptr}};
}

}  // namespace vorn_native_audio::control
