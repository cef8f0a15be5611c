// The drum machine's edit commands, as the page sends them under `edit` in
// the message "drum". Read strictly: a missing required key, an unknown kind
// or a wrong type refuses the whole command with one sentence. The ranges that
// matter to the machine are checked later, when `DrumMachine::apply` runs it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/src/json.h"
#include "core/src/drum_machine/model.h"
#include "core/src/strict/strict.h"

namespace vorn_core::drum_machine {

// The same six properties, in the same order, as the optional fields of `Locks`; mute, solo and
// choke have no lock.
enum class LockParam : std::uint8_t { Tune, Decay, Tone, Drive, Level, Pan };

// Every field of a change record is optional: absent keeps the property.
struct StepChange {
  // The numbers stay `double` even where `Step` stores small integers, so the record can carry 300
  // or 2.5 as sent. Check the range before converting: a `double` that does not fit the integer
  // type is undefined behaviour.
  std::optional<double> velocity;
  std::optional<double> probability;
  std::optional<double> ratchet;
  std::optional<double> nudge;
  // A present condition of kind `Always` is a real change; only an absent one keeps what the step
  // has.
  std::optional<Condition> condition;
  std::optional<bool> flam;
  // Equality is field by field, so an absent value differs from any present one, and a record
  // holding NaN is not equal even to itself.
  friend bool operator==(const StepChange&, const StepChange&) = default;
};

// Covers every field of `Voice` except `sample`, which has its own command, `SetSample`.
struct VoiceChange {
  std::optional<double> level;
  std::optional<double> pan;
  std::optional<double> tune;
  std::optional<double> decay;
  std::optional<double> tone;
  std::optional<double> drive;
  std::optional<bool> mute;
  std::optional<bool> solo;
  // 0 is a value here, meaning no choke group, and so differs from absent, which keeps the group.
  std::optional<std::uint8_t> choke;
  // Bounds every present finite value into its range; choke 9 or more is ignored.
  void apply(Voice& voice) const noexcept;
  friend bool operator==(const VoiceChange&, const VoiceChange&) = default;
};

// Absent means keep here, but in `Lane` an absent field means the lane has no value of its own.
// Copying the optionals straight across would therefore wipe a lane's length of 12 when only swing
// was sent.
struct LaneChange {
  std::optional<std::uint8_t> length;
  std::optional<double> rate;
  std::optional<double> swing;
  // False at the first refused property; those before it stay set.
  bool apply(Lane& lane) const noexcept;
  friend bool operator==(const LaneChange&, const LaneChange&) = default;
};

// Level is in dB as in `DrumStrip`, where 0 is the default; a voice's level of the same name
// defaults to 0.8.
struct StripChange {
  std::optional<double> level;
  std::optional<double> pan;
  std::optional<bool> mute;
  std::optional<bool> solo;
  friend bool operator==(const StripChange&, const StripChange&) = default;
};

// The type of `length` admits 0 and 65 to 255, which a pattern may not have, so holding a value
// here does not make it valid.
struct PatternChange {
  std::optional<std::uint8_t> length;
  std::optional<double> swing;
  friend bool operator==(const PatternChange&, const PatternChange&) = default;
};

// One command as a self-contained value: texts, step lists and whole patterns are held by value,
// so an edit can outlive the JSON it was read from.
struct DrumEdit {
  // Built by the host for the agent endpoint; it has no JSON form.
  struct PlaceReference {
    Pattern pattern;
    std::optional<std::uint16_t> start_bar;
    std::uint16_t bars = 0;
    std::uint16_t song_bars = 0;
    friend bool operator==(const PlaceReference&, const PlaceReference&) = default;
  };
  // `pattern` is a slot number, not an index into the machine's pattern list, which is sparse:
  // with slots 3 and 9 stored, slot 9 sits at index 1.
  struct Toggle {
    std::uint16_t pattern = 0;
    std::uint8_t voice = 0;
    std::uint8_t step = 0;
    friend bool operator==(const Toggle&, const Toggle&) = default;
  };
  // Unlike `Toggle`, this carries the wanted state in `on`.
  struct Paint {
    std::uint16_t pattern = 0;
    std::uint8_t voice = 0;
    std::vector<std::uint8_t> steps;
    bool on = false;
    std::optional<double> velocity;
    friend bool operator==(const Paint&, const Paint&) = default;
  };
  struct SetSteps {
    std::uint16_t pattern = 0;
    std::uint8_t voice = 0;
    // These are `at` values, not positions in `Lane::steps`: in a lane with steps at 0, 4 and 8,
    // step 8 is the third entry.
    std::vector<std::uint8_t> steps;
    StepChange change;
    friend bool operator==(const SetSteps&, const SetSteps&) = default;
  };
  struct SetLock {
    std::uint16_t pattern = 0;
    std::uint8_t voice = 0;
    std::vector<std::uint8_t> steps;
    LockParam param = LockParam::Tune;
    // Optional because 0 is a legal lock value (tune runs from -24 to 24) and so cannot stand for
    // no lock.
    std::optional<double> value;
    friend bool operator==(const SetLock&, const SetLock&) = default;
  };
  struct SetVoice {
    std::uint8_t voice = 0;
    VoiceChange change;
    friend bool operator==(const SetVoice&, const SetVoice&) = default;
  };
  struct SetLane {
    std::uint16_t pattern = 0;
    std::uint8_t voice = 0;
    LaneChange change;
    friend bool operator==(const SetLane&, const SetLane&) = default;
  };
  struct SetLaneSteps {
    std::uint16_t pattern = 0;
    std::uint8_t voice = 0;
    // Whole steps, locks included. A plain vector promises neither order nor unique `at`, both of
    // which a lane needs; `Lane::put` restores them.
    std::vector<Step> steps;
    std::optional<std::uint8_t> length;
    std::optional<double> rate;
    std::optional<double> swing;
    friend bool operator==(const SetLaneSteps&, const SetLaneSteps&) = default;
  };
  struct SetPattern {
    std::uint16_t pattern = 0;
    PatternChange change;
    friend bool operator==(const SetPattern&, const SetPattern&) = default;
  };
  struct SetName {
    std::uint16_t pattern = 0;
    std::optional<std::string> name;
    friend bool operator==(const SetName&, const SetName&) = default;
  };
  struct SetAccent {
    std::uint16_t pattern = 0;
    std::uint8_t step = 0;
    bool on = false;
    friend bool operator==(const SetAccent&, const SetAccent&) = default;
  };
  // Two slot numbers travel here, `to` and the pattern's own. `DrumMachine::store` files a pattern
  // under its own slot, so that one must be set to the target before storing.
  struct Paste {
    std::uint16_t to = 0;
    Pattern pattern;
    friend bool operator==(const Paste&, const Paste&) = default;
  };
  struct Duplicate {
    std::uint16_t from = 0;
    std::optional<std::uint16_t> to;
    friend bool operator==(const Duplicate&, const Duplicate&) = default;
  };
  struct Double {
    std::uint16_t pattern = 0;
    friend bool operator==(const Double&, const Double&) = default;
  };
  struct ClearVoice {
    std::uint16_t pattern = 0;
    std::uint8_t voice = 0;
    friend bool operator==(const ClearVoice&, const ClearVoice&) = default;
  };
  struct ClearLocks {
    std::uint16_t pattern = 0;
    std::optional<std::uint8_t> voice;
    // A present but empty list is a different value from an absent one.
    std::optional<std::vector<std::uint8_t>> steps;
    friend bool operator==(const ClearLocks&, const ClearLocks&) = default;
  };
  struct ClearPattern {
    std::uint16_t pattern = 0;
    friend bool operator==(const ClearPattern&, const ClearPattern&) = default;
  };
  struct SetMode {
    Mode mode = Mode::Pattern;
    friend bool operator==(const SetMode&, const SetMode&) = default;
  };
  struct Select {
    std::uint16_t pattern = 0;
    friend bool operator==(const Select&, const Select&) = default;
  };
  struct SetKit {
    std::string kit;
    friend bool operator==(const SetKit&, const SetKit&) = default;
  };
  struct SetSample {
    std::uint8_t voice = 0;
    // Carries the sample itself, while a voice holds an index into the machine's samples;
    // `place_sample` turns one into the other, and an absent sample clears the index.
    std::optional<PadSample> sample;
    friend bool operator==(const SetSample&, const SetSample&) = default;
  };
  // Each voice brings its own sample by value, so the sound does not depend on the sample list of
  // the machine it came from.
  struct LoadKit {
    KitSound sound;
    std::optional<std::string> id;
    friend bool operator==(const LoadKit&, const LoadKit&) = default;
  };
  struct KeepKit {
    std::string id;
    friend bool operator==(const KeepKit&, const KeepKit&) = default;
  };
  struct SetAccentAmount {
    double amount = 0.0;
    friend bool operator==(const SetAccentAmount&, const SetAccentAmount&) = default;
  };
  struct SetFillEvery {
    // Slot for `fill_every`, whose range is 2 to 64; the type also admits values outside it.
    std::optional<std::uint8_t> bars;
    friend bool operator==(const SetFillEvery&, const SetFillEvery&) = default;
  };
  struct SetSeed {
    std::uint32_t seed = 0;
    friend bool operator==(const SetSeed&, const SetSeed&) = default;
  };
  struct SetStrip {
    StripChange change;
    friend bool operator==(const SetStrip&, const SetStrip&) = default;
  };
  struct SetChain {
    std::uint16_t bar = 0;
    std::uint16_t bars = 0;
    // Mirrors a chain entry, where absent is a bar without a pattern; slot 0 is a real pattern.
    // `bar + bars` is computed as `int`, so it can exceed 65535 and must not be stored back in 16
    // bits unchecked.
    std::optional<std::uint16_t> pattern;
    friend bool operator==(const SetChain&, const SetChain&) = default;
  };
  struct InsertBars {
    std::uint16_t bar = 0;
    std::uint16_t bars = 0;
    friend bool operator==(const InsertBars&, const InsertBars&) = default;
  };
  struct DeleteBars {
    std::uint16_t bar = 0;
    std::uint16_t bars = 0;
    friend bool operator==(const DeleteBars&, const DeleteBars&) = default;
  };
  struct MakeUnique {
    std::uint16_t bar = 0;
    friend bool operator==(const MakeUnique&, const MakeUnique&) = default;
  };
  // Holds no beat, yet `DrumMachine::record_hit` needs one and a `Playback`, so whoever runs this
  // command must supply both.
  struct RecordHit {
    std::uint8_t pad = 0;
    double velocity = 0.0;
    Quantize quantize = Quantize::Sixteenth;
    double strength = 1.0;
    bool erase = false;
    friend bool operator==(const RecordHit&, const RecordHit&) = default;
  };

