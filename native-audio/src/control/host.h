// The live side of the engine: one record that owns everything the control
// thread needs to turn commands into sound (the renderer's ports, the
// 96-voice session, the note bus, the demo sequencer, the timers and
// scheduled callbacks, the custom instruments, the MIDI-out queue, the
// visual events and the trace logs).
//
// Threads: the host has no thread of its own and is not shared. Whoever
// owns it (the device session on the control thread, an offline bounce,
// the MIDI export) calls one method at a time. It only reads the renderer's
// shared state; the custom set's mutex is the only lock it takes.
//
// Two run modes are fixed at creation: interactive (bounded trace logs; the
// demo score may be started again once it ended) and finite (unbounded
// logs; one demo score, after which the host stops itself as "finished").
//
// The methods live in the module named beside each group.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio-control/src/session.h"
#include "audio-render/src/click/click.h"
#include "audio-render/src/commands/mixer_command.h"
#include "audio-render/src/commands/voice_command.h"
#include "audio-render/src/port/port.h"
#include "base/src/json.h"
#include "base/src/process_spec.h"
#include "base/src/result.h"
#include "base/src/track_index.h"
#include "core/src/music_settings/music_settings.h"
#include "native-audio/src/control/music_settings.h"
#include "dsp/voices/src/organ/organ_keys.h"
#include "dsp/voices/src/piano/piano.h"
#include "core/src/demo/sequencer.h"
#include "core/src/expression.h"
#include "core/src/note_bus/note_bus.h"
#include "core/src/click_controller/click_controller.h"
#include "core/src/loop_format/record.h"
#include "core/src/looper/looper.h"
#include "core/src/recall/memory.h"
#include "core/src/song_control/rules.h"
#include "core/src/rack/action.h"
#include "core/src/song_mix/song_mix.h"
#include "core/src/strips/strips.h"
#include "core/src/timers/timers.h"
#include "core/src/transport/queue.h"
#include "core/src/instrument_catalog/instrument_catalog.h"
#include "core/src/instrument_selection/selection.h"
#include "native-audio/src/control/acks.h"
#include "native-audio/src/control/bus_host.h"
#include "native-audio/src/control/chords_host.h"
#include "native-audio/src/control/click_host.h"
#include "native-audio/src/control/collect.h"
#include "native-audio/src/audio_send/tap.h"
#include "native-audio/src/capture/capture_buffer.h"
#include "native-audio/src/control/custom_host.h"
#include "native-audio/src/control/custom_note.h"
#include "native-audio/src/control/device_host.h"
#include "native-audio/src/control/drum_host.h"
#include "native-audio/src/control/drum_samples.h"
#include "native-audio/src/control/library_host.h"
#include "native-audio/src/control/residency.h"
#include "native-audio/src/control/instrument_host.h"
#include "native-audio/src/control/audio_tracks/audio_tracks.h"
#include "native-audio/src/control/loop_host/host.h"
#include "native-audio/src/control/midi_output.h"
#include "native-audio/src/control/outbox.h"
#include "native-audio/src/control/piano_host.h"
#include "native-audio/src/control/player.h"
#include "native-audio/src/control/sound/save_sound.h"
#include "native-audio/src/control/player_controls.h"
#include "native-audio/src/control/rack_host/host.h"
#include "native-audio/src/control/recall_host.h"
#include "native-audio/src/control/scheduled.h"
#include "native-audio/src/control/song_mix_host.h"
#include "native-audio/src/control/sound/panel.h"
#include "native-audio/src/control/sound/sound_host.h"
#include "native-audio/src/control/tick.h"
#include "native-audio/src/control/visuals.h"
#include "native-audio/src/device/session_host.h"
#include "native-audio/src/library/host.h"
#include "sound-core/src/mono.h"

namespace vorn_native_audio::control {

using vorn_base::Result;

inline constexpr std::uint32_t session_voices = 96;
inline constexpr const char* session_closed = "The native music session is closed.";
// What a looper question gets on a host that has no looper.
inline constexpr const char* no_looper = "This music session has no looper.";
using VoiceSession = vorn_audio_control::session::Session<session_voices>;

class VoiceEffects;

class Host final : public device::SessionHost, public library::Host {
 public:
  // host: a finite host with a capture over a new, empty instrument set.
  static Result<std::unique_ptr<Host>> create(vorn_audio_render::Port port, vorn_audio_render::click::ClickPort click,
                                              std::uint32_t sample_rate, double capture_seconds);
  static Result<std::unique_ptr<Host>> with_mode(vorn_audio_render::Port port,
                                                 vorn_audio_render::click::ClickPort click, std::uint32_t sample_rate,
                                                 bool capture, double capture_seconds, bool interactive,
                                                 custom_host::Instruments instruments);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host() override;

  // host: plays a demo score.
  Result<> start(std::shared_ptr<const vorn_core::demo::Score> score) override;
  // stop: ends the host's musical life once in a fixed order; later calls
  // keep the first reason. Every step runs; the first refusal is the answer.
  Result<> stop(const char* reason);
  // What the host still holds, for the session report.
  vorn_base::json::Value cleanup();
  // Everything asked of the renderer has come back; only effect tails may sound.
  bool drained_but_tails() noexcept override;
  // ... and the mixer has no tail left either.
  bool drained() noexcept;
  // After the device and its renderer are gone: forgets what can never finish.
  Result<> after_device_drop() override;
  // bounded, limit, eventRows, retainedEvents, commandRows, retainedCommands.
  vorn_base::json::Value trace_stats() const;

  // tick: the two clocks, the control tick, wall timers, the demo sequencer.
  double now() const noexcept;
  Result<> pump(double now) override;
  Result<std::uint32_t> timer(TimerKind kind, double delay);
  // Derives the callback's owner from its kind.
  Result<> schedule(std::optional<double> at, Pending pending);
  Result<> sequence(vorn_core::demo::Command command);

  // outbox: renderer commands and trace logs.
  Result<> send(const vorn_audio_render::voice::Command& command);
  void command(vorn_base::json::Value record) { commands_.append(std::move(record), interactive_); }
  void event(vorn_base::json::Value record) { events_.append(std::move(record), interactive_); }
  // "Control queue full; mixer settings were not changed." on a full ring;
  // a strips command files the mixer state to return to if refused.
  Result<> send_mixer(const vorn_audio_render::mixing::Command& command);

  // scheduled: callbacks on the audio clock.
  Result<> schedule_owned(std::optional<double> at, Pending pending, const vorn_core::transport::Owner& owner);
  Result<> due(double now);
  Result<> cancel_source(const vorn_core::transport::Owner& owner, double now);

  // visuals.
  Result<> attach_visual_events(visuals::Sender sender);
  VisualPublisher* visuals() noexcept { return visuals_ ? &*visuals_ : nullptr; }

