// The scripted click host the controller is tested against: it answers every
// effect as the native audio host does (settings, audio clock, looper and
// metronome, with one repeating 25 ms metronome timer on `Timers`), refuses
// the page-only effects with the native texts, and logs every effect.
// Clicks it schedules go to `clicks` and, when set, to `on_click` (the
// renderer's click port in the end-to-end test).
#pragma once

#include <cmath>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/src/click_controller/click_controller.h"
#include "core/src/timers/timers.h"
#include "core/src/transport/clamp.h"

namespace vorn_core_test::click {

namespace cc = vorn_core::click_controller;

// Effects read and write the same public fields a test does, so a test can set up a state by hand
// and inspect it afterwards. References are fixed numbers: 1 settings, 2 context, 3 looper, 4
// grid, 5 the tempo clamp, 6 other captured methods, 7 the loop cancel, and 0 for something
// absent. An effect that matches no branch of `apply` ends in its final refusal.
class NativeClickHost : public cc::Host {
 public:
  struct Click {
    double when = 0;
    bool accent = false;
    bool metronome = false;  // scheduled by the metronome rather than asked for
    friend bool operator==(const Click&, const Click&) = default;
  };
  enum class TimerKind { Metronome };

  // Settings.
  bool enabled = false;
  double count_in = 1;
  // The looper: absent without one.
  bool has_looper = true;
  double loop_bpm = 120;
  std::optional<double> loop_beat;  // none when the loop has no beat
  // The arrangement's beat grid: its meter, absent without a grid.
  std::optional<double> grid_meter;
  // Clocks: audio frames played, the host clock.
  double frames = 0;
  double sample_rate = 48000;
  // Independent of `frames`: this clock drives the timers and the Now effect, while frames drive
  // the audio time of clicks. A test that moves time on for the metronome has to set both.
  double clock_ms = 0;
  double latency_frames = 256;
  // The metronome.
  bool running = false;
  bool free = false;
  double next_beat = 0;
  double next_time = 0;
  // Empty while no timer is registered, even if a test has set `running` by hand.
  std::optional<std::uint32_t> metronome_timer;
  vorn_core::timers::Timers<TimerKind> timers;

  std::vector<Click> clicks;
  // An error returned here fails the effect or timer tick that scheduled the click.
  std::function<std::expected<void, std::string>(const Click&)> on_click;
  std::vector<std::string> log;
  bool logging = true;

  double now() const { return frames / sample_rate; }
  // Without a looper the tempo is fixed at 100, and SetBpm is acknowledged but changes nothing.
  double bpm() const { return has_looper ? loop_bpm : 100; }

  std::expected<cc::Reply, std::string> apply(const cc::Effect& e) override {
    using namespace cc::effect;
    namespace reply = cc::reply;
    if (logging) log.push_back(cc::debug_text(e));
    if (auto* x = std::get_if<Get>(&e)) {
      switch (x->object) {
        case cc::Object::Settings:
          return reply::Ref{1};
        case cc::Object::Context:
          return reply::Ref{2};
        case cc::Object::Looper:
          return reply::Ref{has_looper ? 3u : 0u};
        case cc::Object::TransportGrid:
          return reply::Ref{grid_meter ? 4u : 0u};
      }
    }
    if (auto* x = std::get_if<Read>(&e)) {
      switch (x->field) {
        case cc::Field::Enabled:
          return reply::Bool{enabled};
        case cc::Field::Bpm:
          return reply::Number{bpm()};
        case cc::Field::CountIn:
          return reply::Number{count_in};
        case cc::Field::CurrentTime:
          return reply::Number{now()};
        case cc::Field::LoopBeat:
          if (loop_beat) return reply::Number{*loop_beat};
          return reply::Null{};
        case cc::Field::GridMeter:
          // A meter can be read only while a grid exists, so callers check for a nonzero
          // TransportGrid reference first. A missing loop beat, by contrast, is an ordinary null.
          if (!grid_meter) return std::unexpected(std::string("Native score grid disappeared."));
          return reply::Number{*grid_meter};
        case cc::Field::TickAccent:
          return std::unexpected(std::string("No native DOM tick reference."));
      }
    }
    if (auto* x = std::get_if<SetEnabled>(&e)) {
      enabled = x->on;
      return reply::Unit{};
    }
    if (auto* x = std::get_if<SetBpm>(&e)) {
      if (has_looper) loop_bpm = x->bpm;
      return reply::Unit{};
    }
    // Acknowledged without touching any field; the `enabled` flag changes through SetEnabled, not
    // PublishEnabled.
    if (std::holds_alternative<Save>(e) || std::holds_alternative<EnsureAudio>(e) ||
        std::holds_alternative<LoopBeat>(e) || std::holds_alternative<PublishEnabled>(e))
      return reply::Unit{};
    if (auto* x = std::get_if<MetroStart>(&e)) return metro_start(x->free);
    if (std::holds_alternative<MetroStop>(e) || std::holds_alternative<MetroQuiet>(e)) {
      // Removed before the id is forgotten, otherwise the repeating timer would stay registered
      // with nothing left to cancel it by.
      if (metronome_timer) timers.remove(*metronome_timer);
      metronome_timer.reset();
      running = free = false;
      const double t = now();
      const bool quiet = std::holds_alternative<MetroQuiet>(e);
      // Clicks already past stay in the record. At t = 1, a metronome click at 1.2 goes with
      // either effect, one asked for at 1.2 goes only with MetroQuiet, and one at 0.9 remains.
      std::erase_if(clicks, [&](const Click& c) { return c.when >= t && (c.metronome || quiet); });
      return reply::Unit{};
    }
    if (auto* x = std::get_if<MetroRead>(&e)) {
      switch (x->field) {
        case cc::MetroField::Free:
          return reply::Bool{running && free};
        case cc::MetroField::Running:
          return reply::Bool{running};
        case cc::MetroField::Beat:
          // Beat and Next describe the same click, the first one not yet scheduled, which lets a
          // caller count back from it to the current beat.
          return reply::Number{next_beat};
        case cc::MetroField::Next:
          return reply::Number{next_time};
      }
    }
    if (auto* x = std::get_if<MetroAt>(&e)) {
      // The false flag marks the click as asked for, so a later MetroStop leaves it in place.
      auto sounded = schedule(Click{x->when, x->accent, false});
      if (!sounded) return std::unexpected(sounded.error());
      return reply::Unit{};
    }
    if (std::holds_alternative<Find>(e)) return reply::Ref{0};
    if (auto* x = std::get_if<Capture>(&e))
      return reply::Ref{x->method.kind == cc::Method::Kind::ClampTempo ? 5u : 6u};
    if (auto* x = std::get_if<Invoke>(&e)) {
      // Call 5 with anything but a number falls through to the refusal below.
      if (x->call == 5 && x->args.kind == cc::Invocation::Kind::Number)
        return reply::Number{vorn_core::transport::clamp_tempo(x->args.value)};
      if (x->call == 6) return reply::Unit{};
      return std::unexpected("Unexpected native click call: " + cc::debug_text(e));
    }
    if (std::holds_alternative<Now>(e)) return reply::Number{clock_ms};
    if (std::holds_alternative<CaptureLoopCancel>(e)) return reply::Ref{7};
    if (auto* x = std::get_if<Timing>(&e)) {
      if (x->index == 0) return reply::Number{0.1};
      // Only latency beyond 256 frames counts: 736 frames at 48000 give 480 / 48000 + 0.012 =
      // 0.022. The lower bound on the rate keeps the division defined at 0.
      if (x->index == 1) return reply::Number{std::max(latency_frames - 256, 0.0) / std::max(sample_rate, 1.0) + 0.012};
      return reply::Number{25};
    }
    return std::unexpected("Unexpected native click DOM effect: " + cc::debug_text(e));
  }

