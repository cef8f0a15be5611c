/*
 * Runs the metronome and sends each click to the audio side. The click controller decides what
 * happens and `ClickEffects` answers its effects from the host's loop, score grid and clocks.
 * While the metronome runs, `metro_tick` looks a short way ahead and hands due ticks to
 * `click_at`, which leases a slot and queues a numbered command through `click_send`. Loop clicks
 * take the same path under another scope, so either kind can be cancelled alone. The book of slots
 * and pending clicks, with the sent and acknowledged counts, ties each command to its lease.
 */
#include "native-audio/src/control/click_host.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "base/src/overloaded.h"
#include "core/src/settings/count_in.h"
#include "core/src/transport/clamp.h"
#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

namespace json = vorn_base::json;
namespace cc = vorn_core::click_controller;
namespace route = vorn_dsp::click_route;
namespace lp = vorn_core::looper;
using click_host::ClickScope;

namespace click_host {

std::uint32_t ClickHost::leased() const noexcept {
  return static_cast<std::uint32_t>(
      std::count_if(book.slots.begin(), book.slots.end(), [](const auto& s) { return s.occupied; }));
}

Snapshot ClickHost::snapshot() const noexcept { return Snapshot{beat, leased(), enabled, state, count_in}; }

// All three conditions are needed: a cancel, for example, is a command of its own that may still
// be unacknowledged, and it raises `sent` without taking a new lease.
bool ClickHost::drained() const noexcept { return leased() == 0 && book.pending.empty() && sent == book.acknowledged; }

json::Value ClickHost::cleanup() const {
  return json::Value{{"leases", leased()},       {"pending", book.pending.size()}, {"sent", sent},
                     {"acknowledged", book.acknowledged}, {"retired", book.retired}, {"forced", forced}};
}

// Gives up every click the dropped device held. The leases are counted into `forced` before the
// slots are wiped, since the count would be 0 afterwards. The on/off setting, count-in and
// sequence counts are left alone, and the timer is only forgotten here, not removed from the
// host's timers.
void ClickHost::after_device_drop() noexcept {
  forced += leased();
  for (auto& slot : book.slots) slot = {};
  book.pending.clear();
  free = false;
  running = false;
  metronome_timer.reset();
}

}  // namespace click_host

// The controller's view of the host: each effect answered at once.
class ClickEffects final : public cc::Host {
 public:
  // Holds a plain reference, so it must not outlive the host; `run_click` and `refresh_click` make
  // one on the stack for each use.
  explicit ClickEffects(control::Host& host) noexcept : host_(host) {}
  std::expected<cc::Reply, std::string> apply(const cc::Effect& effect) override;

 private:
  std::expected<cc::Reply, std::string> start_metronome(bool free);
  std::expected<cc::Reply, std::string> stop_metronome(bool quiet);
  control::Host& host_;
};

namespace {

std::string unexpected_effect(const cc::Effect& effect) {
  return "Unexpected native click DOM effect: " + cc::debug_text(effect);
}

using vorn_base::Overloaded;

}  // namespace