  // midi_output: the port layer's three operations and the producers' append.
  void set_midi_out(bool on);
  std::optional<midi_output::MidiOutEvent> next_midi_out() noexcept;
  void discard_midi_out() noexcept;
  void queue_midi_out(const midi_output::MidiOutEvent& event) noexcept;
  bool midi_out_on() const noexcept { return midi_out_.has_value(); }
  std::uint16_t midi_mutes() const noexcept { return midi_mutes_; }
  void set_midi_mutes(std::uint16_t mask) noexcept { midi_mutes_ = mask; }

  // custom_host: the set's questions and the renderer's plans.
  const custom_host::CustomHost& custom() const noexcept { return custom_; }
  std::optional<custom_host::Status> custom_status(std::string_view id) const;
  bool custom_plays_bank(std::string_view id) const;
  // {"id", "slot", "generation", "replaced", "cost"}, or the refusal.
  Result<vorn_base::json::Value> put_instrument(std::string_view id, std::string_view definition);
  Result<> remove_instrument(std::string_view id);
  void plan_acknowledged(std::uint64_t slot, std::uint64_t generation, const vorn_audio_render::custom::PlanStatus& status,
                         std::uint64_t applied_frame);
  std::optional<custom_host::PlanOutcome> plan_outcome(std::string_view id) const;
  std::optional<custom_host::RefusalView> refusal(std::string_view id) const;

  // instrument_host and selection_effects: what plays the player and the tracks.
  Result<> set_track_instrument(vorn_base::TrackIndex track, const instrument_host::Choice& choice);
  Result<> select_instrument(const instrument_host::Choice& choice);
  Result<> select_instrument(vorn_dsp::instrument::Instrument instrument);
  Result<vorn_core::instrument_selection::Outcome> instrument_command(vorn_core::instrument_selection::Command command);
  // The host's answer to one effect of a running selection, the catalog's
  // questions about customs included.
  Result<vorn_core::instrument_selection::Reply> selection_reply(const vorn_core::instrument_selection::Effect& effect,
                                                                 std::optional<SoundSettings>& incoming);
  Result<vorn_core::instrument_selection::Reply> instrument_effect(const vorn_core::instrument_selection::Effect& effect,
                                                                   std::optional<SoundSettings>& incoming);
  Result<instrument_host::Choice> instrument_for(std::optional<vorn_base::TrackIndex> track);
  Result<> flush_instrument_follow();
  Result<> settle_selection() { return flush_instrument_follow(); }
  std::string choice_name(const instrument_host::Choice& choice) const;
  std::string custom_name(std::string_view id) const;
  bool plays_choice(const instrument_host::Choice& choice) const;
  SoundSettings sound_for_choice(const instrument_host::Choice& choice) const;
  SoundSettings default_sound_for(vorn_dsp::instrument::Instrument instrument) const;
  SoundSettings default_custom_sound(std::string_view id) const;
  const vorn_core::instrument_catalog::Record& instrument_record(vorn_dsp::instrument::Instrument instrument) const;
  vorn_base::json::Value instrument_report() const;
  Result<> settings_changed();
  const instrument_host::InstrumentHost& instruments() const noexcept { return instruments_; }
  const SoundSettings& sound() const noexcept { return sound_; }
  // sound_setting: a new default sound; the same one changes nothing.
  Result<> set_sound(const SoundSettings& sound);
  std::uint64_t settings_revision() const noexcept { return settings_revision_; }

  // collect and acks: the renderer's notices and what it did with each command.
  Result<> collect() override;
  Result<> acknowledge(const vorn_audio_render::Ack& ack);
  // Files the copy of a counted command just queued, for its acknowledgement.
  void sent(const acks::Copy& copy);
  std::uint64_t meter_frame() const noexcept { return last_meter_frame_; }
  const std::optional<collect::MeterReading>& meter() const noexcept { return meter_; }
  const collect::ClickBook& click_book() const noexcept { return click_host_.book; }
  collect::ClickBook& click_book() noexcept { return click_host_.book; }
  // The library host's piano samples waiting to be retired, newest last.
  std::vector<vorn_dsp::piano::resources::SampleToken>& piano_to_retire() noexcept { return library_.to_retire; }
  const std::vector<vorn_dsp::piano::resources::SampleToken>& refused_installs() const noexcept {
    return refused_installs_;
  }
  const std::optional<std::string>& sound_notice() const noexcept { return sound_notice_; }
  std::uint64_t sound_notices() const noexcept { return sound_notices_; }
  const std::optional<vorn_core::mixer::MixerState>& strips_to_resend() const noexcept { return strips_to_resend_; }
  const std::optional<std::array<vorn_dsp::strip::Parameters, 7>>& last_strips() const noexcept {
    return last_strips_;
  }
  std::size_t outstanding() const noexcept { return outstanding_.size(); }

  // bus_host: every live note reaches a voice through the note bus.
  Result<> bus_command(const vorn_core::note_bus::BusCommand& command);
  Result<std::uint32_t> build_voice_with(const instrument_host::Choice& choice, const vorn_core::note_bus::Owner& owner,
                                         double pitch, double velocity, double start, double gain);
  Result<std::uint32_t> build_voice_for(vorn_base::TrackIndex track, double pitch, double velocity, double start);
  Result<> voice_command(std::uint32_t voice, const vorn_audio_control::session::VoiceRequest& request);
  vorn_base::TrackIndex voice_destination(const vorn_core::note_bus::Owner& owner) const noexcept;
  bool voice_capacity_available() const noexcept;
  // How far ahead of the audio clock a live voice starts, from the device's
  // latest buffer.
  double live_lead() const noexcept;
  const vorn_core::note_bus::NoteBus& note_bus() const noexcept { return *bus_.note_bus; }
  // For tests: one bus notice as a command would deliver it, with the
  // command's rule for a fault of the visual publisher.
  Result<> deliver_for_test(const vorn_core::note_bus::BusEvent& event);
  const std::vector<std::uint32_t>& released_voices() const noexcept { return bus_.released_voices; }
  std::uint64_t refused_voice_starts() const noexcept { return bus_.refused_voice_starts; }
  std::uint64_t stopped_release_tails() const noexcept { return bus_.stopped_release_tails; }
  const std::vector<double>& lit_pitches() const noexcept { return bus_.lit_pitches; }
  const std::map<std::uint32_t, std::vector<std::uint32_t>>& voice_timers() const noexcept { return bus_.voice_timers; }
  double accompaniment_volume() const noexcept { return accompaniment_volume_; }
  void set_accompaniment_volume(double volume) noexcept { accompaniment_volume_ = volume; }
  const vorn_dsp::organ_keys::Keys& organ_keys() const noexcept { return organ_keys_; }
  const vorn_core::music_settings::Organ& organ() const noexcept { return organ_; }
  const vorn_core::expression::Expression& expression() const noexcept { return expression_; }

