/*
 * Takes received commands through a row of gates, sends what passes to the audio host, device,
 * MIDI, Link or records, and answers through the reply a command carries. The gates run in a fixed
 * order: silent drops, refusals while loading, device requests, the trace row, then refusals while
 * closing. An error returned by the dispatcher is printed and traced and the session goes on; a
 * failure that a caller waits for goes into its reply instead, and the handler returns success. A
 * save's reply can outlive its command, parked in one of two waiting lists on the shared Control.
 */
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>

#include "native-audio/src/control/snapshot.h"
#include "native-window/src/export/export.h"
#include "native-window/src/session/control.h"
#include "native-window/src/session/link_hooks.h"
#include "native-window/src/session/refuse.h"
#include "native-window/src/view/answers.h"
#include "native-window/src/view/output_channel.h"
#include "native-window/src/view/convert/audio_tracks.h"
#include "native-window/src/view/convert/choice.h"
#include "native-window/src/view/convert/drum_samples.h"
#include "native-window/src/view/convert/loop.h"
#include "native-window/src/view/convert/sound.h"

namespace vorn_native_window::session::detail {

namespace {

using vorn_base::Result;
using vorn_native_audio::lifecycle::Phase;
using L = vorn_core::looper::Command;

// Copies the text, so the error does not depend on the memory the view pointed at. The result
// carries no value type, which lets one helper serve functions with different returns.
std::unexpected<std::string> error(std::string_view text) { return std::unexpected(std::string(text)); }

// T is deduced from the reply and from the outcome, so both must agree. That is why callers with a
// bare error spell out its type first, as in Result<CapturedLoop>(error(...)).
template <class T>
void answer(Reply<T>& reply, Result<T> outcome) {
  reply.offer(std::move(outcome));
}

// The host's answer read into the session's own record.
template <class T, class Convert>
auto converted(Result<T> outcome, Convert convert) -> Result<decltype(convert(std::move(*outcome)))> {
  // An error passes through unconverted, so convert runs on a real value and needs no check of its
  // own.
  if (!outcome) return std::unexpected(std::move(outcome).error());
  return convert(std::move(*outcome));
}

// The host's outcome as the view's record.
template <class T, class H>
void answer_own(Reply<T>& reply, Result<H> outcome) {
  answer(reply, converted(std::move(outcome), [](H&& h) { return view::own(std::move(h)); }));
}

// Keeps success or the error and drops the value, for host calls that return more than a handler's
// Result<> can hold.
Result<> without(auto outcome) {
  if (!outcome) return std::unexpected(std::move(outcome).error());
  return {};
}

// Moves the strings out of the host's record, which is this function's own by-value parameter, so
// nothing is left sharing them.
Result<view::SavedSound> saved_view(Result<vorn_native_audio::control::sound::save_sound::SavedSound> read) {
  if (!read) return std::unexpected(std::move(read).error());
  return view::SavedSound{.id = std::move(read->id),
                          .name = std::move(read->name),
                          .definition = std::move(read->definition),
                          .copy_recordings = read->copy_recordings};
}

// Carries failures only: on success the device has been given the same worker to answer on. The
// result of the send is discarded, so a channel that does not take the text does not disturb the
// session.
void answer_output(const OutputChannel& reply, std::string text) {
  vorn_native_audio::device::output_worker::Answer out = std::unexpected(std::move(text));
  (void)reply.worker->try_send(out);
}

// A command's trace row, built in place: a braced list of pairs builds
// every pair as an array and copies it into the object, and an object that
// grows copies its members, which together made this row most of a drained
// command's cost.
vorn_base::json::Value input_row(const std::string& command, double wall, double audio_time) {
  // Four matches the fields appended below. A fifth field needs the number raised too, or the row
  // grows and pays for the copies again.
  vorn_base::json::Value::object_t row;
  row.reserve(4);
  row.emplace_back("kind", "input");
  row.emplace_back("command", command);
  row.emplace_back("wall", wall);
  row.emplace_back("audioTime", audio_time);
  return vorn_base::json::Value(std::move(row));
}

// Gestures that the looper or the renderer cannot carry without an output.
bool needs_output(const Command& command) {
  // Note-offs and audition-offs are not in this list, so a note can still be let go after the
  // output has gone.
  if (std::holds_alternative<command::On>(command) || std::holds_alternative<command::NormalizedOn>(command) ||
      std::holds_alternative<command::PositionedOn>(command) || std::holds_alternative<command::AuditionOn>(command) ||
      std::holds_alternative<command::DrumHit>(command)) {
    return true;
  }
  // The pointer is null for a command that carries no looper command, so it is tested before use
  // here and in the other callers.
  const auto* looped = looper_command(command);
  return looped && sounds_loop(*looped);
}

// The virtual MIDI output takes over recording from a silent session: with
// it on, monitoring off and no Link audio, a Record is dropped unless the
// looper is already recording.
bool record_dropped(Control& c, const Command& command) {
  const auto* looped = looper_command(command);
  if (!looped || !std::holds_alternative<L::Record>(looped->kind)) return false;
  // Either condition is enough to let the Record through: the virtual output being off, or
  // monitoring being on.
  if (!c.host().midi_out_on() || c.device->monitor_enabled()) return false;
  const auto& loop = c.host().loop();
  // With no loop or no snapshot there is no sign of a recording in progress, so the Record is
  // dropped as if the looper were idle.
  if (!loop || !loop->snapshot) return true;
  using Mode = vorn_core::looper::Mode;
  const auto state = loop->snapshot->publication.state;
  // A Record that arrives during Recording or Overdubbing still gets through, so a take already
  // under way can be acted on.
  return state != Mode::Recording && state != Mode::Overdubbing;
}

Result<DrumAnswer> apply_drum_command(Control& c, command::Drum& drum) {
  // An edit may name the revision it was made against. If the drums are captured at revision 7 and
  // the edit expects 6, it is refused with drums_changed before anything is edited. The same
  // answer is given while a loop is loading. An edit that names no revision skips both checks.
  if (drum.expected_revision) {
    VORN_TRY(captured, capture_loop(c.host()));
    if (c.loading() || captured.revision != *drum.expected_revision) return error(text::drums_changed);
  }
  VORN_TRY(edited, c.host().drum_edit(std::move(drum.edit), drum.gesture));
  return DrumAnswer{edited.value, edited.revision};
}

// The closing save stops everything before the records are forced. Every
// step is tried, so one that fails cannot keep the others from silencing
// the session or the save from being written; the first failure is traced.
void stop_for_closing_save(Control& c) {
  auto& host = c.host();
  std::optional<std::string> first;
  const auto keep = [&first](Result<> r) {
    if (!r && !first) first = std::move(r).error();
  };
  if (c.midi_out) c.midi_out->panic(host);
  if (c.midi) keep(c.midi->reset(host));
  keep(host.release_player());
  // The loop command's value is stripped so that this step fits keep, which takes a plain
  // Result<>.
  keep(without(host.loop_command(L::Stop{})));
  keep(host.stop_playback());
  if (first) {
    // The failure goes to the trace and is not returned, so save carries on to the records whether
    // or not the stops worked.
    c.trace({{"kind", "save-stop-refused"}, {"error", *first}, {"wall", c.tick_now}});
  }
}

// The branches that change something do so before asking for the settings, so the answer describes
// the session after the change. A failed change returns early and no settings are read.
Result<vorn_base::json::Value> link_setting(Control& c, const LinkSetting& setting) {
  auto& host = c.host();
  LoopHooks hooks(host);
  auto& link = *c.link;
  Result<vorn_base::json::Value> settings = std::visit(
      [&](const auto& s) -> Result<vorn_base::json::Value> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, link_setting::Status>) {
          return link.settings(hooks, c.lifecycle(), std::nullopt, false);
        } else if constexpr (std::is_same_v<S, link_setting::Clock>) {
          return link.settings(hooks, c.lifecycle(), s.enabled, s.sync_start_stop);
        } else if constexpr (std::is_same_v<S, link_setting::Audio>) {
          // A hard-muted session refuses to turn Link audio on. Turning it off is still let
          // through.
          if (s.on && c.start.hard_mute) return error(text::silent_audio);
          if (auto set = link.set_audio(hooks, s.on); !set) return std::unexpected(std::move(set).error());
          return link.settings(hooks, c.lifecycle(), std::nullopt, false);
        } else {
          // This is the fallback for the remaining setting, the MIDI output. A new setting type
          // with an `on` member would compile and land here, so give it a branch above.
          if (auto set = c.midi_out->set(host, s.on); !set) return std::unexpected(std::move(set).error());
          return link.settings(hooks, c.lifecycle(), std::nullopt, false);
        }
      },
      setting);
  // Added after the visit, so a change to the MIDI output made by this same call shows in the
  // status. An error is returned without it.
  if (settings) (*settings)["midiOut"] = c.midi_out->status();
  return settings;
}

