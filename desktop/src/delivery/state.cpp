/*
 * Turns a session status and the records of other services into JSON changes by page kind and
 * answers a poll with what the log holds after the caller's revision. `read` saves the comparison
 * state, lets `build` collect the changes, records them and asks the log for the reply; an
 * exception puts the saved state back and becomes an error text. The helpers before `build` copy
 * snapshot fields into protocol records. Cheap kinds go through `small`, which compares finished
 * JSON, while racks, loop and drums bypass it and keep marks of their own, because they are
 * compared before anything is written.
 */
#include "desktop/src/delivery/state.h"

#include <array>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/src/json_writer.h"
#include "base/src/unicode.h"
#include "core/src/midi_input/write.h"
#include "core/src/rack/view.h"
#include "core/src/song_control/public_document.h"
#include "desktop/src/delivery/audio_tracks.h"
#include "desktop/src/library/library.h"
#include "desktop/src/sound/sound.h"
#include "desktop-protocol/src/state/music.h"
#include "desktop-protocol/src/state/write.h"
#include "native-window/src/view/drum_samples.h"
#include "native-window/src/view/health.h"
#include "native-window/src/view/host.h"
#include "native-window/src/view/loop.h"
#include "native-window/src/view/sound.h"

namespace vorn_desktop::delivery {

namespace json = vorn_base::json;
namespace session = vorn_native_window::session;
using protocol::StateChange;
using protocol::StateKind;
using namespace std::string_view_literals;

namespace {

// Runs a protocol record through its own writer into a JSON value instead of text, which gives
// `small` something it can compare and keep.
template <typename T>
json::Value value_of(const T& record) {
  json::ValueWriter out;
  protocol::write::scalar(out, record);
  return out.take();
}

// None stays none, so a missing error remains distinct from an empty one; only text that is
// present is converted.
std::optional<std::string> lossy(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return vorn_base::unicode::lossy_text(*text);
}

// `music_of` indexes this list with the host's player index, so the order is part of the contract:
// 0 is "glass" and 8 is "lofi". Reordering it would show the wrong instrument without any error.
constexpr std::array builtin_names{"glass"sv, "wurlitzer"sv, "vibraphone"sv, "waves"sv, "ice"sv,
                                   "rhodes"sv, "organ"sv,     "piano"sv,      "lofi"sv};

// A custom instrument wins over the built-in index. Without one, an index of 9 or more matches no
// name and leaves `instrument` at the record's default instead of reading past the list.
protocol::MusicState music_of(const vorn_native_window::view::HostSnapshot& host) {
  protocol::MusicState m;
  m.initialized = host.restored_revision.has_value();
  m.revision = host.settings_revision;
  if (const std::string* custom = host.player_choice.custom()) {
    m.instrument = *custom;
  } else if (host.player_index < builtin_names.size()) {
    m.instrument = std::string(builtin_names[host.player_index]);
  }
  m.preferences = protocol::preferences_of(host.music_settings);
  m.piano = protocol::PianoState{.queued = host.piano.queued,
                                 .preparing = host.piano.preparing,
                                 .cached = host.piano.cached,
                                 .pending = host.piano.pending,
                                 .loaded = host.piano.loaded,
                                 .error = lossy(host.piano.error)};
  // No scene is sent as a null value; `scene_opened` carries the host's own count beside it.
  m.scene = host.scene ? *host.scene : json::Value();
  m.scene_opened = host.scenes_opened;
  return m;
}

protocol::ClickState click_of(const vorn_native_window::view::HostSnapshot& host) {
  protocol::ClickState c;
  c.enabled = host.click.enabled;
  c.count_in = host.click.count_in;
  // A stopped host has nothing armed or sounding.
  if (!host.stopped) {
    // The host's state is a plain byte, so it is checked against the highest mode before the cast;
    // a larger value becomes `Off` rather than an enumerator that does not exist.
    c.state = host.click.state <= static_cast<std::uint8_t>(protocol::ClickMode::Sounding)
                  ? static_cast<protocol::ClickMode>(host.click.state)
                  : protocol::ClickMode::Off;
    c.beat = host.click.beat;
  }
  return c;
}

using vorn_native_window::view::LoopSnapshot;

// Carries the loop fields that `loop_unchanged` does not look at, such as position, tempo and the
// notes of the current pass. A change in these alone therefore reaches the page without the loop
// being written again.
protocol::TransportState transport_of(const LoopSnapshot& loop) {
  protocol::TransportState t;
  t.state = loop.publication;
  t.position = loop.position;
  t.tempo = loop.tempo;
  if (loop.pass_notes) t.pass = *loop.pass_notes;
  t.can_undo = loop.can_undo;
  t.can_redo = loop.can_redo;
  t.answered = loop.answered;
  return t;
}

// Folds both empty cases, no document and an empty pointer, into null. The result borrows from the
// snapshot, so it must not be used after `loop` is gone.
const vorn_core::looper::Document* document_of(const LoopSnapshot& loop) {
  return loop.document && *loop.document ? &**loop.document : nullptr;
}

// Lists the snapshot lacks stay at the record's defaults. This copies whole lists and writes the
// document, which is why `build` calls it only after `loop_unchanged` has said no.
protocol::LoopData loop_of(const LoopSnapshot& loop) {
  protocol::LoopData l;
  l.revision = loop.revision;
  if (loop.notes) l.notes = *loop.notes;
  if (loop.regions) l.regions = *loop.regions;
  if (loop.takes) l.takes = *loop.takes;
  if (loop.instrument_ids) l.instruments.assign(loop.instrument_ids->begin(), loop.instrument_ids->end());
  l.quantize = loop.quantize;
  if (const auto* document = document_of(loop)) {
    auto written = vorn_core::song_control::public_document(*document);
    // Caught by `read`: the poll answers the text and the app keeps running.
    if (!written) throw std::runtime_error("the loop document could not be written: " + written.error());
    l.document = std::move(*written);
  }
  return l;
}

namespace ds = vorn_native_window::view::drum_samples;

protocol::DrumSamplesState drum_samples_of(const ds::DrumSampleSnapshot& s) {
  protocol::DrumSamplesState out;
  // Each pad gets an entry in pad order, even one without a sample, which keeps the default kind.
  // Skipping such pads would shift the positions of those after them.
  for (const ds::PadSource& pad : s.pads) {
    protocol::DrumPadSource source;
    if (const auto* sample = std::get_if<ds::PadSource::Sample>(&pad.source)) {
      source.kind = protocol::DrumPadSource::Sample{sample->name, sample->missing, sample->loading};
    }
    out.pads.push_back(std::move(source));
  }
  out.importing = s.importing;
  out.notice = s.notice;
  return out;
}

std::vector<protocol::DrumKit> drum_kits_of(const ds::DrumSampleSnapshot& s) {
  std::vector<protocol::DrumKit> out;
  for (const auto& kit : s.kits) out.push_back(protocol::DrumKit{kit.id, kit.name, kit.user});
  return out;
}

// The revision is sent even without a document or drums; the machine then stays at its default.
// Everything here comes from the revision and the document, so the loop's comparison also covers
// this kind.
protocol::DrumState drums_of(const LoopSnapshot& loop) {
  protocol::DrumState d;
  d.revision = loop.revision;
  if (const auto* document = document_of(loop); document && document->drums) {
    d.machine = *document->drums;
    d.kit_changed = document->drums->kit_changed();
  }
  return d;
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

// Works on its own copy, so the status snapshot keeps the original bytes. The chosen device is
// converted separately from the device list, by the same function, so equal ids remain equal after
// conversion.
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

// The error is set again from the raw status after `health_status` has filled the record, so the
// converted text is the one that is sent.
protocol::Health health(protocol::LifecyclePhase phase, const session::Status& status) {
  protocol::HealthStatus s = vorn_native_window::view::health_status(status);
  s.error = lossy(status.error);
  if (status.host) s.host_settings_initialized = true;
  return protocol::health(phase, s);
}

std::optional<protocol::OutputState> output(
    const std::optional<vorn_native_window::view::OutputState>& status) {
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

// True only when a loop state was delivered before and the new one would write the same loop and
// drums. No loop counts as unchanged only if the last delivery had none either. Any field newly
// written by `loop_of` or `drums_of` must be covered here, or its changes would not reach the
// page.
bool StateDelivery::loop_unchanged(const std::optional<LoopSnapshot>& loop) const {
  if (!loop_delivered_) return false;
  if (!loop || !last_loop_) return !loop && !last_loop_;
  const LoopSnapshot& a = *loop;
  const LoopSnapshot& b = *last_loop_;
  if (a.revision != b.revision || a.quantize != b.quantize) return false;
  if (a.notes != b.notes || a.regions != b.regions || a.takes != b.takes || a.document != b.document) return false;
  // Instrument ids get a second chance: a different list object with equal contents still counts
  // as unchanged. The lists above are not compared by content.
  if (a.instrument_ids == b.instrument_ids) return true;
  return a.instrument_ids && b.instrument_ids && *a.instrument_ids == *b.instrument_ids;
}

// There is one remembered value for each kind, empty until its first delivery. A first null is
// therefore delivered, while a second null equals the remembered one and is dropped.
void StateDelivery::small(StateChange change, std::vector<StateChange>& changes) {
  auto& sent = sent_[static_cast<std::size_t>(change.kind)];
  if (sent && json::same(*sent, change.value)) return;
  // The value is copied before `change` is moved into the list; the other order would remember a
  // moved-from value.
  sent = change.value;
  changes.push_back(std::move(change));
}

void StateDelivery::build(protocol::LifecyclePhase phase, const session::Status& status, const Extras& extras,
                          std::vector<StateChange>& changes) {
  if (extras.capture) small({StateKind::InstrumentCapture, *extras.capture}, changes);
  if (extras.songs) small({StateKind::Songs, *extras.songs}, changes);

  // The mark holds a kind as well as a revision, so a catalog at revision 0 is not mistaken for
  // having no catalog. The snapshot is taken and written only when the mark moves, and `small`
  // still drops the result if its JSON came out the same.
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
  small({StateKind::Output, value_of(output(vorn_native_window::view::output_state(status)))}, changes);

  const auto* host = status.host ? &*status.host : nullptr;
  const auto drums = ds::drum_samples_of(status);
  // Without a host these kinds produce no change at all, not a null, so what was delivered for
  // them earlier stands.
  if (host) {
    small({StateKind::Midi, midi_value(status.midi)}, changes);
    small({StateKind::Music, value_of(music_of(*host))}, changes);
    const auto tracks = vorn_native_window::view::audio_tracks_of(status);
    small({StateKind::AudioTracks, tracks ? value_of(audio_tracks::state(*tracks)) : json::Value()}, changes);
    if (const auto sounds = vorn_native_window::view::sound::sound_of(status)) {
      small({StateKind::SoundFields, value_of(sound::state(*sounds))}, changes);
    }
    if (drums) small({StateKind::DrumSamples, value_of(drum_samples_of(*drums))}, changes);
    const std::optional<std::uint64_t> racks =
        host->racks ? std::optional<std::uint64_t>(host->racks->revision) : std::nullopt;
    // The flag is needed for the first poll: with no racks, `racks` and `rack_revision_` are both
    // none and compare equal, so the null would otherwise not be sent. Racks skip `small` so that
    // an unchanged revision costs no JSON.
    if (!racks_delivered_ || racks != rack_revision_) {
      changes.push_back({StateKind::Racks, host->racks ? vorn_core::rack::to_value(*host->racks) : json::Value()});
      rack_revision_ = racks;
      racks_delivered_ = true;
    }
    small({StateKind::Click, value_of(click_of(*host))}, changes);
  }

  const std::optional<LoopSnapshot> loop = vorn_native_window::view::loop_of(status);
  if (!loop_unchanged(loop)) {
    // Loop and drums are pushed as a pair because one comparison decides for both. The marks are
    // set only after both were built; if writing the document throws, `read` restores the rest.
    changes.push_back({StateKind::Loop, loop ? value_of(loop_of(*loop)) : json::Value()});
    changes.push_back({StateKind::Drums, loop ? value_of(drums_of(*loop)) : json::Value()});
    last_loop_ = loop;
    loop_delivered_ = true;
  }

  // The player's own kits while the session runs; the shipped ones alone
  // once it has ended.
  small({StateKind::DrumKits, drums ? value_of(drum_kits_of(*drums)) : value_of(library::builtin_kits())},
        changes);
  // Built on every poll, outside the loop's comparison, and left to `small` to drop when nothing
  // moved.
  small({StateKind::Transport, loop ? value_of(transport_of(*loop)) : json::Value()}, changes);
}

vorn_base::Result<protocol::StateDelta> StateDelivery::read(protocol::LifecyclePhase phase, session::Status status,
                                                            const Extras& extras, std::uint64_t after) {
  // A record that cannot be written must not end the main thread with the
  // user's unsaved work: the poll fails and the next one tries again.
  const auto kept_sent = sent_;
  // Each member that `build` changes needs a copy here and a line in the handler. One left out
  // would count as delivered after a failed poll, and its change would not be offered again.
  const auto kept_mark = library_mark_;
  const auto kept_racks = std::pair{rack_revision_, racks_delivered_};
  auto kept_loop = std::pair{last_loop_, loop_delivered_};
  try {
    std::vector<StateChange> changes;
    build(phase, status, extras, changes);
    // Recording comes before the reply, so the answer to `after` already includes what this poll
    // found.
    log_.record(changes);
    protocol::StateDelta delta = log_.reply(after);
    // The answer is written as text later: prove now that it can be.
    std::string text;
    // The text is thrown away; the point is that a writing error surfaces inside this `try`, while
    // the marks can still be restored.
    json::TextWriter out(text);
    protocol::put(out, delta);
    return delta;
  } catch (const std::exception& e) {
    sent_ = kept_sent;
    library_mark_ = kept_mark;
    std::tie(rack_revision_, racks_delivered_) = kept_racks;
    std::tie(last_loop_, loop_delivered_) = std::move(kept_loop);
    return std::unexpected(std::string("VORN could not read its state: ") + e.what());
  }
}

}  // namespace vorn_desktop::delivery