  // player: the live player's gestures and the audition of a track's sound.
  Result<> player_on(double pitch, double velocity);
  Result<> player_on_normalized(double pitch, double velocity);
  Result<> positioned_on(double pitch, std::optional<double> x, std::optional<double> y, double velocity);
  Result<> player_off(double pitch);
  Result<> player_bend(double semitones);
  Result<> player_drag(double pitch, std::uint32_t voice, double x, double y, double bend);
  Result<> release_player();
  Result<> audition_on(vorn_base::TrackIndex track, double pitch, double strength);
  Result<> audition_off();
  Result<> prepare_live_audition();
  Result<> set_sustain(bool on);
  void midi_event(const vorn_core::midi_input::NativeEvent& event);
  // Runs `operation` with the gesture's time stamp (mono_ns) as the loop's
  // input time, so what it captures or starts lands when it was struck; the
  // input time before it comes back whatever the operation answers.
  template <class F>
  auto struck(std::optional<std::uint64_t> at, F&& operation) {
    if (!loop_) return operation();
    const std::optional<std::int64_t> saved = loop_->start_at_ns;
    loop_->start_at_ns.reset();
    if (at) loop_->start_at_ns = static_cast<std::int64_t>(std::min<std::uint64_t>(*at, std::numeric_limits<std::int64_t>::max()));
    auto result = operation();
    if (loop_) loop_->start_at_ns = saved;
    return result;
  }
  std::optional<player::Audition> audition() const noexcept { return audition_; }
  std::uint64_t player_release_revision() const noexcept { return player_release_revision_; }
  std::optional<bool> sustain_sent() const noexcept { return sustain_sent_; }
  void set_sustain_sent(std::optional<bool> sent) noexcept { sustain_sent_ = sent; }
  void set_player_release_revision_for_test(std::uint64_t revision) noexcept { player_release_revision_ = revision; }

  // chords_host: the chord performer's clock, gestures and outputs.
  Result<vorn_core::chords::ChordClock> chord_clock();
  Result<bool> chord_press(std::int8_t key, double velocity);
  Result<> chord_low(std::uint8_t key, bool down);
  Result<> chord_plate(std::uint8_t button, bool down, bool tap);
  Result<> chords_tick();
  Result<> configure_chords(const vorn_core::chords::Settings& settings);
  Result<> run_chords(const vorn_core::chords::Outs& outs);
  Result<> chord_note_on(std::uint32_t step, double pitch, std::optional<std::uint32_t> voice, double velocity,
                         double capture);
  Result<> chord_note_off(std::uint32_t step, double pitch, double capture);
  const chords_host::ChordHost& chords() const noexcept { return *chords_; }
  chords_host::ChordHost& chords() noexcept { return *chords_; }

  // mixer_host, organ_host, song_mix_host: the mixer's strips, the organ, the song's mix.
  Result<> resend_strips();
  Result<> set_mixer(std::uint32_t strip, std::uint32_t control, double value);
  Result<> reset_mixer(std::optional<std::uint32_t> strip);
  Result<> restore_mixer(const vorn_core::mixer::MixerState& saved);
  Result<> set_organ(const vorn_core::music_settings::Organ& organ);
  void set_metering(bool on);
  void set_spectrum(bool on, std::uint32_t strip);
  Result<> edit_song_mix(const song_mix::Edit& edit);
  std::uint64_t scene_revision() const noexcept { return scene_revision_; }
  std::uint64_t song_mix_edits() const noexcept { return song_mix_edits_; }
  // The song's mix read out of the host and put back; the page's scene alone.
  vorn_core::song_mix::SongMix song_mix() const;
  Result<> apply_song_mix(const vorn_core::song_mix::SongMix& mix);
  Result<> set_song_scene(const vorn_base::json::Value& value);
  // A song's loop (none clears it) with its saved mix. A refused mix leaves
  // the song open with part of it: the receipt's notice says so.
  Result<loop_host::LoopLoadReceipt> open_song_document(std::optional<vorn_core::looper::Document> document,
                                                        const std::optional<vorn_base::json::Value>& saved_mix,
                                                        std::uint64_t revision, std::uint64_t settings_revision,
                                                        double tempo);
  std::shared_ptr<const vorn_base::json::Value> scene() const noexcept { return scene_; }
  std::uint64_t scenes_opened() const noexcept { return scenes_opened_; }

