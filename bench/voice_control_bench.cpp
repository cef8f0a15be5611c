#include <benchmark/benchmark.h>

#include "dsp/voices/src/voice_control.h"

namespace {

namespace vc = vorn_dsp::voice_control;

// A release of a three-mode voice driven to its end, answered as the voice
// session would: the cost of one note-off on the control thread.
void voice_control_release(benchmark::State& state) {
  for (auto _ : state) {
    vc::VoiceControl control;
    control.onset = 0.5;
    control.attack = 0.01;
    control.peak = 1.0;
    control.release = 0.3;
    vc::ControlOperation op(vc::ControlRequest::release(2.0));
    vc::ControlEvent event = vc::ControlEvent::resume();
    std::uint32_t mode = 0;
    for (;;) {
      const vc::ControlEffect e = vc::advance(control, op, event);
      const auto code = vc::code(e);
      if (code >= 18) break;
      switch (code) {
        case 3: event = vc::ControlEvent::count(3); break;
        case 4: event = vc::ControlEvent::next_mode(++mode); break;
        case 0: event = vc::ControlEvent::time(2.1); break;
        case 11: event = vc::ControlEvent::timer_started(7); break;
        default: event = vc::ControlEvent::resume(); break;
      }
    }
    benchmark::DoNotOptimize(control);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(voice_control_release)->Name("voice_control/release_three_modes");

}  // namespace