  // PlaceReference first, then the 31 commands in the order of their positions.
  using Command =
      std::variant<PlaceReference, Toggle, Paint, SetSteps, SetLock, SetVoice, SetLane, SetLaneSteps, SetPattern,
                   SetName, SetAccent, Paste, Duplicate, Double, ClearVoice, ClearLocks, ClearPattern, SetMode, Select,
                   SetKit, SetSample, LoadKit, KeepKit, SetAccentAmount, SetFillEvery, SetSeed, SetStrip, SetChain,
                   InsertBars, DeleteBars, MakeUnique, RecordHit>;
  // The variant index is the JSON position plus one: `Toggle` is position 0 and index 1,
  // `RecordHit` position 30 and index 31. Inserting a type in the middle renumbers all that follow
  // for every sender. A default-built command holds `PlaceReference`.
  Command command;

  // The value of `edit`: an object tagged by "kind" (a text or a position
  // 0 … 30), or an array [kind, fields…] in declaration order.
  static strict::Read<DrumEdit> read(const vorn_base::json::Value& value);
  friend bool operator==(const DrumEdit&, const DrumEdit&) = default;
};

// The strict readers of the records edit commands carry.
strict::Read<LockParam> read_lock_param(const vorn_base::json::Value& value);
strict::Read<PadSample> read_strict_pad_sample(const vorn_base::json::Value& value);
strict::Read<KitVoice> read_strict_kit_voice(const vorn_base::json::Value& value);
// The strict counterpart of `KitSound::read`, which is tolerant and always yields twelve voices;
// do not swap one for the other.
strict::Read<KitSound> read_strict_kit_sound(const vorn_base::json::Value& value);

}  // namespace vorn_core::drum_machine