  // loop_host: the looper's commands run to their end here, its effects
  // carried out on the renderer, the transport queue, the click and the drums.
  Result<vorn_core::looper::Response> run_loop(vorn_core::looper::Command command);
  // Every looper command enters here. A follow-up that fails after the run
  // succeeded comes back as the answer's notice: the change stands.
  Result<loop_host::Ran> loop_command(vorn_core::looper::Command command);
  // Accepted edits run through `loop_command`; false when refused.
  Result<loop_host::Accepted> edit_loop(std::uint64_t revision, std::vector<vorn_core::looper::NoteEdit> edits);
  // One timeline action against the revision the page saw; a refusal is an
  // answer, not a failure.
  Result<loop_host::NoteActionResult> apply_note_action(std::uint64_t revision,
                                                        const vorn_core::timeline_notes::commands::NoteAction& action);
  // One effect of a running operation; `run_loop` answers each through it.
  Result<vorn_core::looper::Reply> loop_effect(const vorn_core::looper::Effect& effect);
  Result<> refresh_loop();
  vorn_base::json::Value loop_report() const { return loop_ ? loop_->report() : vorn_base::json::Value(nullptr); }
  std::uint32_t answer_loop(std::uint32_t number);
  // 40 to 220 bpm; a pending launch keeps its musical distance.
  Result<> set_loop_tempo(double bpm);
  Result<> change_loop_tempo(double bpm);
  // loop_host/link: the output clock anchor and what the Link session asks.
  void attach_output_clock(std::shared_ptr<const audio_input::clock::AnchorCell> anchor) override;
  // A monotonic instant (mono_ns) on the audio clock, in seconds.
  double audio_time_at(std::uint64_t instant) const;
  // When the operation being started begins: `start_at_ns` on the audio
  // clock, while it is no more than a second old.
  std::optional<double> loop_begin_time() const;
  bool link_waiting() const { return loop_ && loop_->waiting(); }
  double link_start_lead() const;
  Result<> link_play(std::uint64_t instant);
  // The tick's half of a Link start made during the first recording.
  Result<> finish_on_link_bar();
  std::optional<double> link_playing_beat(std::uint64_t instant) const;
  void link_adjust_phase(double offset);
  // loop_host/load: loads prepared on another thread swap in only while
  // the loop and the settings are as they were when the load began.
  static Result<> validate_loop_document(const vorn_core::looper::Document& document) {
    return loop_host::validate_document(document);
  }
  static Result<std::vector<vorn_dsp::piano::Key>> loop_load_sample_keys(const vorn_core::looper::Document& document,
                                                                        const instrument_host::Choice& current,
                                                                        std::uint32_t sample_rate,
                                                                        const custom_host::Instruments& customs,
                                                                        bool suite_adopted = false) {
    return loop_host::load_sample_keys(document, current, sample_rate, customs, suite_adopted);
  }
  Result<> check_loop_load(std::uint64_t revision, std::uint64_t settings_revision) const;
  Result<loop_host::LoopLoadReceipt> clear_loop_document(std::uint64_t revision, std::uint64_t settings_revision);
  Result<loop_host::LoopLoadReceipt> replace_loop_document(vorn_core::looper::Document document,
                                                           std::uint64_t revision, std::uint64_t settings_revision,
                                                           double tempo);
  // A bounce renders with the looper's static mix.
  void static_mix_before_load();
  // library_host: library instrument versions (library_host.cpp).
  std::expected<std::uint64_t, library_host::PutError> put_library(library::load::Prepared prepared) override;
  std::expected<std::uint64_t, library_host::PutError> install_version(
      std::string_view id, std::string definition, std::shared_ptr<const library::load::Impulses> impulses,
      std::vector<library_host::ZoneSource> sources);
  void retire_version(library_host::Version version);
  void flush_library_retirements();
  void library_plan_acknowledged(std::uint64_t slot, std::uint64_t generation,
                                 const vorn_audio_render::custom::PlanStatus& status);
  Result<> park_library(std::string_view id);
  Result<> remove_library(std::string_view id) override;
  void close_library();
  library_host::Outcome library_outcome(std::string_view id) const override;
  bool library_playing(std::string_view id) const override;
  bool library_instrument_gone(std::string_view id) const;
  Result<std::vector<std::string>> fall_back_missing() override;
  Result<std::vector<std::uint32_t>> leave_instrument(std::string_view id);
  // Whether the custom set's instrument of that id cannot play without files of its folder.
  bool needs_files(std::string_view id) const;
  // What the library asks besides (library_host.cpp).
  std::size_t installed_instruments() const override;
  bool installed_library(std::string_view id) const override { return library_.entries.contains(id); }
  bool holds_library(std::string_view id) const override { return library_.holds(id); }
  std::uint64_t library_resident_bytes(std::string_view id) const override { return library_.resident_bytes(id); }
  std::vector<std::string> take_missing_library() override { return std::exchange(library_.missing, {}); }
  void set_library_folder(const std::filesystem::path& instruments) override { library_.set_folder(instruments); }
  const std::set<std::string, std::less<>>& library_reloads() const override { return library_.reloads; }
  library_host::LibraryHost& library() noexcept { return library_; }
  const library_host::LibraryHost& library() const noexcept { return library_; }
  // After the device and its renderer are gone: the renderer's samples went with it.
  void drop_library() { library_ = {}; }

  // music_settings: the settings taken and restored (music_settings.cpp).
  vorn_core::music_settings::MusicSettings music_settings() const;
  Result<> restore_settings(vorn_core::music_settings::MusicSettings settings, bool keep);
  // Stored settings may still be restored: nothing has sounded yet and the
  // looper has published the state they are restored over.
  bool settings_restorable() const noexcept;
  Result<> restore_music_settings(vorn_core::music_settings::MusicSettings settings);
  Result<> initialize_music_settings(vorn_core::music_settings::MusicSettings settings);
  std::optional<std::uint64_t> settings_baseline() const noexcept { return settings_baseline_; }

  // What the persisted records read and restore, between ticks: views of
  // what the looper already published. Without a live looper the loop reads
  // as empty at 120 BPM.
  std::uint64_t song_mix_revision() const noexcept { return song_mix_edits_; }
  std::uint64_t loop_revision() const noexcept { return loop_ ? loop_->revision : 0; }
  double loop_tempo() const noexcept { return loop_ ? loop_->tempo : loop_host::no_looper_tempo; }
  // The open loop document, sharing the looper's snapshot; none when empty.
  std::shared_ptr<const vorn_core::looper::Document> loop_document() const noexcept {
    return loop_ ? loop_->open_document() : nullptr;
  }
  vorn_core::looper::Mode looper_mode() const noexcept { return loop_ ? loop_->mode() : vorn_core::looper::Mode::Empty; }
  vorn_core::looper::Phase looper_phase() const noexcept {
    return loop_ ? loop_->phase() : vorn_core::looper::Phase::Empty;
  }
  // The looper's load command (loop_host/commands.cpp); true when its
  // response reports success.
  Result<bool> load_loop(vorn_core::looper::Document document);
  // The stored records are loaded: the instrument suite may take over.
  void allow_suite_adoption() noexcept { instruments_.suite_adoption_admitted = true; }

  // residency: parking and bringing back (residency.cpp).
  void sync_residency();
  std::set<std::string, std::less<>> used_instruments() const override;
  Result<std::optional<vorn_instrument::set::Held>> park_custom(std::string_view id);
  Result<> park_instrument(std::string_view id);
  const residency::Residency& residency() const noexcept { return residency_; }

