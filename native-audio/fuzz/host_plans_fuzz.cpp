// Drives the host's custom plans with any sequence of installs (shipped
// definitions, plain ones and mutated ones), removals, acknowledgements of
// any slot, generation and status, and renders. Whatever the order, every
// slot's bound version and refusal name a version the host installed (the
// set held it), and a put-back version is never put back again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>

#include "instrument/src/builtins/shipped.h"
#include "core/src/operation/frames.h"
#include "core/fuzz/input.h"
#include "native-audio/src/control/host.h"
#include "test-support/src/host/rig.h"

namespace {

using vorn_core::fuzz::Bytes;
using vorn_core::fuzz::require;

namespace ar = vorn_audio_render;
namespace json = vorn_base::json;
using vorn_native_audio::control::Host;

const char* const ids[] = {"alpha", "beta", "vorn-piano", "bedroom-felt", "gamma"};

std::string sine(const std::string& id, int variant) {
  return R"({"format": "vorn.instrument/1", "id": ")" + id + R"(", "name": "Sine", "gm_program": 0,
    "license": "CC0-1.0",
    "voice": {"sources": [{"type": "modal", "modes": [{"ratio": 1, "level": 1}]}],
              "chain": [{"type": "lowpass", "cutoff": )" + std::to_string(2000 + variant * 500) + R"(}],
              "envelope": {"level": 0.5}},
    "bus": [{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 0}],
    "controls": {"attack": {"seconds": "attack"}, "release": {"seconds": "release", "inverse": "heard"}}})";
}

std::string definition(Bytes& in, const std::string& id) {
  const std::uint8_t kind = in.next() % 3;
  std::string text;
  if (kind == 0) {
    text = sine(id, in.next() % 8);
  } else if (const auto shipped = vorn_instrument::suite::suite(id)) {
    text = std::string(*shipped);
  } else if (const auto signature = vorn_instrument::signature(id)) {
    text = std::string(*signature);
  } else {
    text = sine(id, 0);
  }
  if (kind == 2 && !text.empty()) {
    // A few bytes overwritten: most mutations refuse, some still compile.
    const std::uint8_t edits = in.next() % 4;
    for (std::uint8_t e = 0; e < edits; ++e) {
      const std::size_t where = (static_cast<std::size_t>(in.next()) << 8 | in.next()) % text.size();
      text[where] = static_cast<char>(in.next());
    }
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A fresh renderer, host and set for each input.
  auto made = vorn_test::host::make();
  require(made.has_value(), "a host");
  Host& host = *made->host;
  Bytes in{data, size};
  std::set<std::uint64_t> restored;
  std::set<std::pair<std::string, std::uint64_t>> installed;  // every version sent
  std::size_t events = 0, commands = 0;
  for (int step = 0; !in.done() && step < 64; ++step) {
    const std::uint8_t op = in.next() % 4;
    const std::string id = ids[in.next() % 5];
    if (op == 0) {
      (void)host.put_instrument(id, definition(in, id));
    } else if (op == 1) {
      (void)host.remove_instrument(id);
    } else if (op == 2) {
      const std::uint64_t slot = in.next() % 14;
      const std::uint64_t generation = in.next() % 12;
      ar::custom::PlanStatus status;
      switch (in.next() % 4) {
        case 0: status = ar::custom::Bound{in.next() % 16u}; break;
        case 1: status = ar::custom::Pending{}; break;
        case 2: status = ar::custom::Removed{}; break;
        default: status = ar::custom::Refused{static_cast<vorn_dsp::Error>(in.next() % 9)}; break;
      }
      host.plan_acknowledged(slot, generation, status, 0);
    } else {
      made->render();
      made->acknowledge_plans();
    }
    for (; events < host.events().rows.size(); ++events) {
      const json::Value& row = host.events().rows[events];
      if (row["kind"] != "plan-refused") continue;
      const std::uint64_t generation = row["generation"].get<std::uint64_t>();
      if (restored.count(generation) > 0) require(row["restored"].is_null(), "a put-back version was put back again");
      if (!row["restored"].is_null()) restored.insert(row["restored"].get<std::uint64_t>());
    }
    for (; commands < host.commands().rows.size(); ++commands) {
      const json::Value& intent = host.commands().rows[commands]["intent"];
      if (intent["kind"] == "install-plan")
        installed.emplace(intent["id"].get<std::string>(), intent["generation"].get<std::uint64_t>());
    }
    for (const auto& slot : host.custom().slots) {
      if (slot.bound)
        require(installed.count({slot.bound->id, slot.bound->generation}) > 0, "a bound version never installed");
      if (slot.refusal)
        require(installed.count({slot.refusal->id, slot.refusal->generation}) > 0, "a refusal of no version");
    }
  }
  // The thread's free frames go back to the heap, where the per-input leak
  // check can see them.
  vorn_core::operation::frames::release();
  return 0;
}
