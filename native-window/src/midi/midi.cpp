/*
 * Keeps one keyboard link moving between off, connecting, waiting and open, and feeds its packets
 * to the host's player. The connection's callback only queues packets in the shared inbox; pump,
 * on the session thread, takes them out, places them on the host's clock and plays or observes
 * them. Pump also runs refresh every half second while the link is on, which relists devices,
 * notices a lost keyboard and retries openings. Each packet carries the generation of its
 * connection, and close_port raises that number, so leftovers of a closed port are skipped.
 */
#include "native-window/src/midi/midi.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "native-audio/src/audio_input/clock.h"

namespace vorn_native_window::midi {

namespace {

using vorn_native_audio::audio_input::clock::mono_ns;
using vorn_native_audio::control::Host;

constexpr std::size_t pump_packets = 256;
constexpr double refresh_seconds = 0.5;
// Signed, so that packet_time can subtract it from a small arrival time and get a negative bound
// instead of wrapping.
constexpr std::int64_t stale_ns = 250'000'000;

bool own_source(const std::string& name) { return name == "VORN" || name == "VORN VORN"; }

// The whole text must be a decimal number that fits 32 bits: "12" gives 12, while "12a", an empty
// text and "4294967296" give nothing.
std::optional<std::uint32_t> parse_id(std::string_view text) {
  std::uint32_t id = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return id;
}

// The stamp clock in nanoseconds: CLOCK_MONOTONIC, which the layer stamps on.
std::uint64_t stamp_clock_ns() noexcept { return vorn_platform::midi::stamp_now_us() * 1000u; }

}  // namespace

std::string waiting_status(const std::string& name) { return name + " disconnected. Waiting for it to return."; }
std::string connected_status(const std::string& name) { return "Connected · " + name; }

double retry_delay(std::uint32_t attempts) noexcept {
  // Zero attempts counts as one, since 0 - 1 would wrap. Three attempts give power 2 and 0.5 * 4 =
  // 2 s. Capping the power at 8 keeps the conversion to int in range for huge counts.
  const std::uint32_t power = std::min<std::uint32_t>(attempts == 0 ? 0 : attempts - 1, 8);
  return std::min(std::ldexp(0.5, static_cast<int>(power)), 8.0);
}

std::uint64_t packet_time(std::uint64_t stamp_us, std::uint64_t received, Wide offset, bool clock_zero) noexcept {
  if (clock_zero) return received;
  // With stamp_us 1,000,000 and offset 500, t is 1,000,000,500 ns. An arrival at 1,000,200,000
  // keeps t; an arrival at 1,300,000,000 puts the bound at 1,050,000,000, so the arrival is used
  // instead.
  const Wide t = static_cast<Wide>(stamp_us) * 1000 + offset;
  if (t < static_cast<Wide>(received) - stale_ns) return received;
  const Wide at = std::min<Wide>(t, received);
  // Within the first 250 ms of the clock t can be below zero and still pass the stale test; the
  // cast would make it a huge time.
  return at < 0 ? 0 : static_cast<std::uint64_t>(at);
}

Midi::Midi(vorn_platform::midi::Layer& layer)
    : layer_(layer), refreshed_at_(-std::numeric_limits<double>::infinity()) {
  state_.status = welcome_status;
}

Midi::~Midi() {
  // Connections close first; a callback still finishing finds the channel closed.
  link_.value = Link::Off{};
  shared_->channel.close();
}

// An exact id wins over a name. The name is the fallback for a keyboard that returns under another
// id; among equal names the first listed is taken. An empty name, as select leaves for an unknown
// id, matches by id only.
std::optional<NativeDevice> Midi::look_for(const NativeDevice& chosen) const {
  for (const auto& d : state_.devices)
    if (d.id == chosen.id) return d;
  if (!chosen.name.empty())
    for (const auto& d : state_.devices)
      if (d.name == chosen.name) return d;
  return std::nullopt;
}

// Failing to create a MIDI client or open a port is reported through the state, not as an error;
// the errors returned here come from close_port.
vorn_base::Result<> Midi::refresh(Host& host) {
  if (link_.off()) return {};
  const double now = vorn_native_audio::control::midi_host::control_seconds(host);
  refreshed_at_ = now;
  if (!listing_) {
    auto made = layer_.create_client("VORN devices");
    if (!made) {
      state_.error = made.error();
      state_.status = unavailable_status;
      return {};
    }
    listing_ = std::move(*made);
  }
  state_.devices.clear();
  for (const auto& source : listing_->sources()) {
    if (!source.name || own_source(*source.name)) continue;
    state_.devices.push_back({std::to_string(source.id), *source.name});
  }

  if (const auto* open = link_.as<Link::Open>()) {
    for (const auto& d : state_.devices)
      if (d.id == open->device.id) return {};
    // Waiting from `now` with no attempts lets the next block search in this same pass, so a
    // keyboard relisted under a new id but the same name reopens at once. close_port destroys what
    // the local `open` points to, so it must not be used afterwards.
    if (auto r = close_port(host, Link{Link::Waiting{now, 0}}); !r) return r;
  }
  if (const auto* waiting = link_.as<Link::Waiting>()) {
    if (waiting->retry_at > now) return {};
    if (!state_.chosen) {
      state_.status = waiting_status("MIDI keyboard");
      return {};
    }
    if (const auto found = look_for(*state_.chosen)) {
      open(*found, now);
    } else {
      // The link stays waiting with its retry time already past, so each later refresh searches
      // again.
      state_.status = waiting_status(state_.chosen->name.empty() ? "MIDI keyboard" : state_.chosen->name);
    }
    return {};
  }
  if (link_.as<Link::Connecting>()) {
    std::optional<NativeDevice> found;
    if (state_.chosen) found = look_for(*state_.chosen);
    // Without the chosen device the first listed one is taken, and open then records it as the
    // chosen one. With an empty list the link stays connecting and the next refresh tries again.
    if (!found && !state_.devices.empty()) found = state_.devices.front();
    if (found)
      open(*found, now);
    else
      state_.status = no_keyboard_status;
  }
  return {};
}

// The device is taken only when the link is off; in any other state the call is just a refresh.
vorn_base::Result<> Midi::connect(Host& host, std::optional<NativeDevice> device) {
  if (link_.off()) {
    state_.chosen = std::move(device);
    link_.value = Link::Connecting{};
  }
  return refresh(host);
}

vorn_base::Result<> Midi::select(Host& host, const std::string& id) {
  const double now = vorn_native_audio::control::midi_host::control_seconds(host);
  for (const auto& d : state_.devices) {
    if (d.id != id) continue;
    const NativeDevice device = d;
    // Going through connecting drops any waiting count, so a failed opening here starts again at
    // one attempt and a 0.5 s delay.
    if (auto r = close_port(host, Link{Link::Connecting{}}); !r) return r;
    open(device, now);
    return {};
  }
  if (auto r = close_port(host, Link{Link::Waiting{now, 0}}); !r) return r;
  state_.chosen = NativeDevice{id, ""};
  state_.status = not_listed_status;
  return {};
}

vorn_base::Result<> Midi::disconnect(Host& host) {
  if (auto r = close_port(host, Link{Link::Off{}}); !r) return r;
  listing_.reset();
  state_.devices.clear();
  state_.error.reset();
  state_.status = disconnected_status;
  return {};
}

// Callers must have closed the previous port. Any failure ends in the waiting state with the next
// retry time, and the attempt count is read from the old link before it is replaced.
void Midi::open(const NativeDevice& device, double now) {
  state_.chosen = device;
  std::string failure;
  if (auto client = layer_.create_client("VORN keyboard"); !client) {
    failure = client.error();
  } else if (const auto id = parse_id(device.id); !id) {
    failure = gone_text;
  } else if (const auto source = (*client)->find(*id); !source) {
    failure = gone_text;
  } else {
    auto connection = (*client)->connect_input(
        "VORN input", *source,
        [inbox = shared_, wake = wake_, generation = generation_](std::uint64_t stamp_us,
                                                                  std::span<const std::uint8_t> bytes) {
          deliver(*inbox, *wake, generation, stamp_us, bytes, mono_ns());
        });
    if (connection) {
      state_.status = connected_status(device.name);
      state_.error.reset();
      link_.value = Link::Open{device, std::move(*client), std::move(*connection)};
      return;
    }
    failure = connection.error();
  }
  std::uint32_t attempts = 1;
  // The count stops at its maximum, since wrapping to 0 would bring back the shortest delay.
  if (const auto* waiting = link_.as<Link::Waiting>())
    attempts = waiting->attempts == std::numeric_limits<std::uint32_t>::max() ? waiting->attempts
                                                                               : waiting->attempts + 1;
  link_.value = Link::Waiting{now + retry_delay(attempts), attempts};
  state_.error = failure;
  state_.status = failed_status;
}

vorn_base::Result<> Midi::close_port(Host& host, Link next) {
  // Checked before anything changes: a generation wrapped to 0 could match packets of an old
  // connection.
  if (generation_ == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(std::string(exhausted_text));
  ++generation_;
  link_ = std::move(next);
  // The old connection is dropped before the queue is emptied. The limit of one full channel keeps
  // a busy sender from holding this loop.
  shared_->channel.discard(channel_capacity);
  shared_->overflow.store(false, std::memory_order_release);
  return player_.release(host);
}

vorn_base::Result<> Midi::pump(Host& host, bool observe_only) {
  if (auto r = player_.synchronize(host); !r) return r;
  // Runs only on the step from playing to observing, not on each observing call.
  if (observe_only && !observing_) {
    if (auto r = player_.forget(host, false); !r) return r;
  }
  observing_ = observe_only;
  if (!link_.off() && vorn_native_audio::control::midi_host::control_seconds(host) - refreshed_at_ >= refresh_seconds) {
    if (auto r = refresh(host); !r) return r;
  }
  if (shared_->overflow.exchange(false, std::memory_order_acq_rel)) {
    if (state_.overflows != std::numeric_limits<std::uint64_t>::max()) ++state_.overflows;
    // After a lost packet the queue can no longer be trusted to be complete, a missing note-off
    // for instance, so all of it goes and the player forgets its notes. The flag is cleared again
    // below because a sender may have raised it during the discard.
    shared_->channel.discard(channel_capacity);
    shared_->overflow.store(false, std::memory_order_release);
    if (auto r = player_.forget(host, false); !r) return r;
    state_.error = busy_text;
  }
  // The stamp clock's offset from `mono_ns`, read between two `mono_ns` reads.
  const std::uint64_t a = mono_ns();
  const std::uint64_t u = stamp_clock_ns();
  const std::uint64_t b = mono_ns();
  // The mean of a and b without the overflow a + b could have: for 6 and 10, 2 + (12 >> 1) = 8.
  const std::uint64_t middle = (a & b) + ((a ^ b) >> 1);
  const Wide offset = static_cast<Wide>(middle) - static_cast<Wide>(u);
  // Skipped packets count towards the limit too, so a full channel of 1024 takes four calls to
  // drain.
  for (std::size_t taken = 0; taken < pump_packets; ++taken) {
    const auto packet = shared_->channel.try_receive();
    if (!packet) break;
    if (packet->generation != generation_) continue;
    ++packets_played_;
    if (observe_only) {
      if (auto r = player_.observe(host, packet->bytes()); !r) return r;
      continue;
    }
    const std::uint64_t at = packet_time(packet->stamp, packet->received, offset, u == 0);
    auto struck = player_.packet_at(host, packet->bytes(), at);
    if (!struck) return std::unexpected(std::move(struck.error()));
    if (*struck && lifecycle_) lifecycle_->resume_output_after(at);
  }
  return {};
}

vorn_base::Result<> Midi::panic(Host& host) {
  shared_->channel.discard(channel_capacity);
  shared_->overflow.store(false, std::memory_order_release);
  return player_.panic(host);
}

// Unlike panic, which throws the queue away, this first lets the player observe the queued packets
// of the current generation.
vorn_base::Result<> Midi::reset(Host& host) {
  for (std::size_t i = 0; i < channel_capacity; ++i) {
    const auto packet = shared_->channel.try_receive();
    if (!packet) break;
    if (packet->generation != generation_) continue;
    if (auto r = player_.observe(host, packet->bytes()); !r) return r;
  }
  shared_->overflow.store(false, std::memory_order_release);
  return player_.reset(host);
}

// The stored state supplies devices, status and errors; the link and the player supply the rest at
// the time of the call. The input is filled in only while a port is open.
NativeState Midi::snapshot() const {
  NativeState out = state_;
  out.enabled = !link_.off();
  if (const auto* open = link_.as<Link::Open>()) out.input = open->device;
  out.configuration = player_.configuration();
  out.held.clear();
  for (const auto& [key, note] : player_.held()) out.held.push_back({double(key), double(note)});
  out.pedalled.clear();
  for (const auto key : player_.pedalled()) out.pedalled.push_back(key);
  out.sustain = player_.sustain();
  out.wheel = player_.wheel();
  out.messages = player_.messages();
  return out;
}

}  // namespace vorn_native_window::midi
