/*
 * Pairs copies of sent commands with the renderer's acknowledgements and turns a pair into a JSON
 * record. `Outstanding` keeps the copies first in, first out in a fixed ring; `counted` tells
 * which acknowledgements answer a copy, and `matches` tests one against the other. `record` then
 * joins what was asked, built by `intent` from the copy alone, with the frame and status from the
 * acknowledgement. It does not test the pair itself, so `matches` has to come first.
 */
#include "native-audio/src/control/acks.h"

#include <string>
#include <type_traits>

#include "base/src/overloaded.h"
#include "dsp/voices/src/instrument.h"

namespace vorn_native_audio::control::acks {

namespace ar = vorn_audio_render;
namespace json = vorn_base::json;

namespace {

using vorn_base::Overloaded;

// `number` is an index into the instrument table; one past its end gives null, so a bad number
// still yields a record.
json::Value builtin_name(std::uint64_t number) {
  if (number >= vorn_dsp::instrument::all.size()) return nullptr;
  return std::string(vorn_dsp::instrument::id(vorn_dsp::instrument::all[number]));
}

// `organ_unchanged` marks a setting the command leaves alone, and the record shows that as null
// rather than as a code.
json::Value optional_code(std::uint32_t code) {
  return code == ar::organ_unchanged ? json::Value(nullptr) : json::Value(code);
}

// The note's keys in the order every start record gives them.
void note_keys(json::Value& out, const vorn_dsp::VoiceParams& note, bool attack) {
  out["requestedTime"] = note.onset;
  out["midi"] = note.note;
  out["velocity"] = note.velocity;
  out["release"] = note.release;
  out["brightness"] = note.brightness;
  out["volume"] = note.level;
  // Last and optional: the pending-piano record leaves it out, the other starts include it.
  if (attack) out["attack"] = note.attack;
}

// The visitor has no catch-all, so a new command alternative fails to compile until it gets a
// record here.
json::Value voice_intent(const ar::voice::Command& command) {
  namespace voice = ar::voice;
  namespace render = vorn_dsp::render;
  return std::visit(
      Overloaded{
          [](const voice::StartBuiltin& s) {
            json::Value out = json::Value::object();
            // A sampled start gets a kind of its own and no attack; any other path is a plain
            // start.
            if (s.path == voice::StartBuiltin::Path::Sampled) {
              out["kind"] = "pending-piano";
              out["instrument"] = builtin_name(s.instrument);
              note_keys(out, s.note, false);
            } else {
              out["kind"] = "start";
              out["instrument"] = builtin_name(s.instrument);
              note_keys(out, s.note, true);
            }
            out["destination"] = vorn_base::narrow(s.track);
            return out;
          },
          [](const voice::StartOrgan& s) {
            json::Value out = json::Value::object();
            out["kind"] = "start";
            out["instrument"] = "organ";
            note_keys(out, s.note, true);
            out["registration"] = s.registration;
            out["percussion"] = s.first_key;
            out["destination"] = vorn_base::narrow(s.track);
            return out;
          },
          [](const voice::StartCustom& s) {
            json::Value out = json::Value::object();
            out["kind"] = "start-custom";
            out["slot"] = s.plan_slot;
            out["generation"] = s.plan_id;
            // A sampled custom start keeps its kind and is told apart by this flag, unlike a
            // built-in one, where the kind changes.
            out["pending"] = s.path == voice::StartCustom::Path::Sampled;
            note_keys(out, s.note, true);
            out["destination"] = vorn_base::narrow(s.track);
            return out;
          },
          [](const voice::Bend& b) {
            json::Value bindings = json::Value::array();
            // Empty sources are written as null instead of being left out, so an entry's position
            // still names its source: slot 3 generation 7 followed by an empty source gives [[3,
            // 7], null].
            for (const auto& source : b.sources) {
              if (source) bindings.push_back(json::Value::array({source->slot, source->generation}));
              else bindings.push_back(nullptr);
            }
            return json::Value{{"kind", "attach-piano"}, {"bindings", bindings}, {"pitchBend", b.value}};
          },
          [](const voice::Release& r) {
            // A release has a single time, which fills both requestedTime and at.
            return json::Value{{"kind", "envelope"}, {"endKind", "Release"}, {"requestedTime", r.time},
                               {"at", r.time},        {"held", r.level},     {"duration", r.seconds}};
          },
          [](const voice::Render& r) {
            // A render command wraps a second variant, so it takes a visit of its own; this one
            // has no catch-all either.
            return std::visit(
                Overloaded{
                    [](const render::TineEnvelope& e) {
                      return json::Value{
                          {"kind", "exponential-envelope"}, {"at", e.start}, {"held", e.level}, {"duration", e.seconds}};
                    },
                    [](const render::SetModePitch& e) {
                      return json::Value{{"kind", "detune"},
                                         {"mode", e.mode},
                                         {"cents", e.value},
                                         {"requestedTime", e.start},
                                         {"tau", e.seconds}};
                    },
                    [](const render::SetLevel& e) {
                      return json::Value{
                          {"kind", "volume"}, {"value", e.value}, {"requestedTime", e.start}, {"tau", e.seconds}};
                    },
                    [](const render::SetModeEnd& e) {
                      return json::Value{{"kind", "stop-mode"}, {"mode", e.mode}, {"at", e.time}};
                    },
                    [](const render::StopModeNow& e) { return json::Value{{"kind", "clean-mode"}, {"mode", e.mode}}; },
                    [](const render::EndVoiceNow&) { return json::Value{{"kind", "disconnect"}}; },
                    [](const render::ReleaseEnvelope&) { return json::Value{{"kind", "release-envelope"}}; },
                },
                r.command);
          },
      },
      command);
}

// Records how many changes the batch holds, not what they are.
json::Value changes(const vorn_dsp::mixer::Batch& batch) { return batch.count; }

// All these records share one kind, and the operation key tells them apart. Commands that address
// a chain also give its identity, so a record can be tied to the chain it was meant for.
json::Value mixer_intent(const Mixer& mixer) {
  namespace mixing = ar::mixing;
  json::Value out{{"kind", "mixer-control"}};
  std::visit(
      Overloaded{
          [&](const mixing::VolumeLanes&) { out["operation"] = "volume-lanes"; },
          [&](const mixing::VolumeReverb& v) {
            out["operation"] = "sound";
            out["volume"] = v.volume;
            out["reverb"] = v.reverb;
          },
          [&](const mixing::Warm& w) {
            out["operation"] = "warm";
            out["instrument"] = builtin_name(w.bus);
          },
          [&](const mixing::Strips& s) {
            out["operation"] = "strips";
            // Comes from the copy around the command, not from the command itself.
            out["initial"] = mixer.initial;
            json::Value values = json::Value::array();
            // One row a strip, in strip order: level, pan, then the three band gains. A reader
            // finds strip i at values[i], so neither order may change.
            for (std::size_t i = 0; i < 7; ++i) {
              const auto& p = s.strips[i];
              values.push_back(json::Value::array({p.level, p.pan, p.band1_db, p.band2_db, p.band3_db}));
            }
            out["values"] = std::move(values);
          },
          [&](const mixing::Strip& s) {
            out["operation"] = "strip";
            out["strip"] = s.strip;
            out["field"] = s.parameter;
            out["value"] = s.value;
          },
          [&](const mixing::PlanChainParams& p) {
            out["operation"] = "chain";
            out["slot"] = p.plan_slot;
            out["generation"] = p.plan_id;
            out["changes"] = changes(p.batch);
          },
          [&](const mixing::EnvironmentParams& p) {
            out["operation"] = "environment-params";
            out["layout"] = p.chain_id;
            out["changes"] = changes(p.batch);
          },
          [&](const mixing::TrackChainParams& p) {
            out["operation"] = "track-params";
            out["track"] = p.track.value;
            out["layout"] = p.chain_id;
            out["changes"] = changes(p.batch);
          },
          [&](const mixing::BeatGrid& b) {
            out["operation"] = "beat";
            // A clearing command reports null for both, whatever its origin and period fields
            // hold.
            out["origin"] = b.clear ? json::Value(nullptr) : json::Value(b.origin);
            out["period"] = b.clear ? json::Value(nullptr) : json::Value(b.period);
          },
          [&](const mixing::ActivateTrack& a) {
            out["operation"] = "input";
            out["track"] = a.track.value;
          },
          [&](const mixing::BusFader& f) {
            out["operation"] = "bus-fader";
            // Null when the fader names no plan, otherwise the plan's slot and id as a pair.
            out["plan"] = f.plan ? json::Value::array({f.plan->plan_slot, f.plan->plan_id}) : json::Value(nullptr);
            out["gain"] = f.level;
            out["pan"] = f.pan;
          },
          [&](const mixing::RackParams& r) {
            out["operation"] = "rack-params";
            out["place"] = place_text(r.place);
            out["layout"] = r.chain_id;
            out["changes"] = changes(r.batch);
          },
          [&](const mixing::RackEnabled& r) {
            out["operation"] = "rack-enabled";
            out["place"] = place_text(r.place);
            out["layout"] = r.chain_id;
            out["block"] = r.block;
            out["on"] = r.enabled;
          },
      },
      mixer.command);
  return out;
}

// Says which chain was replaced or set, not what is in it. The kind is the one mixer commands use,
// as both are answered by the same type of acknowledgement.
json::Value chain_intent(const Chain& chain) {
  json::Value out{{"kind", "mixer-control"}};
  switch (chain.kind) {
    case ar::mixing::Kind::TrackSound:
      out["operation"] = "input-chain";
      out["track"] = chain.track;
      break;
    case ar::mixing::Kind::Rack:
      out["operation"] = "rack";
      out["place"] = place_text(chain.place);
      break;
    // Every kind other than the two above is reported as the environment, so a new chain kind
    // needs its own case.
    default: out["operation"] = "environment"; break;
  }
  return out;
}

const char* operation_name(ar::SampleOperation operation) noexcept {
  switch (operation) {
    case ar::SampleOperation::Install: return "Install";
    case ar::SampleOperation::Evict: return "Evict";
    case ar::SampleOperation::Retire: return "Retire";
  }
  // Reached only by a value outside the enumerators; with no default in the switch, a compiler can
  // warn about a missing case.
  return "Install";
}

}  // namespace

// A full ring refuses the copy and stays as it was. With room for 4, the head at 3 and 2 held, the
// new copy goes to slot (3 + 2) % 4 = 1.
bool Outstanding::push(const Copy& copy) noexcept {
  if (size_ == copies_.size()) return false;
  copies_[(head_ + size_) % copies_.size()] = copy;
  ++size_;
  return true;
}

// Does nothing when empty. Otherwise only the indices move, and the old copy stays in its slot
// until a push overwrites it.
void Outstanding::pop() noexcept {
  if (size_ == 0) return;
  head_ = (head_ + 1) % copies_.size();
  --size_;
}

// Lists the same four types that `matches` can pair; the two must change together, or an
// acknowledgement would count without ever finding its copy.
bool counted(const ar::Ack& ack) noexcept {
  return std::holds_alternative<ar::ack::Voice>(ack) || std::holds_alternative<ar::ack::Mixer>(ack) ||
         std::holds_alternative<ar::ack::Sample>(ack) || std::holds_alternative<ar::ack::Organ>(ack);
}

// True when the acknowledgement could answer this copy. A copy of another type gives false, as
// does an acknowledgement that is not counted.
bool matches(const Copy& copy, const ar::Ack& ack) noexcept {
  if (const auto* v = std::get_if<ar::ack::Voice>(&ack)) {
    const auto* c = std::get_if<ar::voice::Command>(&copy);
    if (c == nullptr) return false;
    const auto address = ar::voice::address_of(*c);
    // The slot alone is not enough, since a slot can change owners: an acknowledgement for slot 5,
    // owner 42 does not answer a command sent to slot 5, owner 41.
    return ar::voice::kind_of(*c) == v->kind && address.slot == v->voice.slot && address.owner == v->voice.owner;
  }
  // One acknowledgement type answers both mixer commands and chain copies, and just the kind is
  // compared. Two strip changes in a row therefore match equally well, and their order in the
  // queue has to tell them apart.
  if (const auto* m = std::get_if<ar::ack::Mixer>(&ack)) {
    if (const auto* c = std::get_if<Mixer>(&copy)) return ar::mixing::kind_of(c->command) == m->kind;
    if (const auto* c = std::get_if<Chain>(&copy)) return c->kind == m->kind;
    return false;
  }
  if (const auto* s = std::get_if<ar::ack::Sample>(&ack)) {
    const auto* c = std::get_if<Sample>(&copy);
    // The generation separates successive uses of one resource slot, as the owner does for voices.
    return c != nullptr && c->operation == s->operation && c->token.slot == s->slot &&
           c->token.generation == s->generation;
  }
  if (const auto* o = std::get_if<ar::ack::Organ>(&ack)) {
    const auto* c = std::get_if<ar::OrganSettings>(&copy);
    // The requested time is not compared, so two settings with equal speed and chorus are
    // interchangeable here.
    return c != nullptr && c->speed == o->speed && c->chorus == o->chorus;
  }
  return false;
}

const char* status_name(ar::Applied applied) noexcept {
  switch (applied) {
    case ar::Applied::Ok: return "Ok";
    case ar::Applied::Stale: return "Stale";
    case ar::Applied::Rejected: return "Rejected";
  }
  // A value outside the enumerators is reported as a rejection, never as a success.
  return "Rejected";
}

std::string place_text(vorn_dsp::mixer::RackPlace place) {
  switch (place.kind) {
    case vorn_dsp::mixer::RackPlace::Kind::Fader: return "Fader";
    case vorn_dsp::mixer::RackPlace::Kind::Master: return "Master";
    // The track number is read for this kind alone; track 3 gives "Track(3)".
    case vorn_dsp::mixer::RackPlace::Kind::Track: return "Track(" + std::to_string(place.track) + ")";
  }
  return "Master";
}

// True only for a render command that carries ReleaseEnvelope. `voice_intent` still has a record
// for it, so such a command can be reported like the others.
bool unexpected(const ar::voice::Command& command) noexcept {
  const auto* render = std::get_if<ar::voice::Render>(&command);
  return render != nullptr && std::holds_alternative<vorn_dsp::render::ReleaseEnvelope>(render->command);
}

// std::visit needs one return type from all the branches, so each of them has to yield a
// json::Value.
json::Value intent(const Copy& copy) {
  return std::visit(
      Overloaded{
          [](const ar::voice::Command& c) { return voice_intent(c); },
          [](const Mixer& m) { return mixer_intent(m); },
          [](const Chain& c) { return chain_intent(c); },
          [](const ar::OrganSettings& o) {
            return json::Value{{"kind", "organ-control"},
                               {"speed", optional_code(o.speed)},
                               {"chorus", optional_code(o.chorus)},
                               {"requestedTime", o.time}};
          },
          [](const Sample& s) {
            return json::Value{{"kind", "piano-resource"},
                               {"operation", operation_name(s.operation)},
                               {"resourceSlot", s.token.slot},
                               {"resourceGeneration", s.token.generation}};
          },
      },
      copy);
}

// The intent is nested under its own key, so its slot and generation, such as the plan's in a
// custom start, do not collide with the voice's slot and generation beside it.
json::Value record(const Copy& copy, const ar::Ack& ack) {
  json::Value out{{"intent", intent(copy)}};
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        // Voice records take the address from the acknowledgement because the voice intents do not
        // carry it. The voice's owner number appears as the generation.
        if constexpr (std::is_same_v<A, ar::ack::Voice>) {
          out["appliedFrame"] = a.frame;
          out["slot"] = a.voice.slot;
          out["generation"] = a.voice.owner;
          out["status"] = status_name(a.applied);
        } else if constexpr (std::is_same_v<A, ar::ack::Mixer> || std::is_same_v<A, ar::ack::Sample> ||
                             std::is_same_v<A, ar::ack::Organ>) {
          // No address is added for these; where there is one, the intent already has it. An
          // acknowledgement of any further type adds nothing, and the record then holds the intent
          // alone.
          out["appliedFrame"] = a.frame;
          out["status"] = status_name(a.applied);
        }
      },
      ack);
  return out;
}

}  // namespace vorn_native_audio::control::acks
