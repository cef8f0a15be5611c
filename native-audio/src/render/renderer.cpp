/*
 * Drives one device buffer through two stages, chunk by chunk: `prepare` lays clip audio and then
 * monitored input on the track buses, and the engine mixes the buses marked active into the
 * samples. `with_mix` builds both stages and the control ends that share their routes, input words
 * and anchor. The order inside `output` matters: the anchor is stored before an engine call is
 * made, and the fade state is judged on both sides of them.
 */
#include "native-audio/src/render/renderer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "audio-render/src/input/input.h"
#include "base/src/invariant.h"
#include "native-audio/src/render/entropy.h"

namespace vorn_native_audio::render {

namespace {

using vorn_base::Frame;

// At 48,000 Hz this gives 960 frames. The floor of 1 matters because `add_monitor` divides by the
// result: a rate of 0 counts as 1 and rounds to 0 frames before the floor lifts it.
std::uint32_t ramp_frames_at(std::uint32_t sample_rate) noexcept {
  const double rate = static_cast<double>(std::max<std::uint32_t>(sample_rate, 1));
  return static_cast<std::uint32_t>(std::max<long>(std::lround(rate * ramp_seconds), 1));
}

}  // namespace

// The six buses lie back to back in one vector, `chunk_frames` apart, and are sized here so that
// the callback never has to grow them.
TrackRender::TrackRender(audio_input::resample::MonitorResampler monitor, audio_input::clips::ClipPlayer clips,
                         std::shared_ptr<Routes> routes, std::shared_ptr<audio_input::capture::InputShared> input,
                         std::shared_ptr<vorn_audio_render::Shared> shared,
                         std::shared_ptr<audio_input::clock::AnchorCell> anchor, std::uint32_t sample_rate)
    : monitor_(std::move(monitor)),
      clips_(std::move(clips)),
      routes_(std::move(routes)),
      input_(std::move(input)),
      shared_(std::move(shared)),
      anchor_(std::move(anchor)),
      buses_(track_buses * chunk_frames),
      monitor_frames_(chunk_frames),
      ramp_frames_(ramp_frames_at(sample_rate)) {}

std::array<bool, track_buses> TrackRender::prepare(std::size_t frames) noexcept VORN_NONBLOCKING {
  VORN_INVARIANT(frames <= chunk_frames, "a track render chunk is at most 4,096 frames");
  std::array<bool, track_buses> active{};
  std::array<vorn_base::Frames, track_buses> buses;
  for (std::size_t i = 0; i < track_buses; ++i) buses[i] = {buses_.data() + i * chunk_frames, frames};
  // Clips come first because `add_monitor` adds its input to what the bus already holds. The
  // position is read anew for each chunk.
  clips_.render(shared_->position.load(std::memory_order_acquire), frames, buses, active);
  monitor_.render_at({monitor_frames_.data(), frames}, audio_input::clock::mono_ns());
  const bool routed = input_->monitoring.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < track_buses; ++i) {
    const float gain = input_->gains[i].load(std::memory_order_relaxed);
    // With monitoring off, every route reads as 0, whatever the tracks have stored.
    const std::uint8_t route = routed ? (*routes_)[i].load(std::memory_order_acquire) : std::uint8_t{0};
    if (route == 0) {
      // An unrouted bus follows its gain without a glide, so a track that is routed later starts
      // at the gain it has by then. Its `active` flag stays as the clip player set it.
      ramps_[i] = Ramp{gain, gain, 0.0f, 0};
      continue;
    }
    active[i] = true;
    add_monitor(i, route, gain, frames);
  }
  return active;
}

void TrackRender::add_monitor(std::size_t bus, std::uint8_t route, float gain, std::size_t frames) noexcept {
  Ramp& r = ramps_[bus];
  Frame* out = buses_.data() + bus * chunk_frames;
  for (std::size_t j = 0; j < frames; ++j) {
    // A new target restarts the glide from the gain reached so far, so a change in mid-glide makes
    // no jump. Going from 1.0 to 0.5 over 960 frames steps by about -0.00052 a frame.
    if (gain != r.target || std::isnan(gain) || std::isnan(r.target)) {
      r.target = gain;
      r.remaining = ramp_frames_;
      r.step = (r.target - r.current) / static_cast<float>(r.remaining);
    }
    if (r.remaining > 0) {
      --r.remaining;
      // The last frame lands on the target exactly, whatever the steps summed to.
      r.current = r.remaining == 0 ? r.target : r.current + r.step;
    }
    const Frame x = monitor_frames_[j];
    // Routes 1 and 2 put one input channel on both sides; any other nonzero route passes the
    // stereo frame through.
    const Frame in = route == 1 ? Frame{x.left, x.left} : route == 2 ? Frame{x.right, x.right} : x;
    out[j].left += r.current * in.left;
    out[j].right += r.current * in.right;
  }
}

Renderer::Renderer(vorn_audio_render::Prepared prepared, TrackRender track_render, TrackPort track_port)
    : engine_(std::move(prepared.renderer)),
      track_render_(std::move(track_render)),
      window_close_fade_(std::make_shared<WindowCloseFade>()),
      track_port_(std::move(track_port)),
      port_(std::move(prepared.port)),
      click_(std::move(prepared.click)) {}