std::expected<cc::Reply, std::string> ClickEffects::apply(const cc::Effect& effect) {
  namespace fx = cc::effect;
  namespace reply = cc::reply;
  using Answer = std::expected<cc::Reply, std::string>;
  click_host::ClickHost& click = host_.click_host_;
  // Read once per effect, so the reference handed out for the grid and the meter read from it
  // within one call rest on the same grid.
  const auto grid = host_.demo_.beat_grid();
  return std::visit(
      Overloaded{
          [&](const fx::Get& g) -> Answer {
            // The numbers are handles the controller gets in place of objects: 0 stands for an
            // absent one, as when there is no loop or no score grid.
            switch (g.object) {
              case cc::Object::Settings: return reply::Ref{1};
              case cc::Object::Context: return reply::Ref{2};
              case cc::Object::Looper: return reply::Ref{host_.loop_ ? 3u : 0u};
              case cc::Object::TransportGrid: return reply::Ref{grid ? 4u : 0u};
            }
            return reply::Ref{0};
          },
          [&](const fx::Read& r) -> Answer {
            switch (r.field) {
              case cc::Field::Enabled: return reply::Bool{click.enabled};
              case cc::Field::Bpm: return reply::Number{host_.loop_ ? host_.loop_->tempo : 100.0};
              case cc::Field::CountIn: return reply::Number{static_cast<double>(click.count_in)};
              case cc::Field::CurrentTime: return reply::Number{host_.now()};
              case cc::Field::LoopBeat: {
                // Keeps three cases apart: a failed query is an error, a loop without a beat is
                // `Null`, and a beat is a number.
                auto beat = host_.loop_beat();
                if (!beat) return std::unexpected(std::move(beat.error()));
                if (*beat) return reply::Number{**beat};
                return reply::Null{};
              }
              case cc::Field::GridMeter:
                if (!grid) return std::unexpected(std::string("Native score grid disappeared."));
                return reply::Number{std::get<2>(*grid)};
              case cc::Field::TickAccent: return std::unexpected(std::string("No native DOM tick reference."));
            }
            return reply::Null{};
          },
          [&](const fx::SetEnabled& s) -> Answer {
            click.enabled = s.on;
            return reply::Unit{};
          },
          [&](const fx::SetBpm& s) -> Answer {
            // Without a loop there is no tempo to change, and the effect still succeeds.
            if (host_.loop_)
              if (auto changed = host_.change_loop_tempo(s.bpm); !changed)
                return std::unexpected(std::move(changed.error()));
            return reply::Unit{};
          },
          [&](const fx::Save&) -> Answer { return reply::Unit{}; },
          [&](const fx::EnsureAudio&) -> Answer { return reply::Unit{}; },
          [&](const fx::MetroStart& m) -> Answer { return start_metronome(m.free); },
          [&](const fx::MetroStop&) -> Answer { return stop_metronome(false); },
          [&](const fx::MetroQuiet&) -> Answer { return stop_metronome(true); },
          [&](const fx::MetroRead& m) -> Answer {
            switch (m.field) {
              // Free running is reported only while the metronome actually runs.
              case cc::MetroField::Free: return reply::Bool{click.running && click.free};
              case cc::MetroField::Running: return reply::Bool{click.running};
              case cc::MetroField::Beat: return reply::Number{click.tick_beat};
              case cc::MetroField::Next: return reply::Number{click.next_tick};
            }
            return reply::Null{};
          },
          [&](const fx::MetroAt& m) -> Answer {
            // Clicks the controller places itself carry the loop scope, so stopping the metronome
            // without the quiet option leaves them pending.
            if (auto sent = host_.click_at(m.when, m.accent, ClickScope::Loop); !sent)
              return std::unexpected(std::move(sent.error()));
            return reply::Unit{};
          },
          [&](const fx::LoopBeat&) -> Answer { return reply::Unit{}; },
          [&](const fx::PublishEnabled&) -> Answer { return reply::Unit{}; },
          [&](const fx::Find&) -> Answer { return reply::Ref{0}; },
          [&](const fx::Capture& c) -> Answer {
            // The handles 5 and 6 are what `Invoke` below receives back: 5 clamps a tempo and 6
            // does nothing. Changing one side means changing the other.
            return reply::Ref{c.method.kind == cc::Method::Kind::ClampTempo ? 5u : 6u};
          },
          [&](const fx::Invoke& i) -> Answer {
            if (i.call == 5 && i.args.kind == cc::Invocation::Kind::Number)
              return reply::Number{vorn_core::transport::clamp_tempo(i.args.value)};
            if (i.call == 6) return reply::Unit{};
            return std::unexpected(unexpected_effect(effect));
          },
          [&](const fx::Now&) -> Answer { return reply::Number{host_.control_seconds_ * 1000.0}; },
          [&](const fx::CaptureLoopCancel&) -> Answer { return reply::Ref{7}; },
          [&](const fx::Timing& t) -> Answer {
            if (t.index == 0) return reply::Number{0.1};
            if (t.index == 1) return reply::Number{host_.live_lead()};
            return reply::Number{25.0};
          },
          [&](const auto&) -> Answer { return std::unexpected(unexpected_effect(effect)); },
      },
      effect);
}

std::expected<cc::Reply, std::string> ClickEffects::start_metronome(bool free) {
  click_host::ClickHost& click = host_.click_host_;
  const auto grid = host_.demo_.beat_grid();
  // Starting twice is harmless: a running metronome keeps its phase and timer. With no grid to
  // follow, only a free start is accepted.
  if ((!grid && !free) || click.running) return cc::reply::Unit{};
  // A free start still follows the score when there is a grid, so this records what happens and
  // not what was asked.
  click.free = !grid;
  const double audio = host_.now();
  if (!grid) {
    // The first free tick lies 50 ms ahead and counts as beat 0, so it is accented.
    click.next_tick = audio + 0.05;
    click.tick_beat = 0;
  } else {
    const auto [origin, tempo, meter] = *grid;
    (void)meter;
    const double period = 60.0 / tempo;
    // Finds the first grid beat at least 10 ms away, and never one before the origin. With origin
    // 10.0, tempo 120 and audio time 11.2, the period is 0.5 and 1.21 / 0.5 = 2.42 rounds up to 3,
    // so the first tick falls at 11.5 as beat 3.
    const double n = std::max(std::ceil((audio + 0.01 - origin) / period), 0.0);
    click.next_tick = origin + n * period;
    click.tick_beat = n;
  }
  auto id = host_.timer(timer::Metro{0.025}, 0.025);
  if (!id) return std::unexpected(std::move(id.error()));
  // The old timer is removed only after the new one exists, so a failure to set one leaves the old
  // one in place.
  if (click.metronome_timer) host_.timers_.remove(*click.metronome_timer);
  // Must be set before the tick below, which returns at once when the metronome is not running.
  // That direct call queues the first clicks without waiting 25 ms for the timer.
  click.running = true;
  click.metronome_timer = *id;
  if (auto ticked = host_.metro_tick(); !ticked) return std::unexpected(std::move(ticked.error()));
  return cc::reply::Unit{};
}

