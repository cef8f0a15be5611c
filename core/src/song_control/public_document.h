// The loop record that is stored and shown to agents, made from the looper's
// read-only view of the open loop. Pure.
#pragma once

#include <expected>
#include <string>

#include "core/src/loop_format/record.h"
#include "core/src/looper/document.h"

namespace vorn_core::song_control {

// Fails with "The instrument name is not valid Unicode." when a track's
// instrument id holds an unpaired surrogate.
std::expected<loop_format::LoopData, std::string> public_document(const looper::Document& document);

}  // namespace vorn_core::song_control
