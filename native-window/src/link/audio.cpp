/*
 * Sends a source's audio packets to a Link Audio sink from a detached thread. `SendMix::start`
 * checks the library, switches Link Audio on and starts `run`, which takes packets one at a time
 * and gives each to `send_one`. The `Counters` are the state shared with the caller: their stop
 * flag ends the thread, and `sending` reads from them whether sound went out lately.
 */
#include "native-window/src/link/audio.h"

#include <chrono>
#include <limits>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include "base/src/realtime.h"
#include "base/src/thread_name.h"
#include "native-audio/src/audio_input/clock.h"

namespace vorn_native_window::link::audio {

namespace {

// Wide enough for the difference of two unsigned 64-bit times, which may be negative.
__extension__ using Wide = __int128;

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Stays at the largest value instead of wrapping round to a small count.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept { return a > u64_max - b ? u64_max : a + b; }

// One packet: placed on the timeline by its age and sent, or counted as
// dropped; false when `stop` came first.
bool send_one(sdk::Sink& sink, sdk::Backend& backend, sdk::Instance handle, const Packet& p, const Source& source,
              double quantum, Counters& counters, std::uint64_t& own_dropped) noexcept {
  const std::uint64_t now = source.now_ns();
  const std::int64_t link_now = backend.clock_micros(handle);
  // Both clocks are read one after the other, so an age measured on the first can be taken off the
  // second. A packet presented 3,000,000 ns ago lands at `link_now` less 3000 microseconds; one
  // due 2,000,000 ns ahead has a negative age and lands 2000 later. The age limits are tested
  // first, so the narrowing cast sees only an age within them.
  const Wide age = static_cast<Wide>(now) - static_cast<Wide>(p.presented_ns);
  std::int64_t at = 0;
  const bool late = age > max_age_ns || age < -max_lead_ns ||
                    __builtin_sub_overflow(link_now, static_cast<std::int64_t>(age / 1000), &at);
  if (late) {
    own_dropped = saturating_add(own_dropped, p.frames);
  } else {
    // Looked at again here, since a stop may have come after the loop's own check.
    if (counters.stop.load(std::memory_order_acquire)) return false;
    // A packet longer than the tap's is not one the sink can hold.
    if (p.frames <= vorn_native_audio::audio_send::packet_frames &&
        sink.send(std::span<const std::int16_t>(p.samples.data(), 2 * p.frames), p.rate, at, quantum)) {
      counters.last_sent.store(now, std::memory_order_relaxed);
      counters.frames.fetch_add(p.frames, std::memory_order_release);
    }
  }
  // Stored, not added, because `own_dropped` is already a running total.
  counters.dropped.store(saturating_add(source.dropped(), own_dropped), std::memory_order_relaxed);
  return true;
}

void run(std::shared_ptr<sdk::AblLink> instance, std::unique_ptr<Source> source, double quantum,
         std::shared_ptr<Counters> counters) {
  vorn_base::set_current_thread_name("vorn-send-mix");
  sdk::Backend& backend = instance->backend();
  const sdk::Instance handle = instance->handle();
  if (auto sink = sdk::Sink::create(instance, counters->stop)) {
    std::uint64_t own_dropped = 0;
    while (!counters->stop.load(std::memory_order_acquire)) {
      std::optional<Packet> packet;
      {
        const vorn_base::realtime::Scope realtime;
        packet = source->pop();
        if (packet && !send_one(*sink, backend, handle, *packet, *source, quantum, *counters, own_dropped)) break;
      }
      // Sleeps only when the source was empty, so a backlog is sent without pauses, and outside
      // the realtime scope, which has ended by here.
      if (!packet) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The sink has gone and its lock with it; the rest is let go in turn.
  source.reset();
  instance.reset();
  counters.reset();
}

}  // namespace

// A zero `last_sent` means nothing was sent yet. A `now_ns` at or before the last send counts as
// sending, as the unsigned subtraction would otherwise wrap to a huge gap.
bool sending(const Counters& counters, std::uint64_t now_ns) noexcept {
  const std::uint64_t last = counters.last_sent.load(std::memory_order_relaxed);
  return last != 0 && (now_ns <= last || now_ns - last < sending_ns);
}

// Packets' `presented_ns` is compared with this value, so both must count on the same clock.
std::uint64_t TapSource::now_ns() const noexcept { return vorn_native_audio::audio_input::clock::mono_ns(); }

vorn_base::Result<std::unique_ptr<Source>> tap_source(vorn_base::Result<vorn_native_audio::audio_send::AudioTap> tap) {
  if (!tap) return std::unexpected(std::move(tap).error());
  return std::make_unique<TapSource>(std::move(*tap));
}

vorn_base::Result<std::shared_ptr<Counters>> SendMix::start(std::shared_ptr<sdk::AblLink> instance,
                                                            std::unique_ptr<Source> source, double quantum) {
  sdk::Backend& backend = instance->backend();
  // Switched on over a library without Link Audio, the send would report as
  // sending while nothing reaches a peer.
  if (!backend.has_link_audio()) return std::unexpected(std::string(start_failed) + no_link_audio);
  auto counters = std::make_shared<Counters>();
  backend.audio_enable_link_audio(instance->handle(), true);
  try {
    // Detached, so nobody joins it: the thread owns its share of the instance and counters, and
    // ends once `stop` is set.
    std::thread(run, std::move(instance), std::move(source), quantum, counters).detach();
  } catch (const std::system_error& e) {
    counters->stop.store(true, std::memory_order_release);
    return std::unexpected(std::string(start_failed) + e.code().message());
  }
  return counters;
}

}  // namespace vorn_native_window::link::audio
