// A small whole definition for tests that compile documents: one sine mode,
// with the id and any further top-level members the test gives.
#pragma once

#include <string>
#include <string_view>

namespace vorn_instrument::test {

inline std::string sine_definition(std::string_view id, std::string_view more = "") {
  return R"({"format": "vorn.instrument/1", "id": ")" + std::string(id) +
         R"(", "name": "Test sine", "gm_program": 0, "license": "CC0-1.0",
    "voice": {"sources": [{"type": "modal", "modes": [{"ratio": 1, "level": 1}]}],
              "chain": [{"type": "lowpass", "cutoff": 8000}], "envelope": {"level": 0.5}},
    "bus": [{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 4.7}],
    "controls": {"attack": {"seconds": "attack"}, "release": {"seconds": "release", "inverse": "heard"}})" +
         (more.empty() ? std::string() : ", " + std::string(more)) + "}";
}

}  // namespace vorn_instrument::test