Result<> loop(Control& c, vorn_core::looper::Command& command, std::uint64_t received_ns) {
  auto& host = c.host();
  // A stopping loop leaves no note hanging on the virtual output.
  if (std::holds_alternative<L::Stop>(command.kind)) c.midi_out->panic(host);
  // With Link on, the command is handed over together with hooks through which it can be run on
  // the host. Otherwise it runs on the host directly, stamped with the time it was received.
  if (c.link && c.link->on()) {
    LoopHooks hooks(host);
    return c.link->local(hooks, command, received_ns);
  }
  return host.struck(std::optional<std::uint64_t>(received_ns),
                     [&] { return without(host.loop_command(std::move(command))); });
}

void load(Control& c, loop_load::Request request) {
  // Worked out in its own statement because the next one moves the request; within a single call
  // the order in which arguments are evaluated is not fixed.
  const bool current = c.handle.current_loop_load(request.generation);
  if (auto begun = c.loader->begin(c.host(), std::move(request), current, c.now()); !begun) {
    // The first session error is kept, so a later load failure does not hide the one that came
    // before it.
    if (!c.session_error) c.session_error = std::move(begun).error();
  }
}

// The reply is moved into one of two lists. If a take is recording or finishing it waits in
// save_waiters with a deadline; otherwise the records are forced at once and it waits in
// flush_waiters.
void save(Control& c, command::Save& s) {
  if (s.closing) stop_for_closing_save(c);
  // Asked after the closing stop, so the answer reflects what that stop has left recording or
  // finishing.
  if (takes_busy(c.host())) {
    const double wait = std::chrono::duration<double>(c.start.limits.save_wait).count();
    // The deadline is a point on Control's clock, not a duration: at now 100 with a wait of 5
    // seconds it is 105.
    c.save_waiters.push_back(SaveWaiter{c.now() + wait, std::move(s.reply)});
    return;
  }
  // The reply waits in the flush list until the storage settles.
  c.records.force(c.host(), c.now());
  c.flush_waiters.push_back(std::move(s.reply));
}

}  // namespace

