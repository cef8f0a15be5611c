/*
 * Answers the requests an instrument selection makes of the host, one effect at a time, turning
 * the host's live state into replies and the selection's choices into looper commands, mixer
 * packets and stored sounds. The selection counts in milliseconds, hertz and a fraction while the
 * host keeps seconds and fractions, so values pass through a conversion on the way in and out.
 * Loading a sound takes several effects in a row: one fills the caller's incoming slot, later ones
 * read it field by field, and separate effects apply values to the live sound. An error return
 * means that the effect was refused.
 */
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "core/src/instrument_catalog/instrument_catalog.h"
#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

namespace json = vorn_base::json;
namespace sel = vorn_core::instrument_selection;
namespace lp = vorn_core::looper;
using instrument_host::Choice;
using instrument_host::number;

namespace {

// Sound values in the selection's units: milliseconds, hertz, a fraction.
double field(const SoundSettings& sound, sel::SoundKind kind) {
  // The cases name four kinds; the return after the switch gives a value outside them a defined
  // result.
  switch (kind) {
    case sel::SoundKind::Attack: return sound.attack * 1000.0;
    case sel::SoundKind::Release: return sound.release * 1000.0;
    case sel::SoundKind::Brightness: return sound.brightness * 8500.0;
    case sel::SoundKind::Reverb: return sound.reverb;
  }
  return sound.reverb;
}

// Inverse of field, and the two must keep the same factors: an attack of 250 ms is stored as 0.25,
// and a brightness of 4250 as 0.5, which field reads back as 250 and 4250.
void set_field(SoundSettings& sound, sel::SoundKind kind, double value) {
  switch (kind) {
    case sel::SoundKind::Attack: sound.attack = value / 1000.0; return;
    case sel::SoundKind::Release: sound.release = value / 1000.0; return;
    case sel::SoundKind::Brightness: sound.brightness = value / 8500.0; return;
    case sel::SoundKind::Reverb: sound.reverb = value; return;
  }
}

Result<Choice> parse(const std::string& id) {
  if (auto choice = Choice::from_id(id)) return *choice;
  return std::unexpected("'" + id + "' is not an instrument id.");
}

sel::Reply value(double v) { return sel::reply::Value{sel::FieldValue(v)}; }

}  // namespace

