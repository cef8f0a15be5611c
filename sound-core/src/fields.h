// A track's sound fields as the renderer plays them: the known characters
// (the 25 shipped ones, then the user's library, compiled and checked once,
// a shipped id always winning), the combined chain of a track's attitude and
// environment choices, its instrument's macros and body, and the field chain
// the host keeps per track: the compiled chain with its live controls.
//
// Control thread only; everything here compiles and allocates. Chains are
// not cached: each track chain and environment chain compiles its sections
// anew from the stored documents. Error texts are the user's sentences.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json.h"
#include "base/src/process_spec.h"
#include "base/src/result.h"
#include "core/src/loop_format/record.h"
#include "instrument/src/chain/builder.h"
#include "instrument/src/chain/controls.h"
#include "instrument/src/compile/control_values.h"
#include "instrument/src/compile/instrument_fwd.h"

namespace vorn_sound_core::fields {

using vorn_dsp::chain::Field;
using vorn_instrument::chain::ChainControls;
using vorn_instrument::chain::CompiledChain;
using vorn_instrument::chain::Macros;
using vorn_instrument::compile::CompiledInstrument;

// One known character as the page lists it.
struct CharacterInfo {
  std::string id;
  std::string name;  // empty when its section has none
  std::string description;
  std::vector<std::string> words;
  double x = 0.5;
  double y = 0.5;
  Field field = Field::Attitude;
  bool shipped = false;
};

struct Character : CharacterInfo {
  vorn_base::json::Value document;  // the vorn.character/1 document it compiled from
};

class Characters {
 public:
  // The shipped characters in their listed order, then `library` in order; a
  // library character whose id is taken is skipped. One that fails to
  // compile fails the whole set with "Character: {path}: {message}".
  static vorn_base::Result<Characters> create(std::span<const vorn_base::json::Value> library);

  vorn_base::Result<const Character*> get(std::string_view id, Field field) const;
  // The song's shared environment; none without an id.
  vorn_base::Result<std::optional<CompiledChain>> environment_chain(std::optional<std::string_view> id) const;
  std::shared_ptr<const std::vector<CharacterInfo>> infos() const { return infos_; }
  const std::vector<Character>& list() const noexcept { return list_; }

 private:
  std::vector<Character> list_;
  std::shared_ptr<const std::vector<CharacterInfo>> infos_;
};

// The section form of a character document, for writing into a definition.
vorn_base::Result<vorn_base::json::Value> section(const vorn_base::json::Value& document);

// The track's instrument: its id, compiled form and definition text.
struct TrackInstrument {
  std::string_view id;
  const CompiledInstrument* compiled = nullptr;
  std::string_view definition;
};

struct TrackChainParts {
  CompiledChain chain;
  std::optional<std::string> instrument;  // whose macros and body the chain holds
  bool own = false;                       // a field came from the instrument's own definition
};

// The compiled chain of a track's choices; none when no field is left. A
// field marked `own` is the instrument's own section, taken only when the
// choice names that instrument. With `use_body` the instrument's body comes
// first even when no field is its own.
vorn_base::Result<std::optional<TrackChainParts>> track_chain(const vorn_core::loop_format::TrackSound& sound,
                                                              std::optional<TrackInstrument> instrument,
                                                              const Characters& characters, bool use_body);

// The instrument and the eight macro values last set into the controls.
struct BodyMacros {
  std::string instrument;
  Macros values{};
  friend bool operator==(const BodyMacros&, const BodyMacros&) = default;
};

// A track's playable chain: axes, parameter overrides and macros move
// through `controls`; a new character, instrument or body makes a new one,
// told apart by its serial.
struct FieldChain {
  CompiledChain chain;
  ChainControls controls;
  std::optional<BodyMacros> macros;
  std::uint64_t serial = 0;
  bool from_instrument = false;  // the instrument's own chain
  bool own = false;

  // Overrides the chain lacks or refuses are skipped.
  static FieldChain create(CompiledChain chain, std::optional<std::pair<Field, const vorn_core::loop_format::FieldSound*>> field,
                           std::uint64_t serial, const vorn_base::ProcessSpec& process);
  static FieldChain for_track(TrackChainParts parts, const vorn_core::loop_format::TrackSound& sound,
                              std::optional<Macros> macros, std::uint64_t serial,
                              const vorn_base::ProcessSpec& process);
  // None when the instrument has no chain of its own.
  static std::optional<FieldChain> copy_of(std::string_view instrument, const CompiledInstrument& compiled,
                                           const Macros& macros, std::uint64_t serial,
                                           const vorn_base::ProcessSpec& process);
  // True when a value changed (a NaN always does) and the controls moved.
  bool set_body_macros(const Macros& values);

 private:
  FieldChain(CompiledChain c, const vorn_base::ProcessSpec& process) : chain(std::move(c)), controls(chain, process) {}
  void apply(Field field, const vorn_core::loop_format::FieldSound& sound);
};

}  // namespace vorn_sound_core::fields