std::expected<cc::Reply, std::string> ClickEffects::stop_metronome(bool quiet) {
  click_host::ClickHost& click = host_.click_host_;
  if (click.metronome_timer) host_.timers_.remove(*click.metronome_timer);
  click.metronome_timer.reset();
  click.free = false;
  click.running = false;
  // Only metronome clicks from now on are cancelled, so one whose time has passed is left to
  // finish.
  if (auto r = host_.cancel_clicks(static_cast<std::uint8_t>(ClickScope::Metronome), host_.now()); !r)
    return std::unexpected(std::move(r.error()));
  // Quiet goes further and cancels pending clicks of both scopes whatever their time, including
  // those already due.
  if (quiet)
    if (auto r = host_.cancel_clicks(click_host::all_scopes, std::nullopt); !r)
      return std::unexpected(std::move(r.error()));
  return cc::reply::Unit{};
}

Result<cc::Response> Host::run_click(const cc::Command& command) {
  // Beat and state only ask, so they are still answered after the host has stopped; other commands
  // are refused.
  const bool question = std::holds_alternative<cc::command::Beat>(command) ||
                        std::holds_alternative<cc::command::State>(command);
  if (stopped() && !question) return std::unexpected(std::string(click_host::closed));
  ClickEffects effects(*this);
  auto ran = click_host_.controller.run(command, effects);
  if (!ran) return std::unexpected("Native click: " + cc::debug_text(ran.error()));
  return std::move(*ran);
}

Result<cc::Response> Host::click_command(const cc::Command& command) {
  // The answer is kept while the stored state and beat are refreshed, so a snapshot taken next
  // already shows the command's effect. If the refresh fails, its error is returned even though
  // the command has run.
  VORN_TRY(answer, run_click(command));
  if (auto refreshed = refresh_click(); !refreshed) return std::unexpected(std::move(refreshed.error()));
  return answer;
}

Result<> Host::refresh_click() {
  // A stopped host shows state 0 and no beat, without asking the controller.
  if (stopped()) {
    click_host_.state = 0;
    click_host_.beat.reset();
    return {};
  }
  ClickEffects effects(*this);
  auto state = click_host_.controller.run(cc::command::State{}, effects);
  if (!state) return std::unexpected("Native click state: " + cc::debug_text(state.error()));
  if (const auto* s = std::get_if<cc::reply::State>(&*state)) click_host_.state = s->value;
  auto beat = click_host_.controller.run(cc::command::Beat{}, effects);
  if (!beat) return std::unexpected("Native click beat: " + cc::debug_text(beat.error()));
  // A reply that is not a number means there is no beat, so the stored one is cleared and cannot
  // go stale.
  if (const auto* n = std::get_if<cc::reply::Number>(&*beat))
    click_host_.beat = n->value;
  else
    click_host_.beat.reset();
  return {};
}

Result<> Host::set_count_in(std::uint8_t bars) {
  if (stopped()) return std::unexpected(std::string(click_host::closed));
  if (!vorn_core::settings::valid_count_in(bars)) return std::unexpected(std::string("Count-in must be 0, 1 or 2 bars."));
  // Setting the same value again is a success that does not raise the settings revision.
  if (click_host_.count_in == bars) return {};
  click_host_.count_in = bars;
  return raise_settings_revision();
}

Result<> Host::metro_tick() {
  click_host::ClickHost& click = click_host_;
  if (!click.running) return {};
  const auto grid = demo_.beat_grid();
  // Looks 120 ms ahead while the timer is set for 25 ms, so a late round or two leaves no gap. At
  // time 11.4 the horizon is 11.52: a tick at 11.5 is sent now and the one at 12.0 waits.
  const double horizon = now() + 0.12;
  while (click.running && click.next_tick < horizon) {
    VORN_TRY(beat, loop_beat());
    // The looper's own clicks take over while it has a beat.
    if (!beat) {
      const double meter = grid ? std::get<2>(*grid) : 4.0;
      // Beats count from 0, so in a meter of 4 the beats 0, 4 and 8 are accented.
      const bool accent = std::fmod(click.tick_beat, meter) == 0.0;
      if (auto sent = click_at(click.next_tick, accent, ClickScope::Metronome); !sent) return sent;
    }
    // The score grid's tempo comes first, then the loop's; with neither, 0.6 s is the same 100
    // beats per minute that the controller reads as the default.
    const double period = grid ? 60.0 / std::get<1>(*grid) : loop_ ? 60.0 / loop_->tempo : 0.6;
    // A period that does not move the clock on would never leave the loop.
    if (!(period > 0) || !std::isfinite(period)) return {};
    // Time and beat move on even when the loop's clicks took this one's place, so the accents
    // still fall right when the metronome is heard again. A failed send returns before this, and
    // the next round tries the same tick again.
    click.next_tick += period;
    click.tick_beat += 1;
  }
  return {};
}

