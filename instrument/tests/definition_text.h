// Small whole definitions for tests that compile documents.
#pragma once

#include <string>
#include <string_view>

namespace vorn_instrument::test {

// One sine mode, with the id and any further top-level members the test gives.
inline std::string sine_definition(std::string_view id, std::string_view more = "") {
  return R"({"format": "vorn.instrument/1", "id": ")" + std::string(id) +
         R"(", "name": "Test sine", "gm_program": 0, "license": "CC0-1.0",
    "voice": {"sources": [{"type": "modal", "modes": [{"ratio": 1, "level": 1}]}],
              "chain": [{"type": "lowpass", "cutoff": 8000}], "envelope": {"level": 0.5}},
    "bus": [{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 4.7}],
    "controls": {"attack": {"seconds": "attack"}, "release": {"seconds": "release", "inverse": "heard"}})" +
         (more.empty() ? std::string() : ", " + std::string(more)) + "}";
}

// A one-drawbar organ voice on the given bus blocks.
inline std::string drawbar_definition(
    std::string_view id,
    std::string_view bus = R"([{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 0}])") {
  return R"({"format": "vorn.instrument/1", "id": ")" + std::string(id) +
         R"(", "name": "Drawbars", "gm_program": 16, "license": "CC0-1.0",
    "voice": {"sources": [{"type": "drawbars", "bars": [{"ratio": 1, "level": 0.2}]}],
              "chain": [{"type": "lowpass", "cutoff": 9000}], "envelope": {"level": 0.8}},
    "bus": )" + std::string(bus) + R"(,
    "controls": {"attack": {"seconds": "attack"}, "release": {"seconds": "release", "inverse": "heard"}}})";
}

}  // namespace vorn_instrument::test
