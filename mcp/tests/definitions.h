// Small instrument definitions the tool server's tests pass inline.
#pragma once

#include <string_view>

namespace vorn_mcp::test {

// One sine mode through a lowpass, with a bus and two controls.
inline constexpr std::string_view sine = R"({
  "format": "vorn.instrument/1",
  "id": "test-sine",
  "name": "Test sine",
  "gm_program": 4,
  "license": "CC0-1.0",
  "voice": {
    "sources": [{"type": "modal", "modes": [{"ratio": 1, "level": 1}]}],
    "chain": [{"type": "lowpass", "cutoff": 8000}],
    "envelope": {"level": 0.5}
  },
  "bus": [{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 4.7}],
  "controls": {"attack": {"seconds": "attack"}, "release": {"seconds": "release", "inverse": "heard"}}
})";

}  // namespace vorn_mcp::test
