// How the native session is doing, as the page reads it: the health with its
// phase and audio load counters, the audio clock, the mixer's shape, the
// output device and the state of saving. Written only, never read back; each
// record's `put` serves the text writer and the value writer alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-protocol/src/state/write.h"
#include "native-window/src/view/health.h"

namespace vorn_desktop_protocol {

enum class SessionPhase : std::uint8_t { Starting, Ready, Degraded, Closing, Closed, Failed };
std::string_view text(SessionPhase phase) noexcept;

struct AudioPressure {
  std::uint64_t overruns = 0;
  std::uint64_t late_notes = 0;
  std::uint64_t input_overruns = 0;  // 0 without audio input
  double callback_share = 0;         // of one buffer period, in steps of 0.001
  friend bool operator==(const AudioPressure&, const AudioPressure&) = default;
};

struct Health {
  SessionPhase phase = SessionPhase::Starting;
  bool ready = false;  // the phase is ready or degraded
  bool done = false;
  std::optional<std::string> error;  // present only when failed
  bool monitor = false;
  bool hard_muted = false;
  bool midi_out_enabled = false;
  bool link_audio_enabled = false;
  std::optional<AudioPressure> audio_pressure;  // none before the first status
  friend bool operator==(const Health&, const Health&) = default;
};

// What the health reads of the session's published status, as native-window
// views it.
using HealthStatus = vorn_native_window::view::HealthStatus;

// The application's close lifecycle phases as the audio host numbers them: 0
// starting, 1 open, 2 close requested, 3 page flushed, 4 saving before close
// failed, 5 closing, 6 flushing, 7 closed, 8 failed.
using LifecyclePhase = std::uint8_t;

// The health of a status in a lifecycle phase: an error fails it whatever the
// lifecycle says; while open it is ready once the host runs with its settings
// and stored data loaded, degraded when the output is unavailable or the
// output guard's mute holds (the output record says why).
Health health(LifecyclePhase phase, const HealthStatus& status);

struct AudioClock {
  double time = 0;  // seconds
  std::uint32_t sample_rate = 0;
  std::uint64_t held = 0;
  std::uint64_t leases = 0;
};

struct Configuration {
  std::uint64_t tracks = 6;
};

struct OutputState {
  std::string name;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::string sample_format;
  std::optional<std::string> device_id;
  bool available = false;
  bool changing = false;
  std::optional<std::string> error;
  std::uint32_t buffer = 0;
  std::optional<std::uint32_t> buffer_frames;
  std::optional<std::uint32_t> buffer_requested;
};

// The reasons a muted output gives when its worker reports no error.
inline constexpr std::string_view muted_after_delay = "Sound muted after a long audio delay";
inline constexpr std::string_view muted_after_bad_output = "Sound muted after invalid or clipped output";

struct StorageState {
  std::string label = "Session only";
  std::optional<std::string> error;
  std::optional<std::string> notice;
  bool loading = false;
  bool pending = false;
  bool needs_decision = false;
  bool can_retry = false;
};

template <typename Writer>
void put(Writer& out, SessionPhase phase) {
  out.string(text(phase));
}

template <typename Writer>
void put(Writer& out, const AudioPressure& p) {
  out.begin_object();
  write::member(out, "overruns", p.overruns);
  write::member(out, "lateNotes", p.late_notes);
  write::member(out, "inputOverruns", p.input_overruns);
  write::member(out, "callbackShare", p.callback_share);
  out.end_object();
}

template <typename Writer>
void put(Writer& out, const Health& h) {
  out.begin_object();
  write::member(out, "phase", h.phase);
  write::member(out, "ready", h.ready);
  write::member(out, "done", h.done);
  write::member(out, "error", h.error);
  write::member(out, "monitor", h.monitor);
  write::member(out, "hardMuted", h.hard_muted);
  write::member(out, "midiOutEnabled", h.midi_out_enabled);
  write::member(out, "linkAudioEnabled", h.link_audio_enabled);
  write::member(out, "audioPressure", h.audio_pressure);
  out.end_object();
}

// Text only: the clock travels in the events reply alone.
inline void put(vorn_base::json::TextWriter& out, const AudioClock& c) {
  out.begin_object();
  write::member(out, "time", c.time);
  write::member(out, "sampleRate", c.sample_rate);
  write::member(out, "held", c.held);
  write::member(out, "leases", c.leases);
  out.end_object();
}

template <typename Writer>
void put(Writer& out, const Configuration& c) {
  out.begin_object();
  write::member(out, "tracks", c.tracks);
  out.key("mixerStrips");
  out.begin_array();
  for (std::uint64_t t = 0; t < c.tracks; ++t) out.string("track" + std::to_string(t));
  out.string("master");
  out.end_array();
  write::member(out, "masterStrip", c.tracks);
  out.end_object();
}

template <typename Writer>
void put(Writer& out, const OutputState& o) {
  out.begin_object();
  write::member(out, "name", o.name);
  write::member(out, "sampleRate", o.sample_rate);
  write::member(out, "channels", o.channels);
  write::member(out, "sampleFormat", o.sample_format);
  write::member(out, "deviceId", o.device_id);
  write::member(out, "available", o.available);
  write::member(out, "changing", o.changing);
  write::member(out, "error", o.error);
  write::member(out, "buffer", o.buffer);
  write::member(out, "bufferFrames", o.buffer_frames);
  write::member(out, "bufferRequested", o.buffer_requested);
  out.end_object();
}

template <typename Writer>
void put(Writer& out, const StorageState& s) {
  out.begin_object();
  write::member(out, "label", s.label);
  write::member(out, "error", s.error);
  write::member(out, "notice", s.notice);
  write::member(out, "loading", s.loading);
  write::member(out, "pending", s.pending);
  write::member(out, "needsDecision", s.needs_decision);
  write::member(out, "canRetry", s.can_retry);
  out.end_object();
}

}  // namespace vorn_desktop_protocol