vorn_base::Result<Renderer> Renderer::with_mix(std::uint32_t sample_rate, const Mix& mix) {
  const vorn_audio_render::NoiseSource noise = [](std::size_t count) { return host_entropy(count); };
  auto prepared = vorn_audio_render::Renderer::prepare(sample_rate, 0, mix.pads, mix.limiter, mix.routing, noise);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  audio_input::TrackRings rings = audio_input::track_rings(sample_rate);
  auto routes = std::make_shared<Routes>();
  // Fetched while `prepared` is still whole; it is moved into the renderer below.
  const std::shared_ptr<vorn_audio_render::Shared> shared = prepared->port.shared();
  TrackRender track_render(std::move(rings.monitor), std::move(rings.player), routes, rings.input, shared,
                           rings.anchor, sample_rate);
  // The render side above took copies of the input, routes and anchor handles, so moving them here
  // leaves both sides holding the same objects. Building the port first would hand the render side
  // empty pointers.
  TrackPort track_port{std::move(rings.clips), std::move(rings.processor), std::move(rings.record),
                       std::move(rings.input), std::move(routes), std::move(rings.anchor)};
  Renderer out(std::move(*prepared), std::move(track_render), std::move(track_port));
  out.sample_rate_ = sample_rate;
  return out;
}

// Both tests are needed: a mute that was just set still sounds until the gain ramp has come down
// to zero.
bool Renderer::fully_muted() noexcept {
  return engine_.mixer().muted() && engine_.mixer().gain_ramp().value == 0.0f;
}

template <class Sample>
void Renderer::output(std::span<Sample> samples, std::size_t channels, std::optional<Timing> timing) noexcept {
  vorn_audio_render::Shared& shared = engine_.shared();
  // The zero test comes first, as it guards the remainder and the division below. Such a buffer
  // stores no anchor and leaves the fade state alone.
  if (channels == 0 || samples.size() % channels != 0) {
    // The engine records the invalid buffer as its fault and silences it.
    engine_.output_inner(samples, channels, vorn_audio_render::input::InputBuses{}, false, true,
                         shared.audible.load(std::memory_order_acquire));
    return;
  }
  const std::size_t frames = samples.size() / channels;
  // Stored before the anchor, so a reader that sees this buffer's anchor also sees its length.
  shared.device_frames.store(static_cast<std::uint32_t>(std::min<std::size_t>(frames, UINT32_MAX)),
                             std::memory_order_release);
  const std::uint64_t now = audio_input::clock::mono_ns();
  WindowCloseFade& fade = *window_close_fade_;
  const bool was_silent = fade.state.load(std::memory_order_acquire) == WindowCloseFade::requested && fully_muted();
  const Timing t = timing.value_or(Timing{now, now});
  // Pairs the position from before this buffer's engine calls with the buffer's own instants, so a
  // reader can relate the two.
  track_render_.anchor().store({shared.position.load(std::memory_order_acquire), t.playback_ns, t.callback_ns, now,
                                sample_rate_});
  // A buffer of 10,000 frames is rendered as 4,096, 4,096 and 1,808.
  for (std::size_t f0 = 0; f0 < frames; f0 += chunk_frames) {
    const std::size_t f = std::min(chunk_frames, frames - f0);
    const std::array<bool, track_buses> active = track_render_.prepare(f);
    vorn_audio_render::input::InputBuses buses;
    for (std::size_t i = 0; i < track_buses; ++i)
      if (active[i]) buses.buses[i] = track_render_.bus(i, f);
    // The offset and length count interleaved samples, hence the factor `channels`; the buses
    // count frames.
    engine_.output_inner(samples.subspan(f0 * channels, f * channels), channels, buses, false, true,
                         shared.audible.load(std::memory_order_acquire));
  }
  // Silent only once a whole buffer both began and ended at zero gain.
  if (was_silent && fully_muted()) fade.state.store(WindowCloseFade::silent, std::memory_order_release);
}

void Renderer::output_to_device_at(std::span<float> samples, std::size_t channels,
                                   std::optional<Timing> timing) noexcept VORN_NONBLOCKING {
  output(samples, channels, timing);
}
void Renderer::output_to_device_at(std::span<std::int16_t> samples, std::size_t channels,
                                   std::optional<Timing> timing) noexcept VORN_NONBLOCKING {
  output(samples, channels, timing);
}
void Renderer::output_to_device_at(std::span<std::uint16_t> samples, std::size_t channels,
                                   std::optional<Timing> timing) noexcept VORN_NONBLOCKING {
  output(samples, channels, timing);
}

std::size_t Renderer::set_track_workgroup(vorn_audio_render::track_workers::workgroup::Handle group) {
  const auto control = engine_.workgroup_control();
  if (!control) return 0;
  // The handle goes when this call returns, whichever way it went.
  return control->bind(std::move(group));
}

}  // namespace vorn_native_audio::render
