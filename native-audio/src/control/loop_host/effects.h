// Helpers of the looper's effects that tests and the other loop modules share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/src/json.h"
#include "core/src/looper/records.h"

namespace vorn_native_audio::control::loop_host {

// Voices busy from which notes of muted tracks are not started at all.
inline constexpr std::uint32_t busy_voices = 72;

// Where an audio take recorded from `beat` sits in the loop: wrapped into the
// cycle when one is set, else into the loop, while the loop repeats.
double record_position(const std::optional<vorn_core::looper::Publication>& publication, double beat);

// The text a looper operation that gave up with `error` ends with, given the
// failure texts its host's effects gave so far, in order.
std::string host_failure(const vorn_core::looper::HostError& error, std::span<const std::string> failures);

// A time, or null when there is none.
vorn_base::json::Value time_value(std::optional<double> at);

}  // namespace vorn_native_audio::control::loop_host
