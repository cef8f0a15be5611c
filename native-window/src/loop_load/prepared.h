// An arrangement load in the host's own records, for native-window's files
// that meet the host: a document read against the host's set of instruments,
// the piano samples as the host prepares them, and the host's answer read
// back into the load's.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"
#include "dsp/blocks/src/piano/key.h"
#include "native-audio/src/control/custom_host.h"
#include "native-audio/src/control/loop_host/host.h"
#include "native-window/src/loop_load/request.h"

namespace vorn_native_window::loop_load {

// `Prepared::read` against the host's own set.
vorn_base::Result<Prepared> read_prepared(const vorn_base::json::Value& value, const view::Choice& choice,
                                          std::uint32_t sample_rate,
                                          const vorn_native_audio::control::custom_host::Instruments& instruments,
                                          double tempo, bool suite_adopted = false);

std::vector<vorn_dsp::piano::Key> host_keys(std::span<const PianoKey> keys);
std::vector<PianoKey> own_keys(std::span<const vorn_dsp::piano::Key> keys);

LoopLoadReceipt own(vorn_native_audio::control::loop_host::LoopLoadReceipt receipt);

}  // namespace vorn_native_window::loop_load