  // voice_effects: the loop, recall and piano seams that the host answers
  // until their hosts come.
  Result<> capture_loop(bool press, double pitch, double velocity);
  // audio_tracks/hosting: the audio tracks host, attached once to a host
  // with a looper; every audio-track method of a host without one answers
  // "Audio tracks are not available here.".
  Result<> attach_audio_tracks(render::TrackPort port,
                               std::shared_ptr<vorn_platform::audio_input::Backend> inputs) override;
  Result<audio_tracks::AudioTracks*> audio_tracks();
  // Follows the looper's published tracks, layers and phase.
  Result<> sync_audio_tracks();
  // The session's audio-track commands.
  Result<bool> set_track_kind(vorn_base::TrackIndex track, vorn_core::loop_format::TrackKind kind);
  Result<> set_audio_input(vorn_base::TrackIndex track, std::optional<audio_tracks::Source> source, std::optional<bool> monitor);
  Result<> set_audio_input_pair(vorn_base::TrackIndex track, std::uint32_t channel);
  Result<> set_audio_gain(vorn_base::TrackIndex track, double db);
  Result<> clear_audio_clip(std::optional<vorn_base::TrackIndex> track);
  Result<> set_audio_offset(double ms);
  Result<> select_audio_input(std::optional<std::string> id);
  Result<> refresh_audio_inputs();
  Result<> arm_audio(bool on);
  Result<> set_audio_directory(std::filesystem::path folder);
  Result<> set_audio_clip_budget(std::uint64_t bytes);
  Result<> load_only_playing_takes();
  std::optional<audio_tracks::Peaks> audio_peaks(const std::string& id) const;
  std::optional<audio_tracks::AudioTracksSnapshot> audio_tracks_snapshot() const;
  // The song the takes' start files name, asked again whenever one is written.
  Result<> set_recording_song_source(std::function<std::optional<std::string>()> source);
  // Takes recovered after a crash go into the restored song's loop.
  Result<bool> place_recovered_takes_after_restore(bool restored);
  // The looper's audio effects and the looper runs around them.
  Result<vorn_core::looper::Reply> loop_record_audio(vorn_base::TrackIndex track, double beat, double when);
  Result<> loop_stop_audio(double when);
  Result<> loop_play_clip(const std::string& id, vorn_base::TrackIndex track, double when, double offset, double until);
  void loop_cut_clips(double from);
  void loop_ran();
  // False when a recording command must not start: the input is not ready.
  bool audio_record_allowed(const vorn_core::looper::Command& command);
  Result<> follow_audio_take();
  const std::optional<loop_host::LoopHost>& loop() const noexcept { return loop_; }
  std::optional<loop_host::LoopHost>& loop() noexcept { return loop_; }
  const vorn_core::recall::Memory& recall_memory() const noexcept { return recall_memory_; }
  std::uint64_t pad_gestures_closed() const noexcept { return drums_.pad_gestures_closed; }
  // click_host: the click controller's commands, the metronome and the
  // click voices on the renderer's click route.
  Result<vorn_core::click_controller::Response> click_command(const vorn_core::click_controller::Command& command);
  Result<> refresh_click();
  Result<> set_count_in(std::uint8_t bars);
  Result<> metro_tick();
  Result<> click_at(double when, bool accent, click_host::ClickScope scope);
  // scope: a `ClickScope`, or `all_scopes`; from: none cancels every click.
  Result<> cancel_clicks(std::uint8_t scope, std::optional<double> from);
  Result<> click_send(std::uint32_t slot, std::uint32_t generation, vorn_dsp::click_route::Command command);
  // The looper's beat when it has one; none without a looper.
  Result<std::optional<double>> loop_beat();
  const click_host::ClickHost& click_host() const noexcept { return click_host_; }
  click_host::ClickHost& click_host() noexcept { return click_host_; }
  // A pad's one-shot voice (none when it makes no sound) and the light and
  // MIDI echo scheduled for it.
  Result<std::optional<std::uint32_t>> start_drum_voice(std::uint8_t pad, const vorn_core::drum_machine::PadSound& sound,
                                                        double velocity, double start);
  Result<> schedule_drum(const vorn_core::transport::Owner& owner, const pending::DrumHit& hit, double at);
  // recall_host: the review of recent playing, its audition and its keep.
  Result<recall_host::RecallResult> recall(const vorn_core::recall::RecallAction& action);
  Result<> pump_recall();
  // A voice timer that came due: held while the audio is short of the moment
  // the voice's control set it for, else handed to the voice.
  Result<> voice_timer(std::uint32_t voice, std::uint32_t id);
  Result<> voice_timer_due(std::uint32_t voice, std::uint32_t id);
  Result<> release_held_timers();
  Result<> stop_recall();
  Result<> interrupt_recall();
  // piano_host: the recorded piano's samples (piano_host.cpp).
  Result<> warm_piano();
  // A voice of the built-in piano or lofi (`instrument`) waits for the samples of its note.
  Result<> request_piano(std::uint32_t voice, const vorn_dsp::VoiceParams& note, std::uint32_t instrument);
  Result<> request_piano_plan(std::uint32_t voice, const vorn_dsp::piano::SampledProfile& plan, std::uint32_t mask);
  Result<std::uint64_t> prepare_piano_samples(std::span<const piano_host::Key> keys);
  Result<bool> piano_preparation_ready(std::uint64_t id) const;
  Result<bool> cancel_piano_preparation(std::uint64_t id);
  // The service pass: returned samples, waiting voices, worker results,
  // retirement, closing, dispatch.
  Result<> collect_piano();
  // None while a service pass runs.
  const piano_host::PianoHost* piano() const noexcept { return piano_.get(); }
  piano_host::PianoHost* piano() noexcept { return piano_.get(); }
  // For tests: a piano host with its own bank or decoder.
  void replace_piano_for_test(std::unique_ptr<piano_host::PianoHost> piano) { piano_ = std::move(piano); }
  // The track that can keep a phrase played with `choice`, if any.
  std::optional<std::uint64_t> destination(const vorn_core::looper::Publication& publication,
                                           const instrument_host::Choice& choice) const;
  const recall_host::Recall& recall_state() const noexcept { return recall_; }
  Result<> stop_playback();
  // drum_host: pads played live, sequenced hits, drum edits and the kit.
  // A pad from a keyboard plays with the quantize the page last used.
  Result<> drum_hit(std::uint8_t note, double velocity);
  Result<> drum_hit(std::uint8_t pad, vorn_core::drum_machine::Quantize quantize, bool erase, double velocity,
                    double strength);
  vorn_core::drum_machine::PadSound pad_sound(std::size_t lane) const;
  Result<drum_host::EditAnswer> drum_edit(vorn_core::drum_machine::DrumEdit edit, std::optional<std::uint64_t> gesture);
  // The follow-up notice of the looper's run, if any.
  Result<std::optional<std::string>> drum_fill(bool on);
  Result<> sync_drum_kit() override;
  const drum_host::Drums& drums() const noexcept { return drums_; }

  // drum_samples: pad sample imports and loads, their place in the
  // renderer's sample store, and the player's own kits.
  Result<drum_samples::DrumSampleReceipt> drum_sample_action(drum_samples::DrumSampleAction action);
  Result<> set_drum_pad_sample(std::uint8_t voice, const std::filesystem::path& path);
  Result<> sync_drum_samples();
  void publish_drum_samples();
  void set_drum_sample_store(std::optional<std::filesystem::path> store);
  void set_drum_kit_directory(std::filesystem::path folder);
  std::array<drum_samples::PadSource, drum_samples::pad_count> drum_sample_snapshot() const;
  std::vector<drum_samples::KitEntry> drum_kit_list() const;
  drum_samples::DrumSampleSnapshot drum_sample_state() const;
  const drum_samples::DrumSamples& drum_samples() const noexcept { return drums_.samples; }
  custom_note::CustomNote custom_note(std::optional<std::string_view> id) const;

