// The element readers of list-valued chain block settings: one equaliser
// band, one dynamic-equaliser band, one inline impulse-response sample.
#pragma once

#include "dsp/chain/src/kinds.h"
#include "instrument/src/json.h"

namespace vorn_instrument::json {

Result<vorn_dsp::chain::EqBand> eq_band(Node element);
Result<vorn_dsp::chain::DynamicBand> dynamic_band(Node element);
// A number in -16..=16, stored in single precision.
Result<float> impulse_sample(Node element);

}  // namespace vorn_instrument::json
