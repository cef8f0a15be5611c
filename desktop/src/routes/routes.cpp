/*
 * Carries out the page messages that need an answer. `route` picks the coroutine for the message's
 * kind; most of these check readiness or arguments, ask the session handle for a receiver and
 * await the matching waiter, which shapes the reply. A failure at any step ends the job with an
 * error text as its reply. Contexts and messages are passed by value, so each coroutine frame owns
 * its own across a suspension.
 */
#include "desktop/src/routes/routes.h"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/src/loop_format/sanitize.h"
#include "core/src/timeline_notes/wire.h"
#include "desktop-protocol/src/state/health.h"
#include "desktop/src/capture/capture.h"
#include "desktop/src/delivery/state.h"
#include "desktop/src/export/recall_midi.h"
#include "desktop/src/library/library.h"
#include "desktop/src/request.h"
#include "desktop/src/sound/sound.h"
#include "native-window/src/view/drum_samples.h"
#include "native-window/src/view/health.h"

namespace vorn_desktop::routes {

namespace json = vorn_base::json;
namespace protocol = vorn_desktop_protocol;
namespace session = vorn_native_window::session;
namespace shell = vorn_platform::shell;
using M = protocol::Message;
using vorn_base::Result;
using vorn_platform::tasks::Job;
using vorn_platform::tasks::Runtime;
using waiters::Reply;

namespace {

// One overload copies the fixed texts, the other takes over an error string that is already owned.
Reply refused(std::string_view text) { return std::unexpected(std::string(text)); }
Reply refused(std::string text) { return std::unexpected(std::move(text)); }
// Success with nothing to tell: the reply holds an empty optional, which is not the error side.
Reply none() { return Reply(std::optional<protocol::CommandReply>()); }

std::uint8_t phase_of(const Desktop& desktop) { return static_cast<std::uint8_t>(desktop.handle.lifecycle().phase()); }

Result<void> live_input(const Desktop& desktop) {
  return require_live_input_ready(phase_of(desktop), desktop.handle.snapshot());
}

Result<void> song_admission(const Context& c) {
  return c.songs->admit(songs::Admission::Edit, c.desktop->handle.snapshot());
}

// The worker's state as the page's output record.
Reply output_reply(Result<vorn_native_window::view::OutputAnswer> got) {
  // Two layers can fail, first the wait and then the answer it brought. Only after both tests may
  // `**got` be read.
  if (!got) return refused(std::move(got).error());
  if (!*got) return refused(std::move(*got).error());
  auto state = delivery::output(std::optional(std::move(**got)));
  if (!state) return none();
  return waiters::protocol_reply(std::move(*state));
}

// Takes the request's result unchecked, so select_output and output_buffer can pass the handle's
// answer straight in and share one refusal path.
Job<Reply> output_state(Runtime& runtime, Result<vorn_native_window::view::OutputReply> reply) {
  if (!reply) co_return refused(std::move(reply).error());
  co_return output_reply(co_await waiters::await_output(runtime, std::move(*reply)));
}

// The page's seven drum sample actions, one to one onto the host's.
vorn_native_window::view::drum_samples::DrumSampleAction drum_sample_action(M::DrumSample& m) {
  using A = protocol::DrumSampleAction;
  namespace host = vorn_native_window::view::drum_samples::action;
  // Visits by mutable reference and moves the strings out, so `m` must not be read for its action
  // afterwards.
  return std::visit(
      [](auto& k) -> vorn_native_window::view::drum_samples::DrumSampleAction {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, A::SetPadSample>) {
          return host::SetPadSample{k.voice, std::filesystem::path(std::move(k.path))};
        } else if constexpr (std::is_same_v<K, A::ClearPadSample>) {
          return host::ClearPadSample{k.voice};
        } else if constexpr (std::is_same_v<K, A::SaveKit>) {
          return host::SaveKit{std::move(k.name)};
        } else if constexpr (std::is_same_v<K, A::UpdateKit>) {
          return host::UpdateKit{std::move(k.id)};
        } else if constexpr (std::is_same_v<K, A::LoadKit>) {
          return host::LoadKit{std::move(k.id)};
        } else if constexpr (std::is_same_v<K, A::RenameKit>) {
          return host::RenameKit{std::move(k.id), std::move(k.name)};
        } else {
          // DeleteKit is not named here; it is whatever the branches above leave over. A new
          // action with an `id` would also land here and delete a kit, so give it a branch of its
          // own first.
          return host::DeleteKit{std::move(k.id)};
        }
      },
      m.action.kind);
}

Job<Reply> test_output(Context c) {
  auto receiver = c.desktop->handle.request_output_test();
  if (!receiver) co_return refused(std::move(receiver).error());
  auto done = co_await waiters::await_test_output(*c.runtime, std::move(*receiver));
  // The successful value is dropped: the page learns that the test went through, or the error
  // text.
  if (!done) co_return refused(std::move(done).error());
  co_return none();
}

Job<Reply> select_output(Context c, M::SelectOutput m) {
  // A missing id is passed on as a valid request. An empty or overlong one is refused before the
  // session is asked.
  if (m.device_id && (m.device_id->empty() || m.device_id->size() > longest_device_id)) {
    co_return refused(text::invalid_device);
  }
  co_return co_await output_state(*c.runtime, c.desktop->handle.request_output_select(std::move(m.device_id)));
}

Job<Reply> output_buffer(Context c, M::OutputBuffer m) {
  if (!vorn_native_window::view::valid_buffer(m.step)) co_return refused(text::invalid_buffer);
  co_return co_await output_state(*c.runtime, c.desktop->handle.request_output_buffer(m.step));
}

Job<Reply> edit(Context c, M::Edit m) {
  // Checked before the request is made, because without this conversion an edit could be carried
  // out whose receipt could not be answered.
  if (!c.conversions.edit_receipt) co_return refused(vorn_desktop::text::invalid_command);
  if (!ready(*c.desktop)) co_return refused(text::edit_loading);
  // The wire form is turned into a core action first, so a malformed action is refused without
  // reaching the session.
  auto action = vorn_core::timeline_notes::wire::note_action(std::move(m.action));
  if (!action) co_return refused(std::move(action).error());
  auto receiver = c.desktop->handle.request_note_action(m.revision, std::move(*action));
  if (!receiver) co_return refused(std::move(receiver).error());
  co_return co_await waiters::edit_receipt(*c.runtime, std::move(*receiver), c.conversions.edit_receipt);
}

Job<Reply> drum(Context c, M::Drum m) {
  if (!ready(*c.desktop)) co_return refused(text::edit_loading);
  // A recorded hit is not taken as an edit; pad hits have a message of their own, DrumHit, which
  // request.cpp translates. This comes after the readiness test, so a loading session gives the
  // loading text even for a hit.
  if (std::holds_alternative<vorn_core::drum_machine::DrumEdit::RecordHit>(m.edit.command)) {
    co_return refused(text::live_pad);
  }
  auto receiver = c.desktop->handle.request_drum(std::move(m.edit), m.gesture);
  if (!receiver) co_return refused(std::move(receiver).error());
  co_return co_await waiters::drum_edit(*c.runtime, std::move(*receiver));
}

Job<Reply> rack(Context c, M::Rack m) {
  if (!ready(*c.desktop)) co_return refused(text::edit_loading);
  auto receiver = c.desktop->handle.request_rack(std::move(m.action), m.gesture);
  if (!receiver) co_return refused(std::move(receiver).error());
  co_return co_await waiters::rack(*c.runtime, std::move(*receiver));
}

Job<Reply> drum_sample(Context c, M::DrumSample m) {
  if (!ready(*c.desktop)) co_return refused(text::change_loading);
  // Of the sample actions only SetPadSample carries a path. Its length is bounded here before it
  // becomes a filesystem path; whether the file opens is not tested at this point.
  if (const auto* set = std::get_if<protocol::DrumSampleAction::SetPadSample>(&m.action.kind)) {
    if (set->path.empty() || set->path.size() > longest_sample_path) co_return refused(text::unopenable);
  }
  auto receiver = c.desktop->handle.request_drum_sample(drum_sample_action(m));
  if (!receiver) co_return refused(std::move(receiver).error());
  co_return co_await waiters::drum_sample(*c.runtime, std::move(*receiver));
}

Job<Reply> sound_fields(Context c, M::SoundFields m) {
  // As in edit, the conversion for the answer must be present before the change is requested.
  if (!c.conversions.sound_description) co_return refused(vorn_desktop::text::invalid_command);
  if (!ready(*c.desktop)) co_return refused(text::change_loading);
  auto action = sound::action(std::move(m.action));
  if (!action) co_return refused(std::move(action).error());
  auto receiver = c.desktop->handle.request_sound(std::move(*action));
  if (!receiver) co_return refused(std::move(receiver).error());
  co_return co_await waiters::sound(*c.runtime, std::move(*receiver), c.conversions.sound_description);
}

Job<Reply> recall(Context c, M::Recall m) {
  using A = vorn_core::recall::RecallAction;
  // Saving MIDI needs a shell for its file panel, so without one the recall is refused before the
  // session does any work for it.
  if (std::holds_alternative<A::Midi>(m.action.kind) && c.shell == nullptr)
    co_return refused(vorn_desktop::text::invalid_command);
  if (!ready(*c.desktop)) co_return refused(text::recall_loading);
  // Keep alone must pass the song's edit admission; the other recall actions need just the
  // readiness test.
  if (std::holds_alternative<A::Keep>(m.action.kind)) {
    if (auto admitted = song_admission(c); !admitted) co_return refused(std::move(admitted).error());
  }
  auto receiver = c.desktop->handle.request_recall(std::move(m.action));
  if (!receiver) co_return refused(std::move(receiver).error());
  // The answer is a variant with three outcomes here: a view becomes the reply, recalled MIDI goes
  // on to the save panel, and anything else ends as an empty success.
  auto answer = co_await waiters::await(*c.runtime, std::move(*receiver), waiters::kind::recall);
  if (!answer) co_return refused(std::move(answer).error());
  auto recalled = std::move(*answer);
  if (auto* view = std::get_if<vorn_core::recall::RecallView>(&recalled)) co_return waiters::protocol_reply(std::move(*view));
  if (auto* midi = std::get_if<vorn_native_window::view::RecalledMidi>(&recalled)) {
    // The kind of answer is not tied by type to the kind of action, so the pointer is tested again
    // before it is dereferenced.
    if (c.shell == nullptr) co_return refused(vorn_desktop::text::invalid_command);
    shell::Shell& on = *c.shell;
    // The callback keeps the shell by reference and runs inside blocking work, so the shell must
    // outlive the save.
    auto saving = save_recalled_midi(*c.runtime, on, std::move(*midi),
                                     [&on](const shell::FilePanel& panel, const vorn_native_window::view::RecalledMidi& m) {
                                       return exports::recall_midi(on, panel, m);
                                     });
    co_return co_await saving;
  }
  co_return none();
}

Job<Reply> capture_loop(Context c) {
  if (!ready(*c.desktop)) co_return refused(text::capture_loading);
  auto receiver = c.desktop->handle.request_loop_capture();
  if (!receiver) co_return refused(std::move(receiver).error());
  co_return co_await waiters::loop_capture(*c.runtime, std::move(*receiver));
}

// Does not make the readiness test that capture_loop makes; a refusal comes from the handle
// itself.
Job<Reply> capture_music(Context c) {
  auto receiver = c.desktop->handle.request_music_capture();
  if (!receiver) co_return refused(std::move(receiver).error());
  co_return co_await waiters::music_capture(*c.runtime, std::move(*receiver), capture::music);
}

Job<Reply> audio_peaks(Context c, M::AudioPeaks m) {
  if (!vorn_core::loop_format::valid_audio_id(m.id)) co_return refused(text::invalid_take);
  // The id is passed here without a move because the waiter still needs it below.
  auto receiver = c.desktop->handle.request_audio_peaks(m.id);
  if (!receiver) co_return refused(std::move(receiver).error());
  co_return co_await waiters::audio_peaks(*c.runtime, std::move(*receiver), std::move(m.id));
}

Job<Reply> load_loop(Context c, M::LoadLoop m) {
  // Every check stands before the reservation, so a refused load has not reserved a generation.
  if (auto admitted = song_admission(c); !admitted) co_return refused(std::move(admitted).error());
  if (auto live = live_input(*c.desktop); !live) co_return refused(std::move(live).error());
  const auto status = c.desktop->handle.snapshot();
  // live_input looked at an earlier snapshot of its own, so the host is tested again on this one.
  // The player choice, sample rate and suite flag below all come from this single snapshot and so
  // belong together.
  if (!status.host) co_return refused(text::no_music_owner);
  session::Handle handle = c.desktop->handle;
  // Must run before the load is built, since `handle` and `m.request_id` are both moved into it
  // there. The generation ties the load to this reservation.
  auto generation = handle.reserve_loop_load(m.request_id);
  if (!generation) co_return refused(std::move(generation).error());
  waiters::LoopLoad load{.session = std::move(handle),
                         .loop = std::move(m.document),
                         .request_id = std::move(m.request_id),
                         .generation = *generation,
                         .guard = {.revision = m.guard.revision, .settings_revision = m.guard.settings_revision},
                         .tempo = m.tempo,
                         .choice = status.host->player_choice,
                         .sample_rate = status.host->sample_rate,
                         .instruments = c.desktop->instruments,
                         .suite_adopted = status.host->suite_adopted};
  co_return co_await waiters::loop_load(*c.runtime, std::move(load));
}

// Needs no session request: the catalog's snapshot is turned into the reply at once. A desktop
// without a catalog is refused.
Reply library_catalog(const Desktop& desktop) {
  const auto* catalog = desktop.library();
  if (catalog == nullptr) return refused(text::no_library);
  return waiters::protocol_reply(library::state(catalog->snapshot()));
}

Job<Reply> choose_output(Context c, M::ChooseOutput m) {
  // The chooser is optional in the context, and without one the message counts as an invalid
  // command. Success brings no value back to the page.
  if (!c.chooser) co_return refused(vorn_desktop::text::invalid_command);
  auto shown = co_await outputs::show(c.chooser, m.x, m.y);
  if (!shown) co_return refused(std::move(shown).error());
  co_return none();
}

}  // namespace