  // Runs the metronome timer when it is due at the host clock.
  std::expected<void, std::string> pump() {
    for (;;) {
      // Asked again after each tick until nothing is due. The entry's kind is not looked at
      // because Metronome is the only one; a second kind would need a branch here.
      auto due = timers.pop_due(clock_ms / 1000.0);
      if (!due) return std::unexpected(std::string(vorn_core::timers::text(due.error())));
      if (!*due) return {};
      auto ticked = metronome_tick();
      if (!ticked) return ticked;
    }
  }

 private:
  std::expected<void, std::string> schedule(Click click) {
    // Recorded before the callback runs, so a click whose callback fails is still listed.
    clicks.push_back(click);
    if (on_click) return on_click(click);
    return {};
  }

  std::expected<cc::Reply, std::string> metro_start(bool want_free) {
    // Without a grid it starts only when a free metronome is wanted, and a running one keeps its
    // beat. Both cases answer Unit, so the caller sees no difference.
    if ((!grid_meter && !want_free) || running) return cc::reply::Unit{};
    running = true;
    // Follows the grid and not the request: asking for a free metronome while a grid exists gives
    // one locked to the grid.
    free = !grid_meter;
    const double t = now();
    const double spb = 60.0 / bpm();
    if (free) {
      next_time = t + 0.05;
      next_beat = 0;
    } else {
      // Picks the next beat of a grid that starts at time 0, skipping one less than 10 ms away. At
      // 120 and t = 0.995, floor(1.005 / 0.5) + 1 = 3, so the first click is at 1.5 and not at
      // 1.0.
      next_beat = std::floor((t + 0.01) / spb) + 1;
      next_time = next_beat * spb;
    }
    if (metronome_timer) timers.remove(*metronome_timer);
    auto id = timers.repeating(TimerKind::Metronome, clock_ms / 1000.0, 0.025);
    if (!id) return std::unexpected(std::string(vorn_core::timers::text(id.error())));
    metronome_timer = *id;
    // Ticks at once, because a free metronome's first click is only 50 ms away and the timer first
    // fires after 25.
    auto ticked = metronome_tick();
    if (!ticked) return std::unexpected(ticked.error());
    return cc::reply::Unit{};
  }

  // Schedules the clicks that fall within the next 0.1 s.
  std::expected<void, std::string> metronome_tick() {
    if (!running) return {};
    const double meter = grid_meter.value_or(4);
    // The 0.1 s window is longer than the 25 ms timer period, so clicks are scheduled ahead of
    // their time. The tempo has to be positive and finite for `next_time` to advance and the loop
    // to end.
    while (next_time < now() + 0.1) {
      // With a meter of 3, beats 0, 3 and 6 are accented.
      const bool accent = std::fmod(next_beat, meter) == 0;
      auto sounded = schedule(Click{next_time, accent, true});
      if (!sounded) return sounded;
      next_beat += 1;
      // The tempo is read again for each beat, so a change applies from the next gap on, while
      // clicks already scheduled keep their times.
      next_time += 60.0 / bpm();
    }
    return {};
  }
};

}  // namespace vorn_core_test::click
