// The control side of playing: 96 prepared voices reserved, committed,
// started, ended and given back by the renderer, as one control tick at full
// polyphony would (preparing a voice is not part of it: a prepared voice is
// copied in). Bound: 1 µs per voice (96 voices within 5 % of a 2 ms tick).
#include <benchmark/benchmark.h>

#include "audio-control/src/owner.h"
#include "audio-control/src/session.h"

#include <variant>
#include <vector>

namespace {

namespace ac = vorn_audio_control;
namespace session = ac::session;

// A host whose every effect succeeds at once.
struct Quiet {
  session::VoiceReply answer(const session::VoiceEffect& effect) {
    if (std::holds_alternative<session::effect::Now>(effect)) return session::reply::Time{1.0};
    if (std::holds_alternative<session::effect::RhodesGain>(effect)) return session::reply::Gain{1.0f};
    if (std::holds_alternative<session::effect::StartTimer>(effect)) return session::reply::Timer{1};
    return session::reply::Done{};
  }
};

void session_voice_cycle(benchmark::State& state) {
  vorn_dsp::instrument::InstrumentProfile profile;
  profile.mode_mask = 0b111;
  auto s = *session::Session<96>::create();
  Quiet host;
  std::array<session::Reservation, 96> held{};
  std::vector<ac::Voice> prepared;
  for (std::uint32_t slot = 1; slot <= 96; ++slot) {
    prepared.push_back(ac::Voice::build(*ac::next_owner(), slot, 1, std::nullopt, vorn_dsp::family::Kind::Modal, 0.0,
                                        std::nullopt, profile, 0.0, vorn_base::TrackIndex{}, ac::no_pad));
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < held.size(); ++i) {
      auto& r = held[i];
      r = *s.reserve();
      // The prepared voice as the host hands it over, for this reservation.
      ac::Voice v = prepared[i];
      v.generation = r.generation;
      benchmark::DoNotOptimize(s.commit(r, std::move(v)));
      benchmark::DoNotOptimize(s.run(r.voice_id, session::VoiceRequest::start(), host));
    }
    for (const auto& r : held) {
      benchmark::DoNotOptimize(s.run(r.voice_id, session::VoiceRequest::timer_due(), host));
      s.renderer_retired(r.slot, r.generation);
    }
  }
  state.SetItemsProcessed(state.iterations() * 96);
  state.counters["bound_ns_per_voice"] = 1000;
  state.counters["ns_per_voice"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 96, benchmark::Counter::kIsRate |
                                                                          benchmark::Counter::kInvert);
}
BENCHMARK(session_voice_cycle)->Name("session/reserve_commit_start_end_retire/96_voices");

}  // namespace
