// Rack actions as the page sends them: one JSON text a line, read by the
// strict reader, each with a gesture, against a host over a running
// renderer whose queue is sometimes left full. Whatever the input nothing
// crashes, and after every action and sync the racks that run keep the
// strip's and the engine's limits and the view shows exactly what runs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/src/json.h"
#include "core/src/rack/action.h"
#include "native-audio/src/control/host.h"
#include "test-support/src/host/racks.h"
#include "test-support/src/host/rig.h"

namespace {

namespace control = vorn_native_audio::control;
namespace rack_host = control::rack_host;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "rack actions fuzz: %s\n", what);
  std::abort();
}

void check(control::Host& host) {
  std::uint32_t total = 0;
  const auto view = host.rack_state();
  require(view->strips.size() == rack_host::places, "eight strips");
  for (std::size_t place = 0; place < rack_host::places; ++place) {
    const auto& running = host.racks().running[place];
    const auto& strip = view->strips[place];
    if (!running) {
      require(strip.units.empty() && strip.cost == 0 && !strip.chain, "an empty place shows nothing");
      continue;
    }
    require(running->rack.units.size() <= vorn_instrument::rack::max_units, "at most 8 units");
    require(running->compiled.cost <= vorn_instrument::rack::strip_budget, "a strip within 160");
    require(strip.units.size() == running->rack.units.size(), "the view shows the running units");
    require(strip.cost == running->compiled.cost && strip.chain == running->rack.chain, "the view shows what runs");
    for (std::size_t u = 0; u < strip.units.size(); ++u)
      require(strip.units[u].id == running->rack.units[u].id && strip.units[u].on == running->rack.units[u].on,
              "each unit as it runs");
    total += running->compiled.cost;
  }
  require(total <= rack_host::session_budget, "every rack within 480");
  require(view->session_cost == total, "the view's total");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto rig = vorn_test::host::make();
  require(rig.has_value(), "a host");
  control::Host& host = *rig->host;
  require(vorn_test::host::load_song(host).has_value(), "a song");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::uint64_t gesture = 1;
  std::size_t start = 0;
  // Each action may rebuild and warm a chain, the costliest step under the
  // fuzzer's instrumentation, so an input holds a few.
  int actions = 0;
  while (start < text.size() && actions < 4) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    // A leading '!' leaves the queue full for this action; '+' starts a new gesture.
    std::string_view body = line;
    bool full = false;
    while (!body.empty() && (body.front() == '!' || body.front() == '+')) {
      if (body.front() == '!') full = true;
      else ++gesture;
      body.remove_prefix(1);
    }
    if (full)
      while (host.port().commands().available() > 0)
        if (!host.send_mixer(vorn_audio_render::mixing::VolumeLanes{{1, 1, 1, 1, 1, 1, 1, 1}})) break;
    auto value = vorn_base::json::parse(body);
    if (!value) continue;
    auto action = vorn_core::rack::RackAction::read(*value);
    if (!action) continue;
    ++actions;
    (void)host.rack(*action, gesture % 3 == 0 ? std::nullopt : std::optional(gesture));
    check(host);
    rig->render();
    (void)host.collect();
    host.sync_racks();
    check(host);
  }
  return 0;
}