// A take that has stopped but is still being finished counts as busy too, so a save does not go
// ahead without it. A host that gives no audio tracks counts as not busy.
bool takes_busy(vorn_native_audio::control::Host& host) {
  auto tracks = host.audio_tracks();
  return tracks && ((*tracks)->recording() || !(*tracks)->finishing().empty());
}

void Control::trace(vorn_base::json::Value event) {
  // Events offered while tracing() is false are discarded, so callers need not ask first. It pays
  // to ask where building the event is costly, as take does.
  if (tracing()) input_trace.push_back(std::move(event));
}

// Runs one command and moves parts out of it, so the caller must read what it needs from the
// command beforehand. Branches with a reply put failures there and return success; the returned
// error is for commands with nobody waiting.
Result<> handle_command(Control& c, Command& command, std::uint64_t received_ns) {
  auto& host = c.host();
  auto& device = *c.device;
  // Passed to host.struck with played gestures, so they are placed by when they were received and
  // not by when this code runs.
  const auto at = std::optional<std::uint64_t>(received_ns);
  return std::visit(
      [&](auto& cmd) -> Result<> {
        using C = std::decay_t<decltype(cmd)>;
        namespace k = command;
        if constexpr (std::is_same_v<C, k::Link>) {
          answer(cmd.reply, link_setting(c, cmd.config));
          return {};
        } else if constexpr (std::is_same_v<C, k::OpenDevice>) {
          return {};
        } else if constexpr (std::is_same_v<C, k::MidiConnect>) {
          return c.midi->connect(host, cmd.device);
        } else if constexpr (std::is_same_v<C, k::MidiDisconnect>) {
          return c.midi->disconnect(host);
        } else if constexpr (std::is_same_v<C, k::MidiRefresh>) {
          return c.midi->refresh(host);
        } else if constexpr (std::is_same_v<C, k::MidiSelect>) {
          return c.midi->select(host, cmd.port);
        } else if constexpr (std::is_same_v<C, k::MidiConfigure>) {
          return c.midi->player().configure(host, cmd.configuration);
        } else if constexpr (std::is_same_v<C, k::MidiPanic>) {
          c.midi_out->panic(host);
          return c.midi->panic(host);
        } else if constexpr (std::is_same_v<C, k::MidiReset>) {
          return c.midi->reset(host);
        } else if constexpr (std::is_same_v<C, k::Play>) {
          const auto state = host.demo_state();
          // A second Play while the demo is loading or playing succeeds without doing anything, so
          // it does not restart the score.
          if (state == vorn_core::demo::State::Loading || state == vorn_core::demo::State::Playing) return {};
          // The host gets its own shared copy, and the score in the start settings stays in place
          // for a later Play.
          auto started = host.start(std::make_shared<const vorn_core::demo::Score>(c.start.score));
          if (started) c.play_started = true;
          return started;
        } else if constexpr (std::is_same_v<C, k::Stop>) {
          c.midi_out->panic(host);
          // Read ahead of stop_playback, so the count reflects the state in which the Stop found
          // the demo.
          if (host.demo_state() == vorn_core::demo::State::Playing) ++c.stop_while_playing;
          return host.stop_playback();
        } else if constexpr (std::is_same_v<C, k::On>) {
          return host.struck(at, [&] { return host.player_on(cmd.midi, 0.72); });
        } else if constexpr (std::is_same_v<C, k::NormalizedOn>) {
          return host.struck(at, [&] { return host.player_on_normalized(cmd.midi, cmd.velocity); });
        } else if constexpr (std::is_same_v<C, k::Off>) {
          return host.struck(at, [&] { return host.player_off(cmd.midi); });
        } else if constexpr (std::is_same_v<C, k::Chords>) {
          return host.configure_chords(cmd.settings);
        } else if constexpr (std::is_same_v<C, k::ChordPlate>) {
          return host.struck(at, [&] { return host.chord_plate(static_cast<std::uint8_t>(cmd.button), cmd.down, cmd.tap); });
        } else if constexpr (std::is_same_v<C, k::PositionedOn>) {
          return host.struck(at, [&] { return host.positioned_on(cmd.midi, cmd.x, cmd.y, cmd.velocity); });
        } else if constexpr (std::is_same_v<C, k::Drag>) {
          return host.player_drag(cmd.midi, cmd.voice, cmd.x, cmd.y, cmd.bend);
        } else if constexpr (std::is_same_v<C, k::Bend>) {
          return host.player_bend(cmd.semitones);
        } else if constexpr (std::is_same_v<C, k::ReleasePlayer>) {
          if (auto reset = c.midi->reset(host); !reset) return reset;
          return host.struck(at, [&] { return host.release_player(); });
        } else if constexpr (std::is_same_v<C, k::AuditionOn>) {
          return host.audition_on(vorn_base::TrackIndex{cmd.track}, cmd.midi, cmd.velocity);
        } else if constexpr (std::is_same_v<C, k::AuditionOff>) {
          return host.audition_off();
        } else if constexpr (std::is_same_v<C, k::InjectFault>) {
          device.shared()->fail(1);
          return {};
        } else if constexpr (std::is_same_v<C, k::SetMonitor>) {
          (void)device.set_monitor(cmd.on);
          return {};
        } else if constexpr (std::is_same_v<C, k::SelectOutput>) {
          // take lets device requests past its closing gate, so the phase is checked here. The
          // test is stricter than closing: a phase other than Ready is refused. Nothing is sent on
          // success, since the device holds the worker for that answer.
          if (c.lifecycle().phase() != Phase::Ready) {
            answer_output(*cmd.reply, std::string(text::closing));
          } else if (auto selected = device.select_output(cmd.id, cmd.reply->worker); !selected) {
            answer_output(*cmd.reply, std::move(selected).error());
          }
          return {};
        } else if constexpr (std::is_same_v<C, k::SelectBuffer>) {
          if (c.lifecycle().phase() != Phase::Ready) {
            answer_output(*cmd.reply, std::string(text::closing));
          } else if (auto set = device.set_buffer(cmd.step, cmd.reply->worker); !set) {
            answer_output(*cmd.reply, std::move(set).error());
          }
          return {};
        } else if constexpr (std::is_same_v<C, k::TestOutputSound>) {
          if (c.lifecycle().phase() != Phase::Ready) {
            answer(cmd.reply, Result<>(error(text::closing)));
          } else {
            // Asking for the test sound is asking to hear the output: a Stop
            // before it (the page's own load sends one) no longer holds it
            // silent, as a struck note would lift it.
            (void)c.lifecycle().resume_output_after(received_ns);
            answer(cmd.reply, device.test_output_sound());
          }
          return {};
        } else if constexpr (std::is_same_v<C, k::SetSound>) {
          return host.set_sound(cmd.sound);
        } else if constexpr (std::is_same_v<C, k::InitializePreferences>) {
          // Unlike other reply-less commands, a host refusing the
          // preferences ends the session.
          if (auto taken = take_preferences(c, std::move(cmd.document)); !taken && !c.session_error)
            c.session_error = std::move(taken).error();
          return {};
        } else if constexpr (std::is_same_v<C, k::SetMixer>) {
          return host.edit_song_mix(vorn_native_audio::control::song_mix::StripControl{
              static_cast<std::uint32_t>(cmd.strip), static_cast<std::uint32_t>(cmd.key), cmd.value});
        } else if constexpr (std::is_same_v<C, k::ResetMixer>) {
          std::optional<std::uint32_t> strip;
          // When the command names no strip, the optional stays empty and Reset is passed without
          // one.
          if (cmd.strip) strip = static_cast<std::uint32_t>(*cmd.strip);
          return host.edit_song_mix(vorn_native_audio::control::song_mix::Reset{strip});
        } else if constexpr (std::is_same_v<C, k::SetMetering>) {
          host.set_metering(cmd.on);
          return {};
        } else if constexpr (std::is_same_v<C, k::SetSpectrum>) {
          // The flag tells a chosen strip from none, and the 0 is a filler: strip 3 gives (true,
          // 3), no strip gives (false, 0).
          host.set_spectrum(cmd.strip.has_value(), static_cast<std::uint32_t>(cmd.strip.value_or(0)));
          return {};
        } else if constexpr (std::is_same_v<C, k::SetOrgan>) {
          return host.edit_song_mix(vorn_native_audio::control::song_mix::OrganSettings{cmd.organ});
        } else if constexpr (std::is_same_v<C, k::SongScene>) {
          if (cmd.chosen) return host.edit_song_mix(vorn_native_audio::control::song_mix::Scene{std::move(cmd.scene)});
          return host.set_song_scene(cmd.scene);
        } else if constexpr (std::is_same_v<C, k::SelectInstrument>) {
          return host.select_instrument(view::host_of(cmd.choice));
        } else if constexpr (std::is_same_v<C, k::TrackInstrument>) {
          return host.set_track_instrument(vorn_base::TrackIndex{cmd.track}, view::host_of(cmd.instrument));
        } else if constexpr (std::is_same_v<C, k::ClickAction>) {
          return without(host.click_command(cmd.command));
        } else if constexpr (std::is_same_v<C, k::ClickTap>) {
          return without(host.click_command(vorn_core::click_controller::command::Tap{}));
        } else if constexpr (std::is_same_v<C, k::Loop> || std::is_same_v<C, k::LoopRequest>) {
          // Both kinds share one path, because take has already answered a LoopRequest's request
          // before the command gets here.
          return loop(c, cmd.command, received_ns);
        } else if constexpr (std::is_same_v<C, k::EditLoop>) {
          return without(host.edit_loop(cmd.commit.revision, std::move(cmd.commit.edits)));
        } else if constexpr (std::is_same_v<C, k::NoteAction>) {
          answer(cmd.reply, converted(host.apply_note_action(cmd.revision, cmd.action), view::note_action_answer));
          return {};
        } else if constexpr (std::is_same_v<C, k::Recall>) {
          answer(cmd.reply, converted(host.recall(cmd.action), view::recall_answer));
          return {};
        } else if constexpr (std::is_same_v<C, k::CaptureLoop>) {
          // take's loading gate does not stop captures, so they are refused here while a load is
          // under way.
          if (c.loading()) {
            answer(cmd.reply, Result<CapturedLoop>(error(text::capture_loading)));
          } else {
            answer(cmd.reply, capture_receipt(host));
          }
          return {};
        } else if constexpr (std::is_same_v<C, k::CaptureMusic>) {
          if (c.loading()) {
            answer(cmd.reply, Result<CapturedMusic>(error(text::capture_loading)));
          } else {
            answer(cmd.reply, capture_music(host, device.monitor_enabled(), c.start.hard_mute));
          }
          return {};
        } else if constexpr (std::is_same_v<C, k::LoadLoop>) {
          // A load that cannot begin is recorded as the session's error, so this branch has no
          // failure of its own to return.
          load(c, std::move(cmd.request));
          return {};
        } else if constexpr (std::is_same_v<C, k::Tempo>) {
          return host.change_loop_tempo(cmd.bpm);
        } else if constexpr (std::is_same_v<C, k::CountIn>) {
          return host.set_count_in(cmd.count);
        } else if constexpr (std::is_same_v<C, k::RetrySave>) {
          c.records.retry(c.now());
          return {};
        } else if constexpr (std::is_same_v<C, k::DiscardSaving>) {
          Records::discard(c.lifecycle());
          return {};
        } else if constexpr (std::is_same_v<C, k::Save>) {
          save(c, cmd);
          return {};
        } else if constexpr (std::is_same_v<C, k::ExportMidi>) {
          // The MIDI export is prepared from the arrangement as it now is,
          // refused when it changed since the export was asked for.
          answer_own(cmd.reply, exports::prepare(host, cmd.revision));
          return {};
        } else if constexpr (std::is_same_v<C, k::TrackKind> || std::is_same_v<C, k::AudioInput> ||
                             std::is_same_v<C, k::AudioClearClip> || std::is_same_v<C, k::AudioArm> ||
                             std::is_same_v<C, k::AudioDevice> || std::is_same_v<C, k::AudioRefresh> ||
                             std::is_same_v<C, k::AudioOffset>) {
          // The whole command is moved, since seven kinds share this callee. cmd refers into that
          // command and must not be used afterwards.
          audio_control(host, std::move(command));
          return {};
        } else if constexpr (std::is_same_v<C, k::AudioPeaks>) {
          auto peaks = host.audio_peaks(cmd.id);
          // This reply holds an optional and not a Result, so missing peaks are answered with an
          // empty value and no error text.
          cmd.reply.offer(peaks ? std::optional(view::own(*peaks)) : std::nullopt);
          return {};
        } else if constexpr (std::is_same_v<C, k::LeaveInstrument>) {
          answer(cmd.reply, host.leave_instrument(cmd.id));
          return {};
        } else if constexpr (std::is_same_v<C, k::SavedSound>) {
          answer(cmd.reply, saved_view(host.saved_sound(vorn_base::TrackIndex{cmd.track})));
          return {};
        } else if constexpr (std::is_same_v<C, k::Drum>) {
          // A refusal such as drums_changed goes to the one who asked, and does not appear as a
          // refused command in the trace.
          answer(cmd.reply, apply_drum_command(c, cmd));
          return {};
        } else if constexpr (std::is_same_v<C, k::DrumSample>) {
          answer_own(cmd.reply, host.drum_sample_action(view::host_of(std::move(cmd.action))));
          return {};
        } else if constexpr (std::is_same_v<C, k::DrumFill>) {
          return without(host.drum_fill(cmd.on));
        } else if constexpr (std::is_same_v<C, k::Rack>) {
          answer(cmd.reply, host.rack(cmd.action, cmd.gesture));
          return {};
        } else if constexpr (std::is_same_v<C, k::DrumHit>) {
          return host.struck(at, [&] { return host.drum_hit(cmd.pad, cmd.quantize, cmd.erase, cmd.velocity, cmd.strength); });
        } else if constexpr (std::is_same_v<C, k::Sound>) {
          answer_own(cmd.reply, host.sound(view::host_of(std::move(cmd.action))));
          return {};
        } else {
          // The condition depends on C, so it is judged only if this branch is instantiated. A new
          // command type without a branch then stops the build instead of being ignored at run
          // time.
          static_assert(!sizeof(C), "every command has a handler");
        }
      },
      command);
}