  // custom_voices: notes of custom instruments (custom_voices.cpp).
  // Why a note of a playable version cannot sound; none when it can.
  std::optional<std::string> custom_refusal(const custom_host::PlayableCustom& playable,
                                            const vorn_dsp::VoiceParams& note,
                                            const vorn_core::note_bus::Owner& owner) const;
  // The new voice's logical id.
  Result<std::uint32_t> start_custom_voice(const custom_host::PlayableCustom& playable,
                                           const vorn_dsp::VoiceParams& note, const vorn_core::note_bus::Owner& owner);
  // A mono note joins its instrument's voice on the same bus; others start one.
  Result<std::uint32_t> build_custom_voice(const custom_host::PlayableCustom& playable,
                                           const vorn_dsp::VoiceParams& note, const vorn_core::note_bus::Owner& owner);
  // The key-up of a voice; `release` is the command that let the key go, if it was one.
  Result<> mono_key_up(std::uint32_t voice, const vorn_core::note_bus::ReleaseNote* release);
  // The track (0 to 5) whose sound a custom voice of the owner plays with.
  vorn_base::TrackIndex custom_track(const vorn_core::note_bus::Owner& owner) const noexcept;
  vorn_instrument::compile::ControlValues custom_controls(std::string_view id,
                                                          const vorn_instrument::compile::CompiledInstrument& instrument,
                                                          vorn_base::TrackIndex track) const;
  // The sample tokens of the zones a sampled library note plays, from the
  // version of the note's generation; "its recordings are not installed" else.
  Result<std::vector<library_host::SampleToken>> custom_recordings(const custom_host::PlayableCustom& playable,
                                                                   const vorn_dsp::piano::SampledProfile& plan) const;
  std::uint64_t piano_plan_requests() const noexcept { return piano_plan_requests_; }
  const vorn_sound_core::mono::MonoVoices& mono_voices() const noexcept { return mono_voices_; }

  // The library's side of the sound and rack hosts (host.cpp): the live
  // controls are the sound host's; the characters and the chains folder go
  // to their hosts and are kept and counted here, where the library's tests
  // read them.
  std::optional<vorn_core::loop_format::TrackControls> live_track_controls(vorn_base::TrackIndex track) const {
    return sound_host_.track_controls(track.value);
  }
  void set_live_track_controls(vorn_base::TrackIndex track, std::optional<vorn_core::loop_format::TrackControls> controls) {
    sound_host_.set_track_controls(track.value, std::move(controls));
  }
  Result<> publish_library_characters(std::vector<vorn_base::json::Value> documents) override;
  void library_rack_folder(std::filesystem::path folder) override;
  // The chain documents changed: racks read the folder again.
  void read_rack_folder() override;
  // suite_adoption: once all eleven suite instruments are installed, the
  // player, the open song and every song loaded later move from the legacy
  // built-ins onto their successors (suite_adoption.cpp).
  Result<> adopt_suite() override;
  bool suite_adopted() const noexcept { return instruments_.suite_adopted; }
  Result<std::optional<vorn_instrument::suite::Migration>> switch_selection(bool carry);
  Result<std::optional<player_controls::SuiteOpening>> open_on_suite(std::string_view successor, bool carry);
  Result<> opened_on_suite(const std::optional<player_controls::SuiteOpening>& opening);
  Result<std::optional<vorn_instrument::suite::Migration>> migrate_selection(bool carry);
  void place_armed(const vorn_instrument::suite::Migration& migration, bool carry);
  struct Seams {
    std::vector<vorn_base::json::Value> characters;
    std::uint64_t character_sets = 0;
    std::optional<std::string> refuse_characters;  // for tests: the refusal's text
    std::optional<std::filesystem::path> rack_folder;
    std::uint64_t rack_changes = 0;
  };
  const Seams& seams() const noexcept { return seams_; }
  Seams& seams() noexcept { return seams_; }
  std::uint64_t drum_hits() const noexcept { return drums_.hits; }
  std::optional<std::pair<std::uint8_t, double>> last_drum_hit() const noexcept { return drums_.last_hit; }

  // sound: the tracks' and the song's chains, the Sound panel and the
  // write-back of the live sound into the song document (sound/).
  const sound::SoundHost& sound_host() const noexcept { return sound_host_; }
  sound::SoundHost& sound_host() noexcept { return sound_host_; }
  Result<sound::SoundView> sound(const sound::SoundAction& action);
  sound::SoundSnapshot sound_snapshot() const { return sound::snapshot_of(sound_host_); }
  Result<> choose(sound::SoundTarget target,
                  const std::vector<std::pair<sound::Field, std::optional<std::string>>>& choices);
  Result<> choose_own(vorn_base::TrackIndex track, sound::Field field);
  Result<> adopt_sound(vorn_core::loop_format::SongSound sound);
  sound::Installed installation_of(vorn_base::TrackIndex track, const player_controls::TrackPlays& plays) const;
  Result<sound::Installed> track_installation(vorn_base::TrackIndex track);
  // The track's sound baked into a copy of its instrument's definition,
  // proved by compiling it again; reads host state only.
  Result<sound::save_sound::SavedSound> saved_sound(vorn_base::TrackIndex track);
  Result<std::optional<sound::FieldChain>> build_track_with(vorn_base::TrackIndex track,
                                                            const vorn_core::loop_format::TrackSound& sound,
                                                            bool with_body);
  Result<> install_track(vorn_base::TrackIndex track, std::optional<sound::FieldChain> chain);
  Result<> install_environment(std::optional<sound::FieldChain> chain);
  Result<> install_choices(sound::SoundTarget target,
                           std::vector<std::pair<sound::Field, std::optional<vorn_core::loop_format::FieldSound>>> changes);
  Result<> send_sound_updates(sound::SoundTarget target);
  Result<> sound_document_now();
  Result<> flush_sound_document();
  // The song document's sound; none while no loop is open.
  std::optional<vorn_core::loop_format::SongSound> stored_sound() const;
  // The control tick's sound step; also run after a rack change.
  Result<> sync_sound();
  Result<> sync_track_sound_macros();
  Result<bool> track_sounds_settled();
  Result<> set_library_characters(std::span<const vorn_base::json::Value> documents);
  void sync_key_cut();
  Result<> sync_beat();