// Builds the same health record type the protocol defines and takes its `ready` flag, rather than
// keeping a second rule here.
bool ready(const Desktop& desktop) {
  return protocol::health(phase_of(desktop), vorn_native_window::view::health_status(desktop.handle.snapshot())).ready;
}

// Tests the type of the held alternative, not its contents. The list must stay in step with the
// chain in `route`: a kind named only here would end there as an invalid command.
bool routed(const protocol::Message& message) noexcept {
  return std::visit(
      [](const auto& m) {
        using K = std::decay_t<decltype(m)>;
        return std::is_same_v<K, M::ChooseOutput> || std::is_same_v<K, M::TestOutput> ||
               std::is_same_v<K, M::SelectOutput> || std::is_same_v<K, M::OutputBuffer> ||
               std::is_same_v<K, M::Edit> || std::is_same_v<K, M::Drum> || std::is_same_v<K, M::Rack> ||
               std::is_same_v<K, M::DrumSample> || std::is_same_v<K, M::SoundFields> ||
               std::is_same_v<K, M::Recall> || std::is_same_v<K, M::CaptureLoop> ||
               std::is_same_v<K, M::CaptureMusic> || std::is_same_v<K, M::AudioPeaks> ||
               std::is_same_v<K, M::LoadLoop> || std::is_same_v<K, M::Library>;
      },
      message.kind);
}

