// The vocabulary of effect chains: the 29 block kinds with their fixed
// configuration, each kind's parameter table (the block catalog the tool
// server publishes), the sound field a block belongs to and the block
// spec the chain is prepared from.
//
// Everything here is plain data built away from the audio thread; the tables
// allocate and are never read per frame (the prepared chain addresses its
// parameters by flat index).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "dsp/chain/src/dynamics_key.h"
#include "dsp/chain/src/error.h"

namespace vorn_dsp::chain {

enum class EqShape : std::uint8_t { Highpass = 0, Lowpass = 1, LowShelf = 2, HighShelf = 3, Peak = 4, Bandpass = 5 };

struct EqBand {
  std::uint8_t shape = 4;   // EqShape
  std::uint8_t slope = 12;  // 12 or 24 dB per octave
  friend bool operator==(const EqBand&, const EqBand&) = default;
};

struct DynamicBand {
  std::uint8_t mode = 0;   // 0 compress, 1 expand
  std::uint8_t shape = 0;  // 0 peak, 1 low shelf, 2 high shelf
  friend bool operator==(const DynamicBand&, const DynamicBand&) = default;
};

// An impulse response, immutable and shared; the impulse block resamples it
// into its own buffers when the chain is prepared.
struct ImpulseData {
  std::vector<float> left;
  std::optional<std::vector<float>> right;
  double rate = 48000.0;
};

// The kinds in catalog order; the position is also the block's variant index.
enum class KindId : std::uint8_t {
  Eq, DynamicEq, Compressor, Limiter, Saturation, Tape, NoiseFloor, Reverb, Impulse, Delay,
  Chorus, Width, Gain, EnvelopeFilter, Rotary, Motion, Drawbars, Motor, Soundboard, StringResonance,
  Tremolo, Transient, Scanner, Plate, Phaser, Flanger, Spring, Amp, Crush,
};
inline constexpr std::size_t kind_count = 29;

// The catalog name of a kind ("eq", "dynamic_eq", ...).
std::string_view kind_name(KindId id) noexcept;

// One row of a kind's parameter table.
struct ParamRef {
  std::optional<std::size_t> band;  // present for a per-band row
  std::string_view name;
  std::string_view unit;
  double min = 0.0;
  double max = 0.0;
  double default_value = 0.0;
  double glide_seconds = 0.0;
};

struct Kind {
  struct Eq { std::vector<EqBand> bands; };
  struct DynamicEq { dynamics::KeySource key; std::vector<DynamicBand> bands; };
  struct Compressor { dynamics::KeySource key; std::uint8_t detector = 0; };  // 0 peak, 1 rms
  struct Limiter {};
  struct Saturation { std::uint32_t oversampling = 1; std::uint32_t curve = 0; };  // curve 0 tape, 1 tube, 2 transformer
  struct Tape {};
  struct NoiseFloor {};
  struct Reverb {};
  struct Impulse { std::shared_ptr<const ImpulseData> impulse; };
  struct Delay {};
  struct Chorus { bool ensemble = false; };
  struct Width {};
  struct Gain {};
  struct EnvelopeFilter { std::uint8_t shape = 0; };  // 0 lowpass, 1 bandpass
  struct Rotary {};
  struct Motion {};
  struct Drawbars {};
  struct Motor {};
  struct Soundboard {};
  struct StringResonance { std::uint8_t lowest = 21; std::uint8_t highest = 108; std::uint8_t step = 2; };
  struct Tremolo {};
  struct Transient {};
  struct Scanner {};
  struct Plate {};
  struct Phaser { std::uint8_t stages = 4; };
  struct Flanger { bool through_zero = false; };
  struct Spring { std::uint8_t springs = 2; };
  struct Amp { std::uint32_t cabinet = 0; };  // 0 combo, 1 suitcase, 2 bass, 3 none
  struct Crush { std::uint8_t filter = 0; };  // 0 none, 1 sampler

  using Config = std::variant<Eq, DynamicEq, Compressor, Limiter, Saturation, Tape, NoiseFloor, Reverb, Impulse,
                              Delay, Chorus, Width, Gain, EnvelopeFilter, Rotary, Motion, Drawbars, Motor,
                              Soundboard, StringResonance, Tremolo, Transient, Scanner, Plate, Phaser, Flanger,
                              Spring, Amp, Crush>;
  Config config;

  template <typename C>
    requires std::is_constructible_v<Config, C&&>
  Kind(C&& c) : config(std::forward<C>(c)) {}  // NOLINT: a configuration is a kind

  KindId id() const noexcept { return static_cast<KindId>(config.index()); }
  std::string_view name() const noexcept { return kind_name(id()); }
  // The number of bands of an "eq" or "dynamic_eq", else 0.
  std::size_t bands() const noexcept;
  // The parameter table, built anew (allocates; never on the audio thread).
  std::vector<ParamRef> params() const;
  // The number of rows of params(), without building them.
  std::size_t param_count() const noexcept;
};

static_assert(std::variant_size_v<Kind::Config> == kind_count);

// The rows the block catalog publishes for a kind: its table with band 0 only
// for the banded kinds.
std::vector<ParamRef> catalog_rows(KindId id);

// Kinds whose slot rings out after switch-off and mixes at equal power.
bool sends(KindId id) noexcept;

enum class Field : std::uint8_t { Attitude = 0, Environment = 1 };
std::string_view text(Field f) noexcept;

struct BlockSpec {
  Kind kind;
  std::vector<double> values;  // one per row of kind.params(), unchecked until prepare
  Field field = Field::Attitude;

  // A block spec at the rows' defaults.
  static BlockSpec make(Kind kind, Field field);
  // The block spec with one parameter set, clamped to its row; a name the
  // kind does not have (or a band mismatch) is UnknownParam and drops it.
  static ChainResult<BlockSpec> with(BlockSpec spec, std::string_view name, std::optional<std::size_t> band,
                                     double value);
};

}  // namespace vorn_dsp::chain