Result<std::optional<double>> Host::loop_beat() {
  // A missing or disposed loop is no error: it simply has no beat.
  if (!loop_ || loop_->disposed) return std::optional<double>();
  VORN_TRY(answer, run_loop(lp::Command::Query{lp::Query{lp::Query::Kind::Beat, 0}}));
  if (const auto* beat = std::get_if<lp::Response::MaybeNumber>(&answer.kind)) return beat->value;
  return std::unexpected(std::string("Unexpected native loop beat reply."));
}

Result<> Host::click_at(double when, bool accent, ClickScope scope) {
  // The renderer can never sound a click at no time, nor one before its
  // clock began, so it would never finish and its lease would never come back.
  if (!std::isfinite(when) || when < 0.0) return std::unexpected(std::string("Invalid click time."));
  auto& slots = click_host_.book.slots;
  std::uint32_t slot = 0;
  for (std::uint32_t i = 0; i < slots.size(); ++i) {
    // A slot whose generation has reached the maximum is passed over, because wrapping would let
    // an old click's token match a new one. Slots are numbered from 1, which leaves 0 to mean that
    // none was found.
    if (!slots[i].occupied && slots[i].generation < std::numeric_limits<std::uint32_t>::max()) {
      slot = i + 1;
      break;
    }
  }
  if (slot == 0) return std::unexpected(std::string("Native click capacity exceeded."));
  auto& lease = slots[slot - 1];
  const std::uint32_t generation = ++lease.generation;
  lease.occupied = true;
  route::Command start;
  start.kind = static_cast<std::uint64_t>(route::CommandKind::StartPrepared);
  start.time = when;
  start.accent = accent ? 1 : 0;
  // If the command cannot be queued, the lease is given back at once, since no renderer would ever
  // finish it. The generation stays advanced, so the failed click's token is not used again for
  // this slot.
  if (auto sent = click_send(slot, generation, start); !sent) {
    if (lease.generation == generation) lease.occupied = false;
    return sent;
  }
  // Recorded only after the send succeeded, so `cancel_clicks` never meets a click that was not
  // queued.
  click_host_.book.pending.insert_or_assign(slot, collect::PendingClick{slot, generation, when, scope, false});
  event(json::Value{{"kind", "click"},
                    {"when", when},
                    {"accent", accent},
                    {"scope", scope == ClickScope::Loop ? "loop" : "metronome"}});
  return {};
}

// Asks the renderer to drop matching clicks; the pending entries and their leases stay, only
// marked. An empty `from` sets no time limit. One failed send does not stop the rest: the first
// error is returned at the end, and the click it concerns stays unmarked, so a later call tries it
// again.
Result<> Host::cancel_clicks(std::uint8_t scope, std::optional<double> from) {
  Result<> first{};
  for (auto& [slot, pending] : click_host_.book.pending) {
    if (pending.cancelled) continue;
    if (scope != click_host::all_scopes && static_cast<std::uint8_t>(pending.scope) != scope) continue;
    if (from && pending.when < *from) continue;
    route::Command cancel;
    // The cancel carries the slot and generation of the start it belongs to, so it cannot hit a
    // later click that took the same slot.
    cancel.kind = static_cast<std::uint64_t>(route::CommandKind::Cancel);
    cancel.time = pending.when;
    if (auto sent = click_send(slot, pending.generation, cancel); !sent) {
      if (first) first = std::move(sent);
      continue;
    }
    pending.cancelled = true;
  }
  return first;
}

Result<> Host::click_send(std::uint32_t slot, std::uint32_t generation, route::Command command) {
  if (click_host_.sent == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(std::string("Native click sequence exhausted."));
  command.sequence = click_host_.sent + 1;
  command.id = slot;
  command.token = generation;
  command.call_frame = port_.shared()->position.load(std::memory_order_acquire);
  if (!click_.commands.push(command)) return std::unexpected(std::string("Native click command queue full."));
  // The count moves only once the queue has taken the command, so a full queue leaves no hole in
  // the sequence: after 41, a refused command 42 leaves 42 for the next one. `drained` relies on
  // this, as a number never sent could never be acknowledged.
  click_host_.sent = command.sequence;
  return {};
}

}  // namespace vorn_native_audio::control