Job<Reply> route(Context c, protocol::Message message) {
  // Refers into the coroutine's own parameter, so it stays valid while a branch is suspended. Each
  // branch returns at once, so nothing reads the context or message after they are moved.
  auto& k = message.kind;
  if (auto* m = std::get_if<M::ChooseOutput>(&k)) co_return co_await choose_output(std::move(c), *m);
  if (std::holds_alternative<M::TestOutput>(k)) co_return co_await test_output(std::move(c));
  if (auto* m = std::get_if<M::SelectOutput>(&k)) co_return co_await select_output(std::move(c), std::move(*m));
  if (auto* m = std::get_if<M::OutputBuffer>(&k)) co_return co_await output_buffer(std::move(c), *m);
  if (auto* m = std::get_if<M::Edit>(&k)) co_return co_await edit(std::move(c), std::move(*m));
  if (auto* m = std::get_if<M::Drum>(&k)) co_return co_await drum(std::move(c), std::move(*m));
  if (auto* m = std::get_if<M::Rack>(&k)) co_return co_await rack(std::move(c), std::move(*m));
  if (auto* m = std::get_if<M::DrumSample>(&k)) co_return co_await drum_sample(std::move(c), std::move(*m));
  if (auto* m = std::get_if<M::SoundFields>(&k)) co_return co_await sound_fields(std::move(c), std::move(*m));
  if (auto* m = std::get_if<M::Recall>(&k)) co_return co_await recall(std::move(c), std::move(*m));
  if (std::holds_alternative<M::CaptureLoop>(k)) co_return co_await capture_loop(std::move(c));
  if (auto* m = std::get_if<M::AudioPeaks>(&k)) co_return co_await audio_peaks(std::move(c), std::move(*m));
  if (auto* m = std::get_if<M::LoadLoop>(&k)) co_return co_await load_loop(std::move(c), std::move(*m));
  if (std::holds_alternative<M::Library>(k)) co_return library_catalog(*c.desktop);
  if (std::holds_alternative<M::CaptureMusic>(k)) co_return co_await capture_music(std::move(c));
  // Reached by the kinds for which `routed` is false.
  co_return refused(vorn_desktop::text::invalid_command);
}

shell::FilePanel recall_midi_panel(shell::Shell& shell) {
  shell::FilePanel panel;
  panel.title = "Save recalled MIDI";
  panel.proposed_name = "VORN Recall.mid";
  panel.filter = shell::FileFilter{.name = "MIDI file", .extensions = {"mid", "midi"}};
  // The panel is attached to the main window only if that window exists; otherwise the parent
  // stays unset.
  if (shell.window("main")) panel.parent = "main";
  return panel;
}

Job<Reply> save_recalled_midi(Runtime& runtime, shell::Shell& shell, vorn_native_window::view::RecalledMidi midi,
                              RecallMidiSave save) {
  // The panel description is built while the closure is made, before the blocking work starts. The
  // closure owns the panel, the MIDI and the callback, so it borrows nothing from this frame.
  auto saving = runtime.blocking([panel = recall_midi_panel(shell), midi = std::move(midi), save = std::move(save)] {
    return save(panel, midi);
  });
  auto saved = co_await saving;
  if (!saved) co_return refused(std::move(saved).error());
  co_return none();
}

}  // namespace vorn_desktop::routes
