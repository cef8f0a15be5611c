#include "desktop/src/delivery/state.h"

#include <array>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "base/src/json_writer.h"
#include "base/src/unicode.h"
#include "core/src/midi_input/write.h"
#include "desktop/src/library/library.h"
#include "desktop/src/sound/sound.h"
#include "desktop-protocol/src/state/music.h"
#include "desktop-protocol/src/state/write.h"

namespace vorn_desktop::delivery {

namespace json = vorn_base::json;
namespace session = vorn_native_window::session;
using protocol::StateChange;
using protocol::StateKind;
using namespace std::string_view_literals;

namespace {

template <typename T>
json::Value value_of(const T& record) {
  json::ValueWriter out;
  protocol::write::scalar(out, record);
  return out.take();
}

std::optional<std::string> lossy(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return vorn_base::unicode::lossy_text(*text);
}

constexpr std::array builtin_names{"glass"sv, "wurlitzer"sv, "vibraphone"sv, "waves"sv,
                                   "ice"sv,   "rhodes"sv,    "organ"sv,      "piano"sv};

protocol::MusicState music_of(const vorn_native_audio::control::Snapshot& host) {
  protocol::MusicState m;
  // The host publishes a snapshot only once it runs with its settings.
  m.initialized = true;
  m.revision = host.settings_revision;
  if (const std::string* custom = host.player_choice.custom()) {
    m.instrument = *custom;
  } else if (host.player_index < builtin_names.size()) {
    m.instrument = std::string(builtin_names[host.player_index]);
  }
  // The status carries no music settings object yet: the page keeps its own.
  m.preferences = std::nullopt;
  m.scene = json::Value();
  return m;
}

protocol::StorageState storage_of(const vorn_native_window::persistence::StorageStatus& s) {
  protocol::StorageState out;
  out.label = std::string(s.label);
  out.error = lossy(s.error);
  out.notice = lossy(s.notice);
  out.loading = s.loading;
  out.pending = s.pending;
  out.needs_decision = s.needs_decision;
  out.can_retry = s.can_retry;
  return out;
}

vorn_core::midi_input::NativeDevice lossy_device(vorn_core::midi_input::NativeDevice d) {
  d.id = vorn_base::unicode::lossy_text(d.id);
  d.name = vorn_base::unicode::lossy_text(d.name);
  return d;
}

vorn_core::midi_input::NativeState lossy_midi(vorn_core::midi_input::NativeState m) {
  if (m.input) m.input = lossy_device(*m.input);
  if (m.chosen) m.chosen = lossy_device(*m.chosen);
  for (auto& d : m.devices) d = lossy_device(std::move(d));
  m.status = vorn_base::unicode::lossy_text(m.status);
  m.error = lossy(m.error);
  return m;
}

json::Value midi_value(const vorn_core::midi_input::NativeState& state) {
  json::ValueWriter out;
  vorn_core::midi_input::put(out, lossy_midi(state));
  return out.take();
}

}  // namespace

protocol::Health health(protocol::LifecyclePhase phase, const session::Status& status) {
  protocol::HealthStatus s;
  s.error = lossy(status.error);
  s.running = status.running;
  s.done = status.done;
  s.storage_loading = status.storage.loading;
  if (status.host) s.host_settings_initialized = true;
  if (status.output) s.output_available = status.output->available;
  s.monitor = status.monitor;
  s.hard_muted = status.hard_muted;
  s.midi_out_enabled = status.midi_out_enabled;
  s.link_audio_enabled = status.link_audio_enabled;
  if (status.audio_pressure) {
    const auto& p = *status.audio_pressure;
    s.audio_pressure = protocol::AudioPressure{.overruns = p.overruns,
                                               .late_notes = p.late_notes,
                                               .input_overruns = p.input_overruns,
                                               .callback_share = p.callback_share};
  }
  return protocol::health(phase, s);
}

std::optional<protocol::OutputState> output(
    const std::optional<vorn_native_audio::device::output_worker::State>& status) {
  if (!status) return std::nullopt;
  protocol::OutputState o;
  o.name = vorn_base::unicode::lossy_text(status->output.name);
  o.sample_rate = status->output.sample_rate;
  o.channels = status->output.channels;
  o.sample_format = vorn_base::unicode::lossy_text(status->output.sample_format);
  o.device_id = lossy(status->device_id);
  o.available = status->available;
  o.changing = status->changing;
  o.error = lossy(status->error);
  o.buffer = status->buffer_requested;
  o.buffer_frames = status->output.buffer_frames;
  o.buffer_requested = status->output.buffer;
  return o;
}

void StateDelivery::small(StateChange change, std::vector<StateChange>& changes) {
  auto& sent = sent_[static_cast<std::size_t>(change.kind)];
  if (sent && json::same(*sent, change.value)) return;
  sent = change.value;
  changes.push_back(std::move(change));
}

void StateDelivery::build(protocol::LifecyclePhase phase, const session::Status& status, const Extras& extras,
                          std::vector<StateChange>& changes) {
  if (extras.capture) small({StateKind::InstrumentCapture, *extras.capture}, changes);
  if (extras.songs) small({StateKind::Songs, *extras.songs}, changes);

  const LibraryMark mark = extras.catalog
                               ? LibraryMark{LibraryMarkKind::catalog, extras.catalog->revision()}
                               : LibraryMark{LibraryMarkKind::no_catalog, 0};
  if (library_mark_.kind == LibraryMarkKind::never || !(library_mark_ == mark)) {
    library_mark_ = mark;
    json::Value library = extras.catalog ? value_of(library::state(extras.catalog->snapshot())) : json::Value();
    small({StateKind::Library, std::move(library)}, changes);
  }

  small({StateKind::Health, value_of(health(phase, status))}, changes);
  small({StateKind::Configuration, value_of(protocol::Configuration{})}, changes);
  small({StateKind::Storage, value_of(storage_of(status.storage))}, changes);
  small({StateKind::Output, value_of(output(status.output))}, changes);

  if (status.host) {
    small({StateKind::Midi, midi_value(status.midi)}, changes);
    small({StateKind::Music, value_of(music_of(*status.host))}, changes);
    // The status carries no audio track part yet.
    small({StateKind::AudioTracks, json::Value()}, changes);
    small({StateKind::SoundFields, value_of(sound::state(status.host->sound_state))}, changes);
  }

  // The status carries no loop snapshot yet: both kinds go once as null.
  if (!loop_delivered_) {
    changes.push_back({StateKind::Loop, json::Value()});
    changes.push_back({StateKind::Drums, json::Value()});
    loop_delivered_ = true;
  }

  small({StateKind::DrumKits, value_of(library::builtin_kits())}, changes);
  small({StateKind::Transport, json::Value()}, changes);
}

vorn_base::Result<protocol::StateDelta> StateDelivery::read(protocol::LifecyclePhase phase, session::Status status,
                                                            const Extras& extras, std::uint64_t after) {
  // A record that cannot be written must not end the main thread with the
  // user's unsaved work: the poll fails and the next one tries again.
  const auto kept_sent = sent_;
  const auto kept_mark = library_mark_;
  const bool kept_loop = loop_delivered_;
  try {
    std::vector<StateChange> changes;
    build(phase, status, extras, changes);
    log_.record(changes);
    protocol::StateDelta delta = log_.reply(after);
    // The answer is written as text later: prove now that it can be.
    std::string text;
    json::TextWriter out(text);
    protocol::put(out, delta);
    return delta;
  } catch (const std::exception& e) {
    sent_ = kept_sent;
    library_mark_ = kept_mark;
    loop_delivered_ = kept_loop;
    return std::unexpected(std::string("VORN could not read its state: ") + e.what());
  }
}

}  // namespace vorn_desktop::delivery
