// The readers of a definition's identity, voice and bus, and of a macro's
// readout. Each returns its record or the first DefinitionError met in
// reading order, at the offending value's full path. Compile-time code on any
// thread: allocates.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "dsp/mixer/src/parts.h"
#include "dsp/voices/src/organ/organ_cabinet.h"
#include "instrument/src/compile/blocks.h"
#include "instrument/src/compile/instrument.h"
#include "instrument/src/compile/param.h"

namespace vorn_instrument::compile {

// The velocities a voice answers: velocity is clamped into min..max before
// expressions read `v`; an ignoring voice may not read `v` at all.
struct VelocityWindow {
  double min = 0.0;
  double max = 1.0;
  bool ignored = false;
};

struct VoiceSection {
  VelocityWindow velocity;
  VoicePlan plan;
};

// The organ cabinet at the head of a bus, with the path of its scanner
// chorus block (where a cabinet on another family is refused).
struct BusCabinet {
  vorn_dsp::organ_cabinet::Profile profile{};
  std::string path;
};

struct BusSection {
  vorn_dsp::mixer::BusProfile profile{};
  std::optional<BusCabinet> cabinet;
};

Result<Metadata> metadata(const Obj& root);
Result<VoiceSection> voice_plan(Compiler& compiler, Node voice, const blocks::ScopePlan& scope);
Result<BusSection> bus_profile(Node bus);
Result<MacroReadout> readout(Node node);

}  // namespace vorn_instrument::compile