  // player_controls: how each track plays, the shared plan chains and a
  // track's pad and knobs.
  Result<player_controls::TrackPlays> track_plays();
  Result<> sync_plan_chains();
  Result<player_controls::TrackDefinition> track_definition(vorn_base::TrackIndex track);
  Result<> set_track_controls(vorn_base::TrackIndex track, const std::vector<std::pair<std::string, double>>& values);
  Result<> send_live_controls(vorn_base::TrackIndex track, std::string_view id,
                              const vorn_instrument::compile::CompiledInstrument& definition);
  // rack_host: the song's effect racks on the renderer's eight rack places,
  // the rack actions and view, the saved chains and the volume lanes.
  void sync_racks();
  // Frees what the renderer retired first; no chain removes the place's rack.
  Result<> publish_rack(std::size_t place, vorn_dsp::mixer::ChainPtr chain, std::uint64_t token);
  bool racks_settled() const;
  Result<std::shared_ptr<const vorn_core::rack::RackState>> rack(const vorn_core::rack::RackAction& action,
                                                                 std::optional<std::uint64_t> gesture);
  std::shared_ptr<const vorn_core::rack::RackState> rack_state();
  vorn_core::rack::RackState build_rack_state();
  rack_host::Catalog build_rack_catalog() const;
  void set_rack_folder(std::optional<std::filesystem::path> folder);
  // The library saw the chains folder change.
  void rack_files_changed();
  Result<rack_host::ChainDocument> save_chain(std::string_view name, const std::vector<rack_host::RackUnit>& units);
  Result<> sync_volume_lanes();
  // Callers that may start playback: the lanes take the clock afresh.
  void restart_volume_clock() noexcept { racks_.clock_restart = true; }
  // The tick's and a rack change's sound step; a test can make it fail.
  Result<> sync_track_sounds() {
    if (track_sounds_fault_) return std::unexpected(*track_sounds_fault_);
    return sync_sound();
  }
  void fail_track_sounds_for_test(std::optional<std::string> text) { track_sounds_fault_ = std::move(text); }
  const rack_host::RackHost& racks() const noexcept { return racks_; }
  // The song's racks and lanes, when the host has a song.
  const vorn_core::loop_format::SongRacks* song_racks() const noexcept;
  bool has_song() const noexcept;

  // State.
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  // How every processor the host prepares is called: the stream's rate, one engine block a call.
  vorn_base::ProcessSpec process_spec() const noexcept { return {static_cast<double>(sample_rate_)}; }
  bool interactive() const noexcept { return interactive_; }
  double control_seconds() const noexcept { return control_seconds_; }
  std::optional<std::string_view> stop_reason() const noexcept { return stop_reason_; }
  bool stopped() const noexcept { return stop_reason_.has_value(); }
  std::uint64_t commands_sent() const noexcept { return commands_sent_; }
  std::uint64_t commands_acknowledged() const noexcept { return commands_acknowledged_; }
  const Log& events() const noexcept { return events_; }
  const Log& commands() const noexcept { return commands_; }
  const vorn_core::timers::Timers<TimerKind>& timers() const noexcept { return timers_; }
  const std::map<std::uint32_t, Pending>& scheduled() const noexcept { return scheduled_; }
  const vorn_core::transport::TransportQueue& transport() const noexcept { return transport_; }
  vorn_core::demo::State demo_state() const noexcept { return demo_.state(); }
  const vorn_core::mixer::MixerState& mixer() const noexcept { return mixer_; }
  const std::vector<vorn_core::mixer::MixerState>& pending_strips() const noexcept { return pending_strips_; }
  const VoiceSession& session() const noexcept { return *session_; }
  vorn_audio_render::Port& port() noexcept { return port_; }

  // The device session's side (device_host.cpp): the music stopped when the
  // output goes away, a buffer change and the session's report.
  Result<> stop_music() override;
  Result<> may_resize_buffer() override;
  Result<> resize_input_buffer(std::uint32_t frames) override;
  device::HostReport report() override;

  // Capture and the Link audio send tap (device_host.cpp).
  // The full recording's length, none for the recent window.
  std::optional<std::uint64_t> capture_frames() const noexcept {
    return devices_.capture->full() ? std::optional(devices_.capture->max_frames()) : std::nullopt;
  }
  capture::CaptureBuffer& capture() noexcept { return *devices_.capture; }
  // A tick's block was refused by the capture: a full recording ends a session.
  bool capture_refused() const noexcept override { return devices_.capture_refused; }
  // The send control that the output device's opening attached, if any.
  audio_send::Control* audio_send() noexcept { return devices_.audio_send ? &*devices_.audio_send : nullptr; }
  void attach_audio_send(std::shared_ptr<audio_send::Device> device) override {
    devices_.audio_send.emplace(std::move(device));
  }
  // A new send ring for Link audio, or "The audio session has ended.", "Audio
  // send needs a live output device." or "Audio send is already active.".
  Result<audio_send::AudioTap> enable_audio_tap();
  void disable_audio_tap() noexcept;

  // For tests: where the id and revision counters stand, and the live sound.
  void set_settings_revision_for_test(std::uint64_t revision) noexcept { settings_revision_ = revision; }
  void set_sound_for_test(const SoundSettings& sound) noexcept { sound_ = sound; }
  void set_last_timer_id_for_test(std::uint32_t id);
  void set_last_scheduled_for_test(std::uint32_t id) noexcept { last_scheduled_ = id; }

 private:
  friend class VoiceEffects;
  friend class ClickEffects;
  Host(vorn_audio_render::Port port, vorn_audio_render::click::ClickPort click, std::uint32_t sample_rate,
       bool interactive, std::unique_ptr<VoiceSession> session);

