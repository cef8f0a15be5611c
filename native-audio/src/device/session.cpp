/*
 * Opens the default output device, builds a renderer for it and runs the pair as one session until
 * a JSON report closes it. Opening splits the renderer up: its ports go to the host, shared
 * handles stay with the session, and the renderer itself moves into the output worker last. From
 * then on the session reaches the audio side through atomics in the context, the window-close fade
 * and calls on the worker. Each tick copies the worker's state into the session before pumping the
 * host. Ending closes the worker first, then collects from the host, then judges the counters.
 */
#include "native-audio/src/device/session.h"

#include <cmath>
#include <utility>

#include "audio-render/src/renderer/renderer.h"
#include "base/src/invariant.h"
#include "native-audio/src/audio_input/clock.h"
#include "native-audio/src/audio_send/attach.h"
#include "native-audio/src/capture/capture_buffer.h"
#include "native-audio/src/device/buffers.h"
#include "native-audio/src/device/native.h"
#include "platform/src/audio_input/alsa_backend.h"

namespace vorn_native_audio::device {

namespace json = vorn_base::json;
namespace audio = vorn_platform::audio;

namespace {

constexpr const char* audition_scope =
    "A finite score played by the shared voices through the track, instrument, room and master graph, captured "
    "before the monitor.";
constexpr const char* interactive_scope =
    "Continuous shared instruments and mixer with a bounded monitor and bounded trace retention; a full recording "
    "is kept only when one is asked for.";
constexpr const char* graph_kind = "shared-track-mixer";

// An empty optional becomes a default-constructed Value, so its key still appears in the report.
json::Value optional_value(const auto& v) { return v ? json::Value(*v) : json::Value(); }

json::Value mutes_value(const OutputMutes& m) {
  return json::Value{{"count", m.count},
                     {"lastAtSeconds", optional_value(m.last_at_seconds)},
                     {"lastAtFrame", optional_value(m.last_at_frame)},
                     {"latched", optional_value(m.latched)}};
}

// The stream code belongs to this layer and has its own text, so it is tested before the
// renderer's table is asked for a message.
std::string fault_text(std::uint32_t code) {
  if (code == vorn_audio_render::fault::stream) return std::string(stream_fault);
  return std::string(vorn_audio_render::fault::message(code));
}

}  // namespace

// No score goes into the mode here, so nothing is started during opening. A missing
// `capture_seconds` reaches the host as "no capture" with a length of 0.0.
vorn_base::Result<std::unique_ptr<DeviceSession>> DeviceSession::open_interactive(
    bool audible, bool hard_mute, std::optional<double> capture_seconds, lifecycle::Lifecycle lifecycle,
    MakeHost make, const OpenOptions& options) {
  Mode mode{true, audible, hard_mute, capture_seconds, nullptr};
  return open_mode(mode, std::move(lifecycle), make, options);
}

// Hard mute is the reverse of `audible`, so a silent audition cannot be given sound later:
// `set_monitor` refuses while `hard_mute_` holds. An audition also gets a lifecycle of its own
// instead of the caller's.
vorn_base::Result<std::unique_ptr<DeviceSession>> DeviceSession::open(bool audible,
                                                                      std::shared_ptr<const vorn_core::demo::Score> score,
                                                                      double seconds, MakeHost make,
                                                                      const OpenOptions& options) {
  Mode mode{false, audible, !audible, seconds, std::move(score)};
  return open_mode(mode, lifecycle::Lifecycle::make(), make, options);
}

vorn_base::Result<std::unique_ptr<DeviceSession>> DeviceSession::open_mode(const Mode& mode,
                                                                          lifecycle::Lifecycle lifecycle,
                                                                          const MakeHost& make,
                                                                          const OpenOptions& options) {
  std::shared_ptr<audio::Backend> layer = options.layer ? options.layer : system_layer();
  auto device = layer->default_output();
  if (device == nullptr) return std::unexpected(std::string(no_default_output));
  // From here on an early return destroys a half-built session, which is why the destructor tests
  // both the worker and the host before using them.
  std::unique_ptr<DeviceSession> s(new DeviceSession());
  s->device_name_ = device->name();
  auto config = device->default_output_config();
  if (!config) return std::unexpected("Device configuration: " + config.error());
  // Both ranges include their ends: 2 channels at 48000 pass, while 33 channels or a rate of 7999
  // are refused before a renderer is built.
  if (config->channels < 1 || config->channels > 32 || config->rate < 8'000 || config->rate > 192'000) {
    return std::unexpected(std::string(outside_bounds));
  }
  s->sample_format_text_ = std::string(audio::format_name(config->format));
  s->sample_rate_ = config->rate;
  s->channels_ = config->channels;
  s->hard_mute_ = mode.hard_mute;

  // The rate is fixed into the renderer here. `pump` later refreshes the device name, channels and
  // format, but `sample_rate_` keeps this value through to the report.
  auto made = render::Renderer::with_mix(s->sample_rate_, render::Mix{});
  if (!made) return std::unexpected(std::move(made.error()));
  auto renderer = std::make_unique<render::Renderer>(std::move(*made));
  renderer->engine().enable_track_workers();
  // Whatever the session or host needs from the renderer has to be taken before it moves into the
  // worker below. These two handles are kept because `finish` still reads them after the worker
  // has closed.
  s->workgroup_binding_ = renderer->engine().workgroup_control();
  s->window_close_fade_ = renderer->window_close_fade();
  auto port = renderer->take_port();
  auto click = renderer->take_click();
  VORN_INVARIANT(port && click, "a new device renderer still holds its host ports");
  // Copied out of the port now, since the port itself is moved into the host a few lines down.
  const std::shared_ptr<vorn_audio_render::Shared> shared = port->shared();
  // Hard mute wins over `audible`: with both set the session starts silent, and the opt-in starts
  // out false too.
  const bool monitor = mode.audible && !mode.hard_mute;
  shared->audible.store(monitor, std::memory_order_release);
  s->audible_opt_in_ = monitor;

  if (mode.interactive) {
    auto host = make(HostPorts{std::move(*port), std::move(*click), s->sample_rate_, mode.capture_seconds.has_value(),
                               mode.capture_seconds.value_or(0.0), true});
    if (!host) return std::unexpected(std::move(host.error()));
    s->host_ = std::move(*host);
    // Without a track port the session has no output clock, audio send, input capture or drum kit
    // sync, and `input_overruns` then reports 0.
    s->track_port_ = renderer->take_track_port();
    if (s->track_port_) {
      s->host_->attach_output_clock(s->track_port_->anchor);
      // A hard-muted session attaches no audio send at all, so its track audio is not offered
      // through that path either.
      if (!mode.hard_mute) {
        s->host_->attach_audio_send(
            audio_send::attach(shared, renderer->track_render().gate, lifecycle, s->track_port_->anchor));
      }
      // The capture state is shared before the port moves into the host, so its overrun count
      // stays readable from here.
      s->input_ = s->track_port_->input;
      std::shared_ptr<vorn_platform::audio_input::Backend> inputs = options.inputs;
      if (!inputs) inputs = std::make_shared<vorn_platform::audio_input::AlsaBackend>();
      auto attached = s->host_->attach_audio_tracks(std::move(*s->track_port_), std::move(inputs));
      // Moving from the port leaves the optional engaged around a moved-from value; the reset
      // makes it empty.
      s->track_port_.reset();
      if (!attached) return std::unexpected(std::move(attached.error()));
      if (auto synced = s->host_->sync_drum_kit(); !synced) return std::unexpected(std::move(synced.error()));
    }
  } else {
    // Guards the dereference on the next line. `open` always supplies a duration, so this only
    // matters to another caller of `open_mode`.
    if (!mode.capture_seconds) return std::unexpected(std::string(missing_duration));
    auto host = make(HostPorts{std::move(*port), std::move(*click), s->sample_rate_, true, *mode.capture_seconds, false});
    if (!host) return std::unexpected(std::move(host.error()));
    s->host_ = std::move(*host);
  }
  // The score starts before the worker is opened, so a refused score ends the opening with no
  // output worker to close.
  if (mode.score) {
    if (auto started = s->host_->start(mode.score); !started) return std::unexpected(std::move(started.error()));
  }

  // The worker is opened with this same context, which is how the session later sees its faults,
  // mutes and late callbacks.
  s->context_ = DeviceGlue::context(shared, s->sample_rate_, mode.hard_mute, lifecycle);
  // Ownership of the renderer leaves this function here; `renderer` must not be used below this
  // call.
  auto worker = DeviceWorker::open(layer, std::move(renderer), s->sample_rate_, s->context_,
                                   output_worker::RenderMode{mode.interactive, mode.audible}, options.callback_clock);
  if (!worker) return std::unexpected(std::move(worker.error()));
  s->worker_ = std::move(*worker);
  s->started_ns_ = audio_input::clock::mono_ns();
  s->available_ = true;
  return s;
}

// `finish` has already closed and released both sides when `finished_` is set. Otherwise the
// worker closes before the host recovers its side, and a session whose worker failed to open still
// lets its host clean up.
DeviceSession::~DeviceSession() {
  if (finished_) return;
  if (worker_) (void)worker_->close();
  if (host_) (void)host_->after_device_drop();
}

// Nanoseconds since the worker opened, as seconds: a difference of 2500000000 gives 2.5.
double DeviceSession::elapsed() const noexcept {
  return static_cast<double>(audio_input::clock::mono_ns() - started_ns_) / 1e9;
}

// The result is the reverse of the usual one: a string means the host refused, and nullopt means
// the music stopped.
std::optional<std::string> DeviceSession::stop_music() {
  auto stopped = host_->stop_music();
  if (!stopped) return std::move(stopped.error());
  return std::nullopt;
}

// A tick reports at most one error. A stopped worker comes first, then a renderer fault, then the
// host's own refusal, and last the notice left from stopping the music.
std::expected<void, TickError> DeviceSession::pump() {
  using Severity = TickError::Severity;
  // An ended worker is an error only if nobody asked it to close. Returning here leaves the
  // session's copies of the device state as the previous tick set them.
  if (worker_->ended() && !worker_->closing()) {
    return std::unexpected(TickError{Severity::Final, std::string(worker_stopped)});
  }
  const output_worker::State state = worker_->state();
  std::optional<std::string> notice;
  // Acts only on the change from available to unavailable. `available_` is updated right after, so
  // a device that stays away for ten ticks stops the music once.
  if (available_ && !state.available) notice = stop_music();
  available_ = state.available;
  device_name_ = state.output.name;
  channels_ = state.output.channels;
  sample_format_text_ = state.output.sample_format;

  auto ticked = host_->pump(elapsed());
  // Read after the host has been pumped, so a fault raised in the meantime ends this tick, and it
  // takes precedence over any error in `ticked`.
  if (const std::uint32_t code = context_.shared->fault(); code != 0) {
    return std::unexpected(TickError{Severity::Final, fault_text(code)});
  }
  if (!ticked) {
    // A full recording that refuses more ends an automation run; anything
    // else the controller shows while the session plays on.
    const Severity severity = host_->capture_refused() ? Severity::Final : Severity::Notice;
    return std::unexpected(TickError{severity, std::move(ticked.error())});
  }
  if (notice) return std::unexpected(TickError{Severity::Notice, std::move(*notice)});
  return {};
}

vorn_base::Result<> DeviceSession::set_buffer(std::uint32_t frames, output_worker::ReplyChannel reply) {
  if (!valid_buffer(frames)) return std::unexpected(std::string(output_worker::buffer_text));
  // A take in progress keeps both sides at the size it was recorded with.
  if (auto may = host_->may_resize_buffer(); !may) return may;
  // The input side is resized only after the worker has accepted the request; a refusal leaves the
  // input buffer as it was. The reply channel passes to the worker here, so the earlier refusals
  // reach the caller through the result alone.
  if (auto asked = worker_->set_buffer(frames, std::move(reply)); !asked) return asked;
  return host_->resize_input_buffer(frames);
}

bool DeviceSession::set_monitor(bool on) {
  const bool value = on && !hard_mute_ && available_;
  if (value) {
    // Counts changes from off to on, so it must look at the flag before the store below. Asking
    // for sound while it is already on leaves the count alone but still clears the latched fault.
    if (!monitor_enabled()) context_.signal->sound_on_count.fetch_add(1, std::memory_order_acq_rel);
    context_.lifecycle.output_fault().store(0, std::memory_order_release);
  }
  // Sticky: turning sound on and off again leaves it true, because `finish` has to know whether
  // nonzero samples were ever permitted.
  audible_opt_in_ = audible_opt_in_ || value;
  context_.shared->audible.store(value, std::memory_order_release);
  return value;
}

bool DeviceSession::monitor_enabled() const noexcept {
  return context_.shared->audible.load(std::memory_order_acquire);
}

output_worker::State DeviceSession::output_status() const { return worker_->state(); }

vorn_base::Result<> DeviceSession::select_output(std::optional<std::string> device,
                                                 output_worker::ReplyChannel reply) {
  return worker_->request(std::move(device), std::move(reply), false);
}

AudioPressure DeviceSession::audio_pressure() const {
  const output_worker::State state = worker_->state();
  return {state.overruns, context_.shared->late_voices.load(std::memory_order_acquire), input_overruns(),
          state.callback_share, context_.record->late_callbacks.load(std::memory_order_acquire)};
}

OutputMutes DeviceSession::output_mutes() const {
  const output_guard::Record& r = *context_.record;
  OutputMutes out;
  out.count = r.mutes.load(std::memory_order_acquire);
  // With no mutes the time and frame stay empty, which keeps "never muted" apart from a mute at
  // 0.0 seconds. The acquire load of the count keeps the two relaxed loads from moving ahead of
  // it.
  if (out.count > 0) {
    const std::uint64_t at = r.last_mute_ns.load(std::memory_order_relaxed);
    // The subtraction is unsigned, so a mute stamped before the session's start would wrap to a
    // huge number; it reads as 0.0 instead. A start of 1000000000 and a mute at 3500000000 give
    // 2.5.
    out.last_at_seconds = at > started_ns_ ? static_cast<double>(at - started_ns_) / 1e9 : 0.0;
    out.last_at_frame = r.last_mute_frame.load(std::memory_order_relaxed);
  }
  out.latched = output_worker::fault_text(context_.lifecycle.output_fault().load(std::memory_order_acquire));
  return out;
}

vorn_base::Result<> DeviceSession::test_output_sound() {
  if (auto tested = worker_->test_sound(); !tested) return tested;
  // An accepted test sound counts as opting in even with the monitor off; otherwise `finish` could
  // report its samples as a broken silence.
  audible_opt_in_ = true;
  return {};
}

// Leaves `audible_opt_in_` alone, so sound played before the fade is still accounted for at the
// end.
void DeviceSession::fade_for_window_close() {
  context_.shared->audible.store(false, std::memory_order_release);
  window_close_fade_->state.store(render::WindowCloseFade::requested, std::memory_order_release);
}

bool DeviceSession::window_close_drained() {
  // The fade is awaited only while an output is available, as of the last tick. With the device
  // gone, closing depends on the host's drain alone.
  if (available_ && window_close_fade_->state.load(std::memory_order_acquire) != render::WindowCloseFade::silent) {
    return false;
  }
  return host_->drained_but_tails();
}

// Callable only on an rvalue because it uses the session up: the worker and host are null
// afterwards, so `host()` and the calls that go through them are no longer valid.
Finished DeviceSession::finish(std::optional<std::string> error) && {
  finished_ = true;
  vorn_audio_render::Shared& shared = *context_.shared;
  // The drain state and helper count are taken before the close, so they describe the session as
  // it was while the worker still held the output.
  const bool drained = host_->drained_but_tails();
  const bool tails_drained = drained && shared.tail_frames.load(std::memory_order_acquire) == 0;
  const std::size_t helpers = workgroup_binding_ ? workgroup_binding_->joined_count() : 0;
  // Keeps the first error only, and one passed in by the caller beats them all. If the drain was
  // incomplete and no callback ran, the report names the drain.
  const auto note = [&error](std::string_view text) {
    if (!error) error = std::string(text);
  };
  if (!drained) note(undrained);

  if (auto closed = worker_->close(); !closed) note(closed.error());
  // After the close, so that a message the thread ended with shows.
  const output_worker::State state = worker_->state();
  // Failures from here on are noted instead of returned, so the remaining cleanup and the report
  // still happen.
  if (auto collected = host_->collect(); !collected) note(collected.error());
  if (auto dropped = host_->after_device_drop(); !dropped) note(dropped.error());
  const std::uint64_t callbacks = shared.callbacks.load(std::memory_order_acquire);
  const std::uint64_t nonzero = shared.audible_samples.load(std::memory_order_acquire);
  if (callbacks == 0) note(never_called);
  if (nonzero != 0 && !audible_opt_in_) note(silent_proof);

  // The host's report tells whether this was an interactive session, since the mode used at
  // opening is not kept. Its larger parts are moved out one by one below.
  HostReport hosted = host_->report();
  std::vector<vorn_base::Frame> frames = std::move(hosted.frames);
  double peak = 0.0;
  double squares = 0.0;
  std::uint64_t nonfinite = 0;
  for (const vorn_base::Frame& f : frames) {
    for (const float v : {f.left, f.right}) {
      if (!std::isfinite(v)) {
        ++nonfinite;
        // A NaN is counted but kept out of the sums, since adding one would turn `squares` into
        // NaN for good. An infinity is counted too, yet still goes into the peak and the sum.
        if (std::isnan(v)) continue;
      }
      peak = std::max(peak, static_cast<double>(std::fabs(v)));
      squares += static_cast<double>(v) * static_cast<double>(v);
    }
  }
  if (nonfinite > 0) note(nonfinite_capture);
  // Each frame holds two samples, hence the factor 2; the floor of 1 avoids 0/0 on an empty
  // capture. One frame of 0.6 and 0.8 sums to 1.0, which halves to 0.5 and gives about 0.707, with
  // a peak of 0.8.
  const double rms = std::sqrt(squares / std::max(1.0, 2.0 * static_cast<double>(frames.size())));
  const bool interactive = hosted.interactive;
  const bool monitor = monitor_enabled();

  json::Value report = json::Value::object();
  report["version"] = 1;
  report["kind"] = interactive ? "vorn-native-interactive-device" : "vorn-native-device-audition";
  // Success is settled here, so every check that calls `note` has to come earlier to count.
  report["success"] = !error.has_value();
  report["error"] = error ? json::Value(*error) : json::Value();
  report["scope"] = interactive ? interactive_scope : audition_scope;
  // Name, channels, format and availability are the session's copies from the last tick, while the
  // error, route changes and buffer size come from the worker's state read after the close.
  report["device"] = json::Value{
      {"name", device_name_},
      {"sampleRate", sample_rate_},
      {"channels", channels_},
      {"sampleFormat", sample_format_text_},
      {"audibleOptIn", audible_opt_in_},
      {"gain", monitor ? hosted.volume : 0.0},
      {"monitorEnabled", monitor},
      {"hardMute", hard_mute_},
      {"callbacks", callbacks},
      {"nonzeroOutputSamples", nonzero},
      {"pauseError", nullptr},
      {"outputWorkerJoined", true},
      {"outputState", {{"available", available_}, {"error", state.error ? json::Value(*state.error) : json::Value()}}},
      {"outputMutes", mutes_value(output_mutes())},
      {"routeChanges", state.route_changes},
      {"realtimeWarnings", state.realtime_warnings},
      {"workgroupHelpers", helpers},
      {"parallelTrackBlocks", shared.track_blocks.load(std::memory_order_acquire)},
      {"helperTrackJobs", shared.track_jobs.load(std::memory_order_acquire)},
      {"parallelMixBlocks", shared.mix_blocks.load(std::memory_order_acquire)},
      // Mix jobs run on the audio thread alone.
      {"helperMixJobs", 0},
      {"errorKind", state.error_kind ? json::Value(*state.error_kind) : json::Value()},
      {"bufferFrames", state.output.buffer_frames ? json::Value(*state.output.buffer_frames) : json::Value()}};
  report["graph"] = json::Value{{"kind", graph_kind},
                                {"recordingTap", "pre-master"},
                                {"clickGain", 0.5},
                                {"volume", hosted.volume},
                                {"reverb", hosted.reverb},
                                {"mixer", std::move(hosted.mixer)}};
  // The hash and frame count are taken while `frames` is still whole; it is moved into the result
  // near the end.
  json::Value capture{{"frames", frames.size()},
                      {"channels", 2},
                      {"format", "IEEE-float32-WAV"},
                      {"fnv1a64", capture::hash_text(capture::fnv1a64_frames(frames))},
                      {"peak", peak},
                      {"rms", rms},
                      {"nonfinite", nonfinite}};
  if (interactive) capture["stream"] = std::move(hosted.stream);
  report["capture"] = std::move(capture);
  report["clock"] = json::Value{{"renderedFrames", shared.position.load(std::memory_order_acquire)},
                                {"wallSeconds", elapsed()},
                                {"tickMs", 25.0},
                                {"lateStarts", shared.late_voices.load(std::memory_order_acquire)},
                                {"captureDropped", shared.capture_dropped.load(std::memory_order_acquire)},
                                {"callbackFault", shared.stored_fault.load(std::memory_order_acquire)}};
  report["completion"] =
      json::Value{{"reason", hosted.stop_reason ? std::move(*hosted.stop_reason) : std::string("running")},
                  {"tailsDrainedBeforeDeviceDrop", tails_drained},
                  {"windowCloseMonitorSilent",
                   window_close_fade_->state.load(std::memory_order_acquire) == render::WindowCloseFade::silent}};
  report["cleanup"] = std::move(hosted.cleanup);
  report["events"] = std::move(hosted.events);
  report["commands"] = std::move(hosted.commands);
  // The same figures as `audio_pressure`, but built from the state already read after the close,
  // so the whole report rests on one snapshot of the worker.
  const AudioPressure pressure{state.overruns, shared.late_voices.load(std::memory_order_acquire), input_overruns(),
                               state.callback_share, context_.record->late_callbacks.load(std::memory_order_acquire)};
  report["audioPressure"] = json::Value{{"overruns", pressure.overruns},
                                        {"lateNotes", pressure.late_notes},
                                        {"inputOverruns", pressure.input_overruns},
                                        {"callbackShare", pressure.callback_share},
                                        {"lateCallbacks", pressure.late_callbacks}};
  // These three keys are absent from an audition's report, as is the capture's `stream`.
  if (interactive) {
    report["traceRetention"] = std::move(hosted.traces);
    report["looper"] = std::move(hosted.looper);
    report["instruments"] = std::move(hosted.instruments);
  }
  Finished out{std::move(frames), std::move(report), sample_rate_};
  // Released in the destructor's order, worker before host, once the result owns everything it
  // needs.
  worker_.reset();
  host_.reset();
  return out;
}

}  // namespace vorn_native_audio::device