void take(Control& c, Received received) {
  Command& command = received.command;
  // Counted before the gates, so dropped and refused commands are included.
  ++c.input_rows;
  // Done ahead of the gates, so the request is answered even when the command itself is dropped or
  // refused below.
  if (auto* request = std::get_if<command::LoopRequest>(&command)) (void)c.host().answer_loop(request->request);

  // This drop and the next one are silent: they send no refusal and leave no trace row.
  if (record_dropped(c, command)) return;
  if (!c.device->available() && needs_output(command)) return;
  if (c.loading()) {
    const auto* looped = looper_command(command);
    // Recalls and loop commands that would sound are refused during a load; other commands go on
    // to the gates below. refuse takes the command by move, so the return has to follow.
    if (std::holds_alternative<command::Recall>(command) || (looped && sounds_loop(*looped))) {
      refuse(std::move(command), text::still_loading);
      return;
    }
  }
  // These three answer through their own replies and check the phase in their handlers, so they
  // skip the trace and the closing gate. Their branches return success, which is why the result is
  // discarded.
  const bool device_request = std::holds_alternative<command::SelectOutput>(command) ||
                              std::holds_alternative<command::SelectBuffer>(command) ||
                              std::holds_alternative<command::TestOutputSound>(command);
  if (device_request) {
    (void)handle_command(c, command, received.received_ns);
    return;
  }
  // One rendering serves the row and a refusal's row after the handler; a
  // full trace keeps neither, so the text is not rendered then.
  std::string traced;
  if (c.tracing()) {
    // Rendered before the handler runs, because the handler may move parts out of the command and
    // the refusal row still needs its text.
    traced = trace_text(command);
    c.trace(input_row(traced, c.tick_now, c.host().now()));
  }

  const auto phase = c.lifecycle().phase();
  const bool closing = vorn_native_audio::lifecycle::closing(phase);
  // A Save is refused once closing has begun, so one that carries the closing flag has to arrive
  // before the phase changes.
  const bool answers_closing = std::holds_alternative<command::CaptureLoop>(command) ||
                               std::holds_alternative<command::CaptureMusic>(command) ||
                               std::holds_alternative<command::LoadLoop>(command) ||
                               std::holds_alternative<command::Save>(command);
  // These two deal with the saving itself, so they still run while the session closes.
  const bool acts_closing = std::holds_alternative<command::RetrySave>(command) ||
                            std::holds_alternative<command::DiscardSaving>(command);
  if (closing && answers_closing) {
    // Chosen before refuse moves the command away. A load gets the same text here as when another
    // load is already running.
    const auto why = std::holds_alternative<command::LoadLoop>(command) ? text::closing_or_restoring : text::closing;
    refuse(std::move(command), why);
    return;
  }
  if (closing && !acts_closing) {
    refuse(std::move(command), text::closing);
    return;
  }
  // Decided now, while the command is whole, and acted on at the end once the handler has
  // succeeded.
  const bool resumes = !closing && can_resume_output(command);
  // A second load is refused while one is running. It comes after the closing gate, so a closing
  // session is reported first.
  if (std::holds_alternative<command::LoadLoop>(command) && c.loading()) {
    refuse(std::move(command), text::closing_or_restoring);
    return;
  }
  const bool tempo_command = std::holds_alternative<command::ClickAction>(command) ||
                             std::holds_alternative<command::Tempo>(command) ||
                             std::holds_alternative<command::ClickTap>(command);
  std::optional<double> tempo_before;
  // Left empty when Link is absent or off, so a value here also tells the code below that c.link
  // can be used.
  if (tempo_command && c.link && c.link->on()) tempo_before = loop_tempo(c.host());
  auto handled = handle_command(c, command, received.received_ns);
  if (!handled) {
    // A gesture or setting that failed is told and the session goes on:
    // ending it would silence the app for one refused edit. Device and
    // renderer faults still end it through the device pump.
    std::fprintf(stderr, "VORN session: %s\n", handled.error().c_str());
    c.trace({{"kind", "refused"}, {"command", traced}, {"error", handled.error()}, {"wall", c.tick_now}});
    return;
  }
  if (tempo_before) {
    const double after = loop_tempo(c.host());
    // Link is told of a real change only: 120 before and 124 after sends 124, while 120 and 120
    // sends nothing. A failed command has returned by now and announces no tempo.
    if (!(after == *tempo_before)) c.link->local_tempo(after);
  }
  // A command that failed has returned above, so it does not lift a hold on the output.
  if (resumes) (void)c.lifecycle().resume_output_after(received.received_ns);
}

}  // namespace vorn_native_window::session::detail