  // Creation: drops the entries the library must install again with their
  // recordings, then installs every remaining slotted custom's plan.
  Result<> republish();
  // One due callback.
  Result<> run(Pending pending);
  // Answers one demo sequencer effect; none when the operation is done.
  Result<vorn_core::demo::Answer> answer(const vorn_core::demo::Effect& effect, bool& done);
  Result<> raise_settings_revision();
  bool suite_installed() const;
  // The opening's record, the live sound carried to the successor; none
  // when the player's built-in has no installed successor `successor`.
  std::optional<player_controls::SuiteOpening> suite_opening(std::string_view successor, bool carry);
  // acks: the command record of an acknowledgement, built only when kept.
  void record_command(const acks::Copy* copy, const vorn_audio_render::Ack& ack);
  // chords_host: one performer output, then the face when it changed.
  Result<> run_chord(const vorn_core::chords::Out& out);
  Result<> publish_face();
  // bus_host: a prepared voice's start queued, counted and traced, the voice
  // committed to the session and started there. False when the queue had
  // no room: nothing was sent and the caller, still holding the
  // reservation, gives it back.
  Result<bool> start_prepared_voice(const vorn_audio_control::session::Reservation& reservation,
                                    vorn_audio_control::PreparedVoice prepared);
  // player: the one-time volume-lane synchronisation before the first audible live note.
  Result<> wake_volume_lanes(double velocity);
  // click_host: one controller run without the refresh that follows it, for
  // the looper's effects, which run inside a looper operation.
  Result<vorn_core::click_controller::Response> run_click(const vorn_core::click_controller::Command& command);
  // loop_host: one drum hit of a batch, the muted MIDI channels, the
  // settings that follow moved tracks.
  Result<> loop_drum_hit(const vorn_core::looper::Effect::DrumHit& hit);
  // drum_samples: the wanted samples' slots, retirement, the sample a pad
  // plays (none: not ready yet; a none inside: failed, the kit's sound), a
  // returned token, and the two ends of the store's life.
  void follow_wanted_samples(const std::vector<vorn_core::drum_machine::PadSample>* wanted);
  void flush_drum_retirements();
  std::optional<std::optional<drum_samples::SampleToken>> drum_pad_sample(std::uint64_t key) const;
  bool drum_sample_returned(drum_samples::SampleToken token);
  void close_drum_samples();
  void forget_drum_samples();
  std::uint16_t loop_mute_mask() const;
  Result<> follow_track_moves();
  // A loaded loop's tracks whose library instrument is gone play the piano.
  // The instrument ids of the loop's tracks in use, in track order.
  std::vector<std::string> song_track_instruments() const;
  void note_action_event(const vorn_core::timeline_notes::commands::NoteAction& action, std::uint64_t seen,
                         std::uint64_t current, bool accepted);
  Result<> repair_loaded_loop(vorn_core::looper::Document& document);
  Result<loop_host::LoopLoadReceipt> load_receipt(double tempo, std::optional<std::string> notice) const;
  // bus_host: a press's admission, one notice, the MIDI mirror of a start.
  Result<bool> admit(const vorn_core::note_bus::PressNote* press);
  Result<> notice(const vorn_core::note_bus::BusEvent& notice);
  void mirror(const vorn_core::note_bus::VoiceStarted& started);
  // The voice a withdrawn callback started ahead of its time stops at once.
  Result<> stop_withdrawn(const Pending& pending);
  // piano_host: the pass's steps on the piano host taken out of the host,
  // and the stop, drain and device-loss steps.
  Result<> piano_pass(piano_host::PianoHost& piano);
  Result<> ready_piano(piano_host::PianoHost& piano);
  Result<> fail_piano_job(piano_host::PianoHost& piano, piano_host::SampleToken token, std::string message);
  Result<> close_piano();
  void drop_piano_after_device();
  bool piano_drained() const;
  vorn_base::json::Value piano_report();

  // Clock and identity.
  std::uint32_t sample_rate_ = 0;
  bool interactive_ = true;
  double control_seconds_ = 0.0;
  std::optional<std::string_view> stop_reason_;

  // Renderer connection and capture.
  vorn_audio_render::Port port_;
  vorn_audio_render::click::ClickPort click_;
  devices::Devices devices_;
  std::uint64_t commands_sent_ = 0;
  std::uint64_t commands_acknowledged_ = 0;

  // Voices and timing.
  std::unique_ptr<VoiceSession> session_;
  bus_host::Bus bus_;
  std::unique_ptr<piano_host::PianoHost> piano_;
  vorn_core::expression::Expression expression_;
  vorn_core::transport::TransportQueue transport_;
  vorn_core::demo::Sequencer demo_;
  std::map<std::uint32_t, Pending> scheduled_;
  std::uint32_t last_scheduled_ = 0;
  vorn_core::timers::Timers<TimerKind> timers_;
  std::optional<midi_output::Queue> midi_out_;
  std::uint16_t midi_mutes_ = 0;

  // Music settings.
  vorn_core::mixer::MixerState mixer_ = vorn_core::mixer::MixerState::make(vorn_core::mixer::Shape::make(6));
  std::vector<vorn_core::mixer::MixerState> pending_strips_;
  SoundSettings sound_ = default_sound;
  std::uint64_t settings_revision_ = 0;

  // Sub-hosts.
  instrument_host::InstrumentHost instruments_;
  custom_host::CustomHost custom_;
  library_host::LibraryHost library_;
  residency::Residency residency_;
  std::optional<std::uint64_t> settings_baseline_;
  std::optional<VisualPublisher> visuals_;

  // Trace logs.
  Log events_;
  Log commands_;

  // Renderer notices and acknowledgements.
  acks::Outstanding outstanding_;
  click_host::ClickHost click_host_;
  std::optional<collect::MeterReading> meter_;
  std::uint64_t last_meter_frame_ = 0;
  std::optional<vorn_core::mixer::MixerState> strips_to_resend_;
  std::optional<std::array<vorn_dsp::strip::Parameters, 7>> last_strips_;
  std::vector<vorn_dsp::piano::resources::SampleToken> refused_installs_;
  std::optional<std::string> sound_notice_;
  std::uint64_t sound_notices_ = 0;

  // Voices.
  vorn_dsp::organ_keys::Keys organ_keys_;
  double accompaniment_volume_ = music_settings::default_accompaniment_volume;
  vorn_core::music_settings::Organ organ_;
  std::uint64_t scene_revision_ = 0;
  std::shared_ptr<const vorn_base::json::Value> scene_;
  std::uint64_t scenes_opened_ = 0;
  std::uint64_t song_mix_edits_ = 0;

  vorn_sound_core::mono::MonoVoices mono_voices_;
  std::uint64_t piano_plan_requests_ = 0;
  Seams seams_;

  // Player and chords.
  std::optional<player::Audition> audition_;
  std::uint64_t player_release_revision_ = 0;
  std::optional<bool> sustain_sent_;  // unknown until the first send
  std::unique_ptr<chords_host::ChordHost> chords_ = std::make_unique<chords_host::ChordHost>();

  // Audio tracks: recorded audio in the loop's tracks; none until attached.
  std::unique_ptr<audio_tracks::AudioTracks> audio_tracks_;
  // Racks and volume lanes.
  rack_host::RackHost racks_;
  std::optional<std::string> track_sounds_fault_;
  // rack_host: one place's removal, update in place or rebuild.
  void sync_rack(std::size_t place, const rack_host::Rack* wanted);
  void refuse_rack(std::size_t place, const rack_host::Rack* wanted, std::string message);

  // Looper.
  std::optional<loop_host::LoopHost> loop_;
  // The looper gets its stop and final operations once, at the host's first stop.
  bool loop_stopped_ = false;
  // The muted channels whose notes the last loop command released.
  std::uint16_t released_mutes_ = 0;
  drum_host::Drums drums_;
  vorn_core::recall::Memory recall_memory_;

  // Sound.
  sound::SoundHost sound_host_ = sound::SoundHost::create();
  // Whether a loop document is open, its sound and its tempo.
  const vorn_core::loop_format::SongSound* loop_sound() const noexcept;
  bool loop_open() const noexcept;
  // A track's instrument as the open loop assigns it; the player's where it
  // assigns none.
  instrument_host::Choice track_choice(vorn_base::TrackIndex track) const;
  // The document's sound differs from the one last adopted or written.
  bool document_changed() const noexcept;
  // Reused by the plan chain sync so that an idle tick allocates nothing.
  std::vector<vorn_dsp::mixer::Batch> plan_batches_;
  recall_host::Recall recall_;
};

}  // namespace vorn_native_audio::control