// Dispatches on the position of the alternative inside the Effect variant, so the case numbers
// depend on the variant's declaration order. If an alternative moves, std::get in its old case
// throws for the wrong type. The incoming slot belongs to the caller and carries a loaded sound
// from one call to the next.
Result<sel::Reply> Host::instrument_effect(const sel::Effect& effect, std::optional<SoundSettings>& incoming) {
  const sel::Reply unit = sel::reply::Unit{};
  switch (effect.index()) {
    case 0: return sel::reply::Bool{loop_.has_value() && !stopped()};
    case 1: {
      auto asked = run_loop(lp::Command::Query{lp::Query{lp::Query::Kind::Armed, 0}});
      if (!asked) return std::unexpected(std::move(asked.error()));
      const auto* armed = std::get_if<lp::Response::Number>(&asked->kind);
      if (!armed) return std::unexpected(std::string("Looper did not return its armed track."));
      return value(armed->value);
    }
    case 2: {
      VORN_TRY(track, number(std::get<sel::AskTrackInstrument>(effect).track));
      auto asked = run_loop(lp::Command::Query{lp::Query{lp::Query::Kind::Instrument, track}});
      if (!asked) return std::unexpected(std::move(asked.error()));
      const auto* instrument = std::get_if<lp::Response::Instrument>(&asked->kind);
      if (!instrument) return std::unexpected(std::string("Looper did not return its track instrument."));
      // A track without an instrument is a normal answer, told apart from a failed query by an
      // empty text instead of an error.
      if (!instrument->id) return sel::reply::MaybeText{std::nullopt};
      // The looper's id is checked as UTF-16 before it is converted to text for the reply.
      if (!loop_host::valid_utf16(*instrument->id))
        return std::unexpected(std::string("Invalid native instrument identifier."));
      return sel::reply::MaybeText{lp::instrument_text(*instrument->id)};
    }
    case 3: {
      const auto& set = std::get<sel::SetTrackInstrument>(effect);
      VORN_TRY(choice, parse(set.id));
      (void)choice;  // only checked: the track keeps the id as the selection gave it
      VORN_TRY(track, number(set.track));
      auto ran = loop_command(lp::Command::SetInstrument{track, lp::instrument_id(set.id)});
      if (!ran) return std::unexpected(std::move(ran.error()));
      // The track took the instrument; the selection has no place for a
      // later step's failure, so it is only said.
      if (ran->notice) std::fprintf(stderr, "VORN: the track instrument was set: %s\n", ran->notice->c_str());
      return unit;
    }
    case 5:
    case 6: return sel::reply::Text{std::string(instruments_.player.id())};
    case 7: {
      if (auto released = release_player(); !released) return std::unexpected(std::move(released.error()));
      return unit;
    }
    case 10: return value(field(sound_, std::get<sel::AskSound>(effect).kind));
    case 11: {
      const auto& save = std::get<sel::SaveSound>(effect);
      VORN_TRY(attack, number(save.attack));
      VORN_TRY(release, number(save.release));
      VORN_TRY(brightness, number(save.brightness));
      VORN_TRY(reverb, number(save.reverb));
      // The effect carries no volume, so the live volume is stored with the four given values. An
      // attack of 20 ms and a brightness of 1700 are kept as 0.02 and 0.2.
      const SoundSettings stored{attack / 1000.0, release / 1000.0, brightness / 8500.0, sound_.volume, reverb};
      if (const auto* b = instruments_.player.builtin())
        instruments_.stored_sounds[static_cast<std::size_t>(*b)] = stored;
      else
        instruments_.custom_sounds.insert_or_assign(*instruments_.player.custom(), stored);
      return unit;
    }
    case 12: {
      VORN_TRY(choice, parse(std::get<sel::AskStoredSound>(effect).id));
      // Cleared before the lookup so that a sound loaded earlier cannot pass for this
      // instrument's. The reply is then false, and asking for an incoming field afterwards is an
      // error. An id that does not parse returns above and leaves the slot as it was.
      incoming.reset();
      if (const auto* b = choice.builtin()) {
        incoming = instruments_.stored_sounds[static_cast<std::size_t>(*b)];
      } else if (const auto found = instruments_.custom_sounds.find(*choice.custom());
                 found != instruments_.custom_sounds.end()) {
        incoming = found->second;
      }
      return sel::reply::Bool{incoming.has_value()};
    }
    case 13: {
      VORN_TRY(choice, parse(std::get<sel::LoadDefaultSound>(effect).id));
      // Unlike the stored sound, a default exists for both kinds of choice, so the slot is always
      // filled once the id parses.
      incoming = choice.builtin() ? default_sound_for(*choice.builtin()) : default_custom_sound(*choice.custom());
      return unit;
    }
    case 14: {
      if (!incoming) return std::unexpected(std::string("Native selection has no incoming sound."));
      return value(field(*incoming, std::get<sel::AskIncomingSound>(effect).kind));
    }
    case 15: {
      const auto& apply = std::get<sel::ApplySound>(effect);
      VORN_TRY(v, number(apply.value));
      // Worked out on a copy: if the mixer refuses the packet, the live sound keeps its old values
      // and still agrees with what was last sent. Only a changed reverb needs a packet here;
      // attack, release and brightness are just recorded.
      SoundSettings next = sound_;
      set_field(next, apply.kind, v);
      if (next.reverb != sound_.reverb) {
        if (auto sent = send_mixer(vorn_audio_render::mixing::VolumeReverb{sound_.volume, next.reverb}); !sent)
          return std::unexpected(std::move(sent.error()));
      }
      sound_ = next;
      return unit;
    }
    case 16: {
      VORN_TRY(choice, parse(std::get<sel::Choose>(effect).id));
      instruments_.choose(std::move(choice));
      return unit;
    }
    case 21: {
      VORN_TRY(choice, parse(std::get<sel::ApplyMixer>(effect).id));
      // Just a built-in has a number to warm in the mixer; a custom choice succeeds without
      // sending anything.
      if (const auto* b = choice.builtin()) {
        if (auto sent = send_mixer(vorn_audio_render::mixing::Warm{static_cast<std::uint64_t>(*b)}); !sent)
          return std::unexpected(std::move(sent.error()));
      }
      return unit;
    }
    case 22: {
      if (const auto* b = instruments_.player.builtin()) {
        const double least = instrument_record(*b).min_release / 1000.0;
        if (least > sound_.attack) sound_.attack = least;
      }
      return unit;
    }
    case 23:
      event(json::Value{{"kind", "instrument-settings-changed"},
                        {"instrument", instruments_.player.id()},
                        {"settingsPersistent", false}});
      return unit;
    case 27: return sel::reply::Range{sel::FieldValue(0.0), sel::FieldValue(127.0)};
    case 28: return value(0.0);
    case 29:
    case 30: return sel::reply::Bool{true};
    case 31: instruments_.follow_pending = true; return unit;
    case 17:
    case 18:
    case 19: return std::unexpected(std::string("Unsupported native instrument-selection effect."));
    // An alternative added to the variant without a case of its own also lands here and is
    // reported as done.
    default: return unit;  // 4, 8, 9, 20, 24, 25, 26: nothing for this host to do
  }
}

}  // namespace vorn_native_audio::control
