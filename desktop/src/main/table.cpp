/*
 * Answers the page's calls by name. A static table pairs command names with small adapters that
 * read the arguments, fetch the managed states, call the real work elsewhere and turn its reply or
 * error into an `Answer`. `install` puts a `Dispatcher` in the shell's command hook; it finds the
 * row through an index by name length, then either runs a sync body and resolves the call at once,
 * or spawns a coroutine that resolves it when the task ends. Sync adapters borrow the invocation
 * through `Call`; async ones carry their data in `Owned`, because they may outlive it.
 */
#include "desktop/src/main/table.h"

#include <array>
#include <string>
#include <utility>

#include "base/src/json_writer.h"
#include "desktop-protocol/src/events/events.h"
#include "desktop-protocol/src/state/state_change.h"
#include "desktop/src/bridge.h"
#include "desktop/src/alerts/alert.h"
#include "desktop/src/closing/closing.h"
#include "desktop/src/command.h"
#include "desktop/src/desktop.h"
#include "desktop/src/drop/drop.h"
#include "desktop/src/drop/pick.h"
#include "desktop/src/export/export.h"
#include "desktop/src/export/video.h"
#include "desktop/src/instrument_file/deletion.h"
#include "desktop/src/instrument_file/instrument_file.h"
#include "desktop/src/library_files/chains.h"
#include "desktop/src/library_files/characters.h"
#include "desktop/src/library_files/import.h"
#include "desktop/src/library_files/kits.h"
#include "desktop/src/library_files/save_instrument.h"
#include "desktop/src/make/maker.h"
#include "desktop/src/outputs/chooser.h"
#include "desktop/src/panels/panels.h"
#include "desktop/src/qa/commands.h"
#include "desktop/src/qa/qa_close.h"
#include "desktop/src/qa/qa_midi.h"
#include "desktop/src/save/save.h"
#include "desktop/src/settings/settings.h"
#include "desktop/src/skills/skills.h"
#include "desktop/src/song_file/midi.h"
#include "desktop/src/song_file/song_file.h"
#include "desktop/src/songs/songs.h"
#include "desktop/src/update/update.h"
#include "desktop/src/video_out/video_out.h"
#include "native-window/src/export/render.h"

namespace vorn_desktop::main {

namespace shell = vorn_platform::shell;
namespace json = vorn_base::json;
namespace protocol = vorn_desktop_protocol;
using shell::Answer;

namespace {

// Writes a record straight into a JSON value, with no text in between. The record's `put` has to
// accept a `ValueWriter`; records whose `put` takes text go through `text_value` instead.
template <typename T>
json::Value value_of(const T& record) {
  json::ValueWriter out;
  // The records of a nested namespace (song and library files) bring their own.
  using protocol::put;
  // This call has to stay unqualified: argument-dependent lookup then adds the overloads in the
  // record's own namespace to those brought in above. Writing `protocol::put` here would shut them
  // out.
  put(out, record);
  return out.take();
}

// Records written for text only come back as the value the page will read.
template <typename T>
Answer text_value(const T& record) {
  std::string text;
  json::TextWriter out(text);
  protocol::put(out, record);
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return std::move(*parsed);
}

template <typename T>
vorn_base::Result<std::shared_ptr<T>> state(const Call& call) {
  return call.shell.states().get<T>();
}

Answer null() { return json::Value(); }

// Shows the shape of the sync bodies: `VORN_TRY` names a value or leaves with the first error, so
// nothing is cancelled when the version or the request id can't be read. The result of the cancel
// is itself the reply.
Answer cancel_loop_load(const Call& c) {
  VORN_TRY(desktop, state<Desktop>(c));
  VORN_TRY(version, c.args.u32("version"));
  VORN_TRY(id, c.args.text("requestId"));
  VORN_TRY(cancelled, desktop_cancel_loop_load(*desktop, version, id));
  return json::Value(cancelled);
}

Answer events(const Call& c) {
  VORN_TRY(desktop, state<Desktop>(c));
  return text_value(desktop_events(c.shell, c.window, *desktop));
}

Answer state_read(const Call& c) {
  VORN_TRY(after, c.args.u64("afterRevision"));
  VORN_TRY(desktop, state<Desktop>(c));
  VORN_TRY(songs, state<songs::State>(c));
  VORN_TRY(delta, desktop_state(c.shell, *desktop, *songs, after));
  return value_of(delta);
}

// `Owned` is taken by value, so the page's arguments and the command name stay in the coroutine's
// frame across the suspension. The checks spell out what `VORN_TRY` does in the sync bodies,
// because a coroutine must leave with `co_return`. The first failure ends the job with that error,
// before the song work starts.
vorn_platform::tasks::Job<Answer> songs_task(Owned call, vorn_platform::tasks::Runtime& runtime) {
  const shell::Args args(call.args, call.name);
  auto version = args.u32("version");
  if (!version) co_return std::unexpected(std::move(version).error());
  auto action = args.record<songs::Action>("action", songs::Action::read);
  if (!action) co_return std::unexpected(std::move(action).error());
  auto list = call.shell->states().get<songs::State>();
  if (!list) co_return std::unexpected(std::move(list).error());
  auto desktop = call.shell->states().get<Desktop>();
  if (!desktop) co_return std::unexpected(std::move(desktop).error());
  co_return co_await songs::desktop_songs(runtime, std::move(*list), std::move(*desktop), *version,
                                          std::move(*action));
}

vorn_platform::tasks::Job<Answer> command_task(Owned call, vorn_platform::tasks::Runtime& runtime) {
  const shell::Args args(call.args, call.name);
  auto version = args.u32("version");
  if (!version) co_return std::unexpected(std::move(version).error());
  auto message = args.record<protocol::Message>("message", protocol::Message::read);
  if (!message) co_return std::unexpected(std::move(message).error());
  auto desktop = call.shell->states().get<Desktop>();
  if (!desktop) co_return std::unexpected(std::move(desktop).error());
  auto list = call.shell->states().get<songs::State>();
  if (!list) co_return std::unexpected(std::move(list).error());
  std::shared_ptr<const outputs::Chooser> chooser;
  // This test must come before the call below, which moves both `message` and `desktop` away.
  // Other message kinds pass a null chooser on, and so does a `ChooseOutput` message when the
  // desktop has no device layer.
  if (std::holds_alternative<protocol::Message::ChooseOutput>(message->kind) && (*desktop)->device_layer) {
    chooser = outputs::desktop_chooser(*call.shell, runtime, *desktop, (*desktop)->device_layer);
  }
  auto forwarded =
      desktop_command(runtime, std::move(*desktop), std::move(*list), *version, std::move(*message),
                      std::move(chooser), call.shell);
  auto reply = co_await forwarded;
  co_return reply;
}

Answer meters(const Call& c) {
  VORN_TRY(desktop, state<Desktop>(c));
  return value_of(delivery::meters(desktop->handle));
}

// Bound to two names, `desktop_panic` and `desktop_release`, so a change here alters both
// commands. The player's release reports no outcome; null just means that the call has returned.
Answer release(const Call& c) {
  VORN_TRY(desktop, state<Desktop>(c));
  desktop->handle.release_player();
  return null();
}

Answer menu_action(const Call& c) {
  VORN_TRY(version, c.args.u32("version"));
  VORN_TRY(action, c.args.text("action"));
  if (auto done = desktop_menu(c.shell, version, action); !done) return std::unexpected(std::move(done).error());
  return null();
}

// Takes no arguments, not even a version. `desktop` is not moved, so the shared state stays alive
// in this frame while the save through its handle is awaited.
vorn_platform::tasks::Job<Answer> save_task(Owned call, vorn_platform::tasks::Runtime& runtime) {
  auto desktop = call.shell->states().get<Desktop>();
  if (!desktop) co_return std::unexpected(std::move(desktop).error());
  auto saved = co_await desktop_save(runtime, (*desktop)->handle);
  if (!saved) co_return std::unexpected(std::move(saved).error());
  co_return null();
}

vorn_platform::tasks::Job<Answer> panel_task(Owned call, vorn_platform::tasks::Runtime&) {
  const shell::Args args(call.args, call.name);
  auto version = args.u32("version");
  if (!version) co_return std::unexpected(std::move(version).error());
  auto request = args.record<panels::Request>("request", panels::read_request);
  if (!request) co_return std::unexpected(std::move(request).error());
  auto desktop = call.shell->states().get<Desktop>();
  if (!desktop) co_return std::unexpected(std::move(desktop).error());
  auto list = call.shell->states().get<songs::State>();
  if (!list) co_return std::unexpected(std::move(list).error());
  // The hooks hold their own shares of the maker and the song list, so they stay valid even if a
  // copy of them outlives this frame.
  const std::shared_ptr<make::Maker> maker = (*desktop)->maker;
  const panels::Hooks hooks{.maker_window = [maker](bool open) { maker->window(open); },
                            .export_window = [list = *list](bool open) { list->exports().window(open); }};
  co_return panels::desktop_panel(*call.shell, (*desktop)->panels, call.window, *version, *request, hooks,
                                  panels::pro_from_environment());
}

vorn_platform::tasks::Job<Answer> make_task(Owned call, vorn_platform::tasks::Runtime& runtime) {
  const shell::Args args(call.args, call.name);
  auto version = args.u32("version");
  if (!version) co_return std::unexpected(std::move(version).error());
  auto request = args.record<make::Request>("request", make::Request::read);
  if (!request) co_return std::unexpected(std::move(request).error());
  auto desktop = call.shell->states().get<Desktop>();
  if (!desktop) co_return std::unexpected(std::move(desktop).error());
  auto list = call.shell->states().get<songs::State>();
  if (!list) co_return std::unexpected(std::move(list).error());
  // The maker gets a callback instead of the song list itself: the paths it passes are added to
  // the list's library files. The callback owns a share of the list, so it can be called after
  // other owners are gone. The outcome of `add` is dropped, so the maker learns nothing from it.
  make::QueueInstruments queue = [list = *list](std::span<const std::filesystem::path> paths) {
    (void)list->library_files().add(paths);
  };
  auto making = make::desktop_make(runtime, *call.shell, (*desktop)->maker, std::move(queue), std::move(call.window),
                                   *version, std::move(*request));
  co_return co_await making;
}

// `voice` is optional, so a call without one is still valid and an empty optional reaches the drop
// code. The maker is passed by reference, which suits a sync body: it ends before `desktop` is let
// go.
Answer drop_target(const Call& c) {
  VORN_TRY(version, c.args.u32("version"));
  VORN_TRY(voice, c.args.optional_u8("voice"));
  VORN_TRY(desktop, state<Desktop>(c));
  if (auto done = drop::desktop_drop_target(desktop->drags, *desktop->maker, c.window, version, voice); !done) {
    return std::unexpected(std::move(done).error());
  }
  return null();
}

// Two outcomes are kept apart: an alert that fails gives the page an error, while one that ran
// gives the value it came back with. `desktop` stays in this frame throughout, since just its QA
// folder is handed over.
vorn_platform::tasks::Job<Answer> alert_task(Owned call, vorn_platform::tasks::Runtime& runtime) {
  const shell::Args args(call.args, call.name);
  auto version = args.u32("version");
  if (!version) co_return std::unexpected(std::move(version).error());
  auto request = args.record<alert::Request>("request", alert::Request::read);
  if (!request) co_return std::unexpected(std::move(request).error());
  auto desktop = call.shell->states().get<Desktop>();
  if (!desktop) co_return std::unexpected(std::move(desktop).error());
  auto confirmed = co_await alert::desktop_alert(runtime, *call.shell, (*desktop)->qa_dir, std::move(call.window),
                                                 *version, std::move(*request));
  if (!confirmed) co_return std::unexpected(std::move(confirmed).error());
  co_return json::Value(*confirmed);
}

vorn_platform::tasks::Job<Answer> settings_task(Owned call, vorn_platform::tasks::Runtime& runtime) {
  const shell::Args args(call.args, call.name);
  auto version = args.u32("version");
  if (!version) co_return std::unexpected(std::move(version).error());
  auto request = args.record<settings::Request>("request", settings::read_request);
  if (!request) co_return std::unexpected(std::move(request).error());
  auto desktop = call.shell->states().get<Desktop>();
  if (!desktop) co_return std::unexpected(std::move(desktop).error());
  auto list = call.shell->states().get<songs::State>();
  if (!list) co_return std::unexpected(std::move(list).error());
  // Gathers what the settings work needs from the managed states. The last export and the MP3
  // check are callbacks, evaluated when the settings code asks and not when this struct is built.
  // The first owns a share of the song list; the second keeps whether the check succeeded and
  // drops its reason. Designated initialisers must follow the order in which `Context` declares
  // its members.
  settings::Context context{
      .desktop = std::move(*desktop),
      .executable_folder = settings::executable_folder(),
      .last_export = [list = *list] { return list->exports().last(); },
      .mp3_available = [] { return vorn_native_window::exports::render::mp3_ready().has_value(); },
  };
  co_return co_await settings::desktop_settings(runtime, std::move(context), *version, std::move(*request));
}

// Fetches no managed state here. The page sends the action under the key `request`, so that is the
// name to read, although the record type is `update::Action`.
vorn_platform::tasks::Job<Answer> update_task(Owned call, vorn_platform::tasks::Runtime& runtime) {
  const shell::Args args(call.args, call.name);
  auto version = args.u32("version");
  if (!version) co_return std::unexpected(std::move(version).error());
  auto request = args.record<update::Action>("request", update::read_action);
  if (!request) co_return std::unexpected(std::move(request).error());
  auto job = update::desktop_update(runtime, *call.shell, *version, std::move(*request));
  auto answer = co_await job;
  co_return answer;
}

vorn_platform::tasks::Job<Answer> video_task(Owned call, vorn_platform::tasks::Runtime& runtime) {
  const shell::Args args(call.args, call.name);
  auto request = args.record<video_out::Request>("request", video_out::read_request);
  if (!request) co_return std::unexpected(std::move(request).error());
  auto output = call.shell->states().get<video_out::Output>();
  if (!output) co_return std::unexpected(std::move(output).error());
  co_return co_await video_out::desktop_video(runtime, *call.shell, std::move(call.window), std::move(*output),
                                              std::move(*request));
}

// The skills commands: the data folder is taken before the work leaves the
// main thread's call, and a missing or wrong argument runs nothing.
using SkillsRun = std::function<vorn_platform::tasks::Job<Answer>(vorn_platform::tasks::Runtime&, shell::Shell&,
                                                                  std::string window, std::filesystem::path data,
                                                                  std::string argument)>;

// `run` is taken by value because this is a coroutine: the copy lives in the frame until its job
// ends. `argument` is a view, so the key behind it must be static text, as the literals in
// `make_rows` are.
vorn_platform::tasks::Job<Answer> skills_call(Owned call, vorn_platform::tasks::Runtime& runtime,
                                              std::string_view argument, SkillsRun run) {
  const shell::Args args(call.args, call.name);
  auto desktop = call.shell->states().get<Desktop>();
  if (!desktop) co_return std::unexpected(std::move(desktop).error());
  std::filesystem::path data = skills::support(**desktop);
  std::string given;
  // With an empty key nothing is read from the page, and `given` stays empty for a function that
  // ignores it. With the key `path`, as for `skill_import`, the text under `path` in the page's
  // arguments becomes `given`.
  if (!argument.empty()) {
    auto text = args.text(argument);
    if (!text) co_return std::unexpected(std::move(text).error());
    given = std::move(*text);
  }
  auto job = run(runtime, *call.shell, std::move(call.window), std::move(data), std::move(given));
  auto answer = co_await job;
  co_return answer;
}

// Turns a key and a function into a row's `Task`. The returned lambda is not a coroutine itself;
// it passes copies of its captures to one, so a running job does not depend on the lambda object.
Task skills_command(std::string_view argument, SkillsRun run) {
  return [argument, run](Owned call, vorn_platform::tasks::Runtime& runtime) {
    return skills_call(std::move(call), runtime, argument, run);
  };
}

// Needs three managed states, and fails before the export begins if one of them is missing. They
// are handed over by move, while the shell and the runtime go by reference and have to outlive the
// job.
vorn_platform::tasks::Job<Answer> export_task(Owned call, vorn_platform::tasks::Runtime& runtime) {
  const shell::Args args(call.args, call.name);
  auto version = args.u32("version");
  if (!version) co_return std::unexpected(std::move(version).error());
  auto request = args.record<protocol::exports::ExportRequest>("request", protocol::exports::ExportRequest::read);
  if (!request) co_return std::unexpected(std::move(request).error());
  auto desktop = call.shell->states().get<Desktop>();
  if (!desktop) co_return std::unexpected(std::move(desktop).error());
  auto list = call.shell->states().get<songs::State>();
  if (!list) co_return std::unexpected(std::move(list).error());
  auto films = call.shell->states().get<exports::video::Films>();
  if (!films) co_return std::unexpected(std::move(films).error());
  auto exporting = exports::desktop_export(runtime, *call.shell, std::move(*desktop), std::move(*list),
                                           std::move(*films), std::move(call.window), *version, std::move(*request));
  co_return co_await exporting;
}

// The cancel meets a `desktop_export` job through the shared song list, which both receive, since
// the job itself can't be reached from here.
Answer export_cancel(const Call& c) {
  VORN_TRY(version, c.args.u32("version"));
  VORN_TRY(list, state<songs::State>(c));
  VORN_TRY(cancelled, exports::desktop_export_cancel(*list, version));
  return json::Value(cancelled);
}

Answer film_job(const Call& c) {
  VORN_TRY(version, c.args.u32("version"));
  VORN_TRY(films, state<exports::video::Films>(c));
  VORN_TRY(job, exports::video::desktop_film_job(*films, version));
  if (!job) return null();
  // `text_value` can't stand in here: it calls `protocol::put` by its qualified name, which
  // switches off argument-dependent lookup, and this record's writer is `protocol::exports::put`.
  // The steps are otherwise the same: write as text, then parse into a value.
  std::string text;
  json::TextWriter out(text);
  protocol::exports::put(out, *job);
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return std::move(*parsed);
}

// Frames arrive as the raw request body, which is why the row lists no arguments. For a JSON call
// with arguments `c.body` is an empty optional, so the film code can tell that from a post with
// zero bytes. The body is a view into the invocation, good just for the length of this call.
Answer film_frames(const Call& c) {
  VORN_TRY(films, state<exports::video::Films>(c));
  auto sent = exports::video::desktop_film_frames(*films, c.body);
  if (!sent) return std::unexpected(std::move(sent).error());
  return null();
}

// The three arguments are read before the films state, so a malformed call fails without touching
// a film. `version` and `token` pass through unchanged; judging them is left to the film code.
Answer film_done(const Call& c) {
  VORN_TRY(version, c.args.u32("version"));
  VORN_TRY(token, c.args.u32("token"));
  VORN_TRY(avcc, c.args.bytes("avcc"));
  VORN_TRY(films, state<exports::video::Films>(c));
  auto sent = exports::video::desktop_film_done(*films, version, token, std::move(avcc));
  if (!sent) return std::unexpected(std::move(sent).error());
  return null();
}

Answer film_failed(const Call& c) {
  VORN_TRY(version, c.args.u32("version"));
  VORN_TRY(token, c.args.u32("token"));
  VORN_TRY(message, c.args.text("message"));
  VORN_TRY(films, state<exports::video::Films>(c));
  auto sent = exports::video::desktop_film_failed(*films, version, token, std::move(message));
  if (!sent) return std::unexpected(std::move(sent).error());
  return null();
}

Answer export_dismiss(const Call& c) {
  VORN_TRY(version, c.args.u32("version"));
  VORN_TRY(id, c.args.u32("id"));
  VORN_TRY(list, state<songs::State>(c));
  VORN_TRY(dismissed, exports::desktop_export_dismiss(*list, version, id));
  return json::Value(dismissed);
}

// A reply record, or null for a cancelled panel and nothing waiting.
template <typename T>
Answer record_or_null(vorn_base::Result<std::optional<T>> reply) {
  // Two layers are peeled off in order: first the error, then the empty optional, which becomes
  // null. `**reply` below goes through the result and then the optional, so both tests must come
  // before it.
  if (!reply) return std::unexpected(std::move(reply).error());
  if (!*reply) return json::Value();
  json::ValueWriter out;
  protocol::song_file::put(out, **reply);
  return out.take();
}

vorn_platform::tasks::Job<Answer> song_file_save_task(Owned call, vorn_platform::tasks::Runtime& runtime) {
  const shell::Args args(call.args, call.name);
  auto version = args.u32("version");
  if (!version) co_return std::unexpected(std::move(version).error());
  auto name = args.text("name");
  if (!name) co_return std::unexpected(std::move(name).error());
  auto desktop = call.shell->states().get<Desktop>();
  if (!desktop) co_return std::unexpected(std::move(desktop).error());
  auto list = call.shell->states().get<songs::State>();
  if (!list) co_return std::unexpected(std::move(list).error());
  auto saving = song_file::desktop_song_file_save(runtime, *call.shell, std::move(*desktop), std::move(*list),
                                                  *version, std::move(*name));
  co_return record_or_null(co_await saving);
}

vorn_platform::tasks::Job<Answer> song_file_open_task(Owned call, vorn_platform::tasks::Runtime& runtime) {
  const shell::Args args(call.args, call.name);
  auto version = args.u32("version");
  if (!version) co_return std::unexpected(std::move(version).error());
  auto source = args.record<protocol::song_file::SongFileSource>("source", protocol::song_file::read_source);
  if (!source) co_return std::unexpected(std::move(source).error());
  auto desktop = call.shell->states().get<Desktop>();
  if (!desktop) co_return std::unexpected(std::move(desktop).error());
  auto list = call.shell->states().get<songs::State>();
  if (!list) co_return std::unexpected(std::move(list).error());
  auto opening = song_file::desktop_song_file_open(runtime, *call.shell, std::move(*desktop), std::move(*list),
                                                   *version, *source);
  co_return record_or_null(co_await opening);
}

vorn_platform::tasks::Job<Answer> midi_import_task(Owned call, vorn_platform::tasks::Runtime& runtime) {
  const shell::Args args(call.args, call.name);
  auto version = args.u32("version");
  if (!version) co_return std::unexpected(std::move(version).error());
  auto desktop = call.shell->states().get<Desktop>();
  if (!desktop) co_return std::unexpected(std::move(desktop).error());
  auto list = call.shell->states().get<songs::State>();
  if (!list) co_return std::unexpected(std::move(list).error());
  auto importing =
      song_file::midi::desktop_midi_import(runtime, *call.shell, std::move(*desktop), std::move(*list), *version);
  co_return record_or_null(co_await importing);
}

Answer close_ready(const Call& c) {
  VORN_TRY(token, c.args.u32("token"));
  // A call from another window is not an error: it is answered null like the main window's, but
  // `closing::ready` is not told. Without the test, a token sent by a secondary window could count
  // as the main window being ready.
  if (c.window == "main") closing::ready(c.shell, token);
  return null();
}

// The QA commands: each answers null or its refusal, the last two their
// records.
Answer done(vorn_base::Result<void> result) {
  if (!result) return std::unexpected(std::move(result).error());
  return null();
}

Answer qa_fault(const Call& c) {
  VORN_TRY(desktop, state<Desktop>(c));
  return done(desktop_qa_fault(*desktop));
}

Answer qa_finish(const Call& c) {
  VORN_TRY(value, c.args.value("value"));
  VORN_TRY(desktop, state<Desktop>(c));
  return done(desktop_qa_finish(c.shell, *desktop, value));
}

Answer diagnostic(const Call& c) {
  VORN_TRY(value, c.args.value("value"));
  VORN_TRY(desktop, state<Desktop>(c));
  return done(desktop_diagnostic(*desktop, value));
}

Answer qa_drop(const Call& c) {
  VORN_TRY(paths, c.args.paths("paths"));
  VORN_TRY(desktop, state<Desktop>(c));
  return done(desktop_qa_drop(*desktop, paths));
}

Answer qa_storage_fault(const Call& c) {
  VORN_TRY(blocked, c.args.boolean("blocked"));
  VORN_TRY(desktop, state<Desktop>(c));
  return done(qa_close::desktop_qa_storage_fault(*desktop, blocked));
}

Answer qa_close_command(const Call& c) {
  VORN_TRY(action, c.args.text("action"));
  VORN_TRY(desktop, state<Desktop>(c));
  return qa_close::desktop_qa_close(c.shell, *desktop, action);
}

Answer qa_midi_command(const Call& c) {
  VORN_TRY(action, c.args.text("action"));
  VORN_TRY(port, c.args.u8("port"));
  VORN_TRY(bytes, c.args.bytes("bytes"));
  VORN_TRY(desktop, state<Desktop>(c));
  return qa_midi::desktop_qa_midi(*desktop, action, port, bytes);
}

// Hands the restart to the closing code as an intent and answers null straight away. Null
// therefore means that the request was made, not that the restart has happened.
Answer restart(const Call& c) {
  closing::request(c.shell, vorn_native_window::view::lifecycle::Intent::Restart);
  return null();
}

// A library file command's typed reply as the page's value; an empty
// optional (a cancelled panel, nothing waiting) is null.
template <class T>
json::Value page_value(const T& record) {
  return value_of(record);
}
// For an optional reply this overload is the more specialised template, so it wins over the
// general one. Without it `value_of` would be asked to write a `std::optional`, and a `put` for
// that would have to exist.
template <class T>
json::Value page_value(const std::optional<T>& record) {
  return record ? value_of(*record) : json::Value();
}
// Bridges a typed job to the `Answer` the table needs. It takes the inner job by value, so that
// the job lives in this frame until it has been awaited. `T` picks the `page_value` overload: a
// plain record is written out, an empty optional becomes null.
template <class T>
vorn_platform::tasks::Job<Answer> answered(vorn_platform::tasks::Job<vorn_base::Result<T>> job) {
  auto got = co_await job;
  if (!got) co_return std::unexpected(std::move(got).error());
  co_return page_value(*got);
}

// A reply computed at once, as a job.
template <class T>
vorn_platform::tasks::Job<vorn_base::Result<T>> at_once(vorn_base::Result<T> result) {
  // The result is worked out by the caller before this coroutine exists. Wrapping it lets a plain
  // function go through `answered` like the real jobs.
  co_return result;
}

// The library file commands whose page arguments are `version` and one text
// (`id`, or the `name` of a track's new instrument after its `track`).
using LibraryRun = std::function<vorn_platform::tasks::Job<Answer>(
    vorn_platform::tasks::Runtime&, std::shared_ptr<Desktop>, std::uint32_t version, std::string text)>;

// Common part of the library commands: it reads `version`, then the text under `key`, then finds
// the desktop, and passes all three to `run`. `run` is a by-value parameter, so what it captured
// stays alive in this frame until its job has been awaited; that covers the `id` captured in
// `chain_rename_task`.
vorn_platform::tasks::Job<Answer> library_call(Owned call, vorn_platform::tasks::Runtime& runtime,
                                               std::string_view key, LibraryRun run) {
  const shell::Args args(call.args, call.name);
  auto version = args.u32("version");
  if (!version) co_return std::unexpected(std::move(version).error());
  auto text = args.text(key);
  if (!text) co_return std::unexpected(std::move(text).error());
  auto desktop = call.shell->states().get<Desktop>();
  if (!desktop) co_return std::unexpected(std::move(desktop).error());
  auto job = run(runtime, std::move(*desktop), *version, std::move(*text));
  co_return co_await job;
}

Task library_command(std::string_view key, LibraryRun run) {
  return [key, run](Owned call, vorn_platform::tasks::Runtime& runtime) {
    return library_call(std::move(call), runtime, key, run);
  };
}

Task id_command(LibraryRun run) { return library_command("id", std::move(run)); }

// The file panel commands: `version` (and `id` for an export), with the shell.
using PanelRun = std::function<vorn_platform::tasks::Job<Answer>(
    vorn_platform::tasks::Runtime&, shell::Shell&, std::shared_ptr<Desktop>, std::uint32_t version, std::string id)>;

vorn_platform::tasks::Job<Answer> panel_call(Owned call, vorn_platform::tasks::Runtime& runtime, bool with_id,
                                             PanelRun run) {
  const shell::Args args(call.args, call.name);
  auto version = args.u32("version");
  if (!version) co_return std::unexpected(std::move(version).error());
  std::string id;
  // An import has no `id`, and asking for one would refuse a valid call. `id` then stays empty,
  // and the import lambdas in the table discard it through an unnamed parameter.
  if (with_id) {
    auto text = args.text("id");
    if (!text) co_return std::unexpected(std::move(text).error());
    id = std::move(*text);
  }
  auto desktop = call.shell->states().get<Desktop>();
  if (!desktop) co_return std::unexpected(std::move(desktop).error());
  auto job = run(runtime, *call.shell, std::move(*desktop), *version, std::move(id));
  co_return co_await job;
}

// Differs from `file_export` just in the flag. Choosing the wrong one of the two for a row would
// either drop the page's `id` or demand one that was not sent.
Task file_import(PanelRun run) {
  return [run](Owned call, vorn_platform::tasks::Runtime& runtime) {
    return panel_call(std::move(call), runtime, false, run);
  };
}
Task file_export(PanelRun run) {
  return [run](Owned call, vorn_platform::tasks::Runtime& runtime) {
    return panel_call(std::move(call), runtime, true, run);
  };
}

vorn_platform::tasks::Job<Answer> pick_drum_sound_task(Owned call, vorn_platform::tasks::Runtime& runtime) {
  auto version = shell::Args(call.args, call.name).u32("version");
  if (!version) co_return std::unexpected(std::move(version).error());
  auto picking = drop::desktop_pick_drum_sound(runtime, *call.shell, std::move(call.window), *version);
  auto picked = co_await picking;
  if (!picked) co_return std::unexpected(std::move(picked).error());
  // Three layers: `picked` is the result, `*picked` the optional and `**picked` the value inside.
  // An empty optional is a normal reply and becomes null.
  co_return *picked ? json::Value(**picked) : json::Value();
}

// The imports that read `source` and the song list's queue of library files.
vorn_platform::tasks::Job<Answer> waiting_import_task(Owned call, vorn_platform::tasks::Runtime& runtime) {
  const shell::Args args(call.args, call.name);
  auto version = args.u32("version");
  if (!version) co_return std::unexpected(std::move(version).error());
  auto source = args.record<protocol::song_file::SongFileSource>("source", protocol::song_file::read_source);
  if (!source) co_return std::unexpected(std::move(source).error());
  auto desktop = call.shell->states().get<Desktop>();
  if (!desktop) co_return std::unexpected(std::move(desktop).error());
  auto list = call.shell->states().get<songs::State>();
  if (!list) co_return std::unexpected(std::move(list).error());
  // Two rows share this task, so the name decides which import runs. Whatever is not
  // `desktop_library_file_import` goes to the instrument import below, so a third row bound here
  // would need its own branch. The name is still intact at this point, because nothing has been
  // moved out of `call`.
  if (call.name == "desktop_library_file_import") {
    auto job = answered(
        library_files::desktop_library_file_import(runtime, std::move(*desktop), std::move(*list), *version, *source));
    co_return co_await job;
  }
  auto job = answered(library_files::desktop_instrument_file_import(runtime, *call.shell, std::move(*desktop),
                                                                    std::move(*list), *version, *source));
  co_return co_await job;
}

// The rename and the save read one more argument before the shared ones.
vorn_platform::tasks::Job<Answer> chain_rename_task(Owned call, vorn_platform::tasks::Runtime& runtime) {
  // `id` has to be read before `call` is moved into `library_call`. As a result, a call lacking
  // both `id` and `version` is refused for its `id`.
  auto id = shell::Args(call.args, call.name).text("id");
  if (!id) co_return std::unexpected(std::move(id).error());
  auto job = library_call(std::move(call), runtime, "name",
                          [id = std::move(*id)](auto& rt, auto desktop, std::uint32_t version, std::string name) {
                            return answered(library_files::desktop_chain_rename(rt, std::move(desktop), version, id,
                                                                                std::move(name)));
                          });
  co_return co_await job;
}

vorn_platform::tasks::Job<Answer> track_save_instrument_task(Owned call, vorn_platform::tasks::Runtime& runtime) {
  auto track = shell::Args(call.args, call.name).u32("track");
  if (!track) co_return std::unexpected(std::move(track).error());
  auto job = library_call(std::move(call), runtime, "name",
                          [track = *track](auto& rt, auto desktop, std::uint32_t version, std::string name) {
                            return answered(library_files::desktop_track_save_instrument(rt, std::move(desktop), version,
                                                                                         track, std::move(name)));
                          });
  co_return co_await job;
}

// Fills `body` and leaves `task` empty; `async` does the reverse. The dispatcher looks at `runs`
// to decide which one to call, so the flag and the filled member must agree. Building rows through
// these two helpers keeps them in step.
Row sync(std::string_view name, std::vector<std::string_view> arguments, Body body = {}) {
  return Row{.name = name, .runs = Runs::sync, .arguments = std::move(arguments), .body = std::move(body), .task = {}};
}
Row async(std::string_view name, std::vector<std::string_view> arguments, Task task = {}) {
  return Row{.name = name, .runs = Runs::async, .arguments = std::move(arguments), .body = {}, .task = std::move(task)};
}

// The list after a name states the arguments the page sends, but the adapters read them by their
// own keys and the dispatcher does not compare the two. A renamed argument must therefore be
// changed in both places. Names should be unique: of two rows with the same name, `find` would
// give the earlier one.
std::vector<Row> make_rows() {
  return {
      async("desktop_command", {"version", "message"}, command_task),
      sync("desktop_cancel_loop_load", {"version", "requestId"}, cancel_loop_load),
      sync("desktop_events", {}, events),
      sync("desktop_state", {"afterRevision"}, state_read),
      sync("desktop_meters", {}, meters),
      async("desktop_save", {}, save_task),
      sync("desktop_close_ready", {"token"}, close_ready),
      async("desktop_panel", {"version", "request"}, panel_task),
      sync("desktop_diagnostic", {"value"}, diagnostic),
      sync("desktop_panic", {}, release),
      sync("desktop_release", {}, release),
      sync("desktop_restart", {}, restart),
      sync("desktop_qa_fault", {}, qa_fault),
      sync("desktop_qa_finish", {"value"}, qa_finish),
      sync("desktop_qa_drop", {"paths"}, qa_drop),
      sync("desktop_qa_storage_fault", {"blocked"}, qa_storage_fault),
      sync("desktop_qa_close", {"action"}, qa_close_command),
      sync("desktop_qa_midi", {"action", "port", "bytes"}, qa_midi_command),
      async("desktop_midi_import", {"version"}, midi_import_task),
      async("desktop_library_file_import", {"version", "source"}, waiting_import_task),
      async("desktop_track_save_instrument", {"version", "track", "name"}, track_save_instrument_task),
      async("desktop_character_file_import", {"version"}, file_import([](auto& rt, auto& sh, auto desktop, auto version, auto) {
              return answered(library_files::desktop_character_file_import(rt, sh, std::move(desktop), version));
            })),
      async("desktop_character_file_export", {"version", "id"}, file_export([](auto& rt, auto& sh, auto desktop, auto version, auto id) {
              return answered(library_files::desktop_character_file_export(rt, sh, std::move(desktop), version, std::move(id)));
            })),
      async("desktop_chain_delete", {"version", "id"}, id_command([](auto& rt, auto desktop, auto version, auto id) {
              return answered(library_files::desktop_chain_delete(rt, std::move(desktop), version, std::move(id)));
            })),
      async("desktop_chain_rename", {"version", "id", "name"}, chain_rename_task),
      async("desktop_chain_file_import", {"version"}, file_import([](auto& rt, auto& sh, auto desktop, auto version, auto) {
              return answered(library_files::desktop_chain_file_import(rt, sh, std::move(desktop), version));
            })),
      async("desktop_chain_file_export", {"version", "id"}, file_export([](auto& rt, auto& sh, auto desktop, auto version, auto id) {
              return answered(library_files::desktop_chain_file_export(rt, sh, std::move(desktop), version, std::move(id)));
            })),
      async("desktop_kit_file_import", {"version"}, file_import([](auto& rt, auto& sh, auto desktop, auto version, auto) {
              return answered(library_files::desktop_kit_file_import(rt, sh, std::move(desktop), version));
            })),
      async("desktop_kit_file_export", {"version", "id"}, file_export([](auto& rt, auto& sh, auto desktop, auto version, auto id) {
              return answered(library_files::desktop_kit_file_export(rt, sh, std::move(desktop), version, std::move(id)));
            })),
      async("desktop_instrument_delete_question", {"version", "id"},
            id_command([](auto&, auto desktop, auto version, auto id) {
              // The question is answered inside this lambda, before the job is created, so the
              // desktop can be passed by reference. `at_once` then wraps the finished result.
              return answered(at_once(instrument_file::desktop_instrument_delete_question(*desktop, version, id)));
            })),
      async("desktop_instrument_delete", {"version", "id"}, id_command([](auto& rt, auto desktop, auto version, auto id) {
              return answered(instrument_file::desktop_instrument_delete(rt, std::move(desktop), version, std::move(id)));
            })),
      async("desktop_instrument_file_import", {"version", "source"}, waiting_import_task),
      async("desktop_instrument_file_export", {"version", "id"}, file_export([](auto& rt, auto& sh, auto desktop, auto version, auto id) {
              return answered(instrument_file::desktop_instrument_file_export(rt, sh, std::move(desktop), version, std::move(id)));
            })),
      async("desktop_song_file_open", {"version", "source"}, song_file_open_task),
      async("desktop_song_file_save", {"version", "name"}, song_file_save_task),
      async("desktop_pick_drum_sound", {"version"}, pick_drum_sound_task),
      sync("desktop_drop_target", {"version", "voice"}, drop_target),
      async("desktop_alert", {"version", "request"}, alert_task),
      sync("desktop_menu", {"version", "action"}, menu_action),
      async("desktop_make", {"version", "request"}, make_task),
      async("skills_folder", {}, skills_command("", [](auto& rt, auto&, std::string, auto data, std::string) {
              return skills::skills_folder(rt, std::move(data));
            })),
      async("skill_choose", {}, skills_command("", [](auto& rt, auto& sh, std::string window, auto data, std::string) {
              // The one skills command that uses the shell and the calling window. The others
              // leave those parameters unnamed and work from the data folder.
              return skills::skill_choose(rt, sh, std::move(window), std::move(data));
            })),
      async("skill_import", {"path"}, skills_command("path", [](auto& rt, auto&, std::string, auto data, std::string path) {
              return skills::skill_import(rt, std::move(data), std::move(path));
            })),
      async("skill_reveal", {"name"}, skills_command("name", [](auto& rt, auto&, std::string, auto data, std::string name) {
              return skills::skill_reveal(rt, std::move(data), std::move(name));
            })),
      async("skill_remove", {"name"}, skills_command("name", [](auto& rt, auto&, std::string, auto data, std::string name) {
              return skills::skill_remove(rt, std::move(data), std::move(name));
            })),
      async("skill_copy", {"name"}, skills_command("name", [](auto& rt, auto&, std::string, auto data, std::string name) {
              return skills::skill_copy(rt, std::move(data), std::move(name));
            })),
      async("skill_read", {"name"}, skills_command("name", [](auto& rt, auto&, std::string, auto data, std::string name) {
              return skills::skill_read(rt, std::move(data), std::move(name));
            })),
      async("skills_list", {}, skills_command("", [](auto& rt, auto&, std::string, auto data, std::string) {
              return skills::skills_list(rt, std::move(data));
            })),
      async("desktop_video", {"request"}, video_task),
      async("desktop_update", {"version", "request"}, update_task),
      async("desktop_settings", {"version", "request"}, settings_task),
      sync("desktop_film_failed", {"version", "token", "message"}, film_failed),
      sync("desktop_film_done", {"version", "token", "avcc"}, film_done),
      sync("desktop_film_frames", {}, film_frames),
      sync("desktop_film_job", {"version"}, film_job),
      sync("desktop_export_dismiss", {"version", "id"}, export_dismiss),
      sync("desktop_export_cancel", {"version"}, export_cancel),
      async("desktop_export", {"version", "request"}, export_task),
      async("desktop_songs", {"version", "action"}, songs_task),
  };
}

// Length of the longest command name, `desktop_instrument_delete_question`: 8 for `desktop_`, 11
// for `instrument_`, 7 for `delete_` and 8 for `question` make 34. A longer name in the table
// needs a larger number here, because the index below uses the length as an array position without
// a check.
constexpr std::size_t longest = 34;

// Groups the rows by name length, in 35 buckets for lengths 0 to 34. The buckets point into
// `rows`, so that vector must not grow, shrink or be reordered after construction. An `Index` must
// not be copied either: the copy's pointers would still lead to the first one's rows.
struct Index {
  std::vector<Row> rows = make_rows();
  std::array<std::vector<const Row*>, longest + 1> by_length{};
  Index() {
    // `desktop_panic` has 13 characters, so its row goes into bucket 13, together with
    // `desktop_state` and `skills_folder`. Within a bucket the rows keep their table order.
    for (const Row& r : rows) by_length[r.name.size()].push_back(&r);
  }
};

// Built on the first call and kept until the program ends; the language runs that initialisation
// once, even if threads race to it. Row pointers and references given out by `find` and `rows`
// therefore stay valid while jobs are suspended.
const Index& index() {
  static const Index built;
  return built;
}

// Joins a task to the resolver of its call. The row is held by reference across the suspension,
// which works because rows live in the static index; the call and the resolver are by-value
// parameters and belong to this frame. An error from the task is an `Answer` too and reaches the
// resolver the same way.
vorn_platform::tasks::Job<void> run_async(const Row& row, Owned call, vorn_platform::tasks::Runtime& runtime, shell::Resolver resolver) {
  Answer answer = co_await row.task(std::move(call), runtime);
  resolver.answer(std::move(answer));
}

}  // namespace

const std::vector<Row>& rows() { return index().rows; }

const Row* find(std::string_view name) {
  // This check also guards the array access below: a name of 40 characters would index past bucket
  // 34. A shorter unknown name just meets a bucket without a match and yields null.
  if (name.size() > longest) return nullptr;
  for (const Row* r : index().by_length[name.size()]) {
    if (r->name == name) return r;
  }
  return nullptr;
}

// The return value tells the shell whether the command was taken, not whether it succeeded. On
// false the resolver has not been touched; on true it was either answered here or moved into a
// job.
bool Dispatcher::operator()(shell::Invocation& invocation) {
  const Row* row = find(invocation.name);
  if (row == nullptr || !row->bound()) return false;
  if (row->runs == Runs::sync) {
    const shell::Args args(invocation.args, invocation.name);
    // A raw post comes with no arguments; a JSON call with an empty body.
    const bool raw = !invocation.body.empty() || (json::is_object(invocation.args) && invocation.args.empty());
    // With an empty object as arguments and no bytes, `raw` is true and the command sees an empty
    // body. With a `version` in the arguments and no bytes, `raw` is false and the body is absent.
    const Call call{.shell = shell_,
                    .window = invocation.label,
                    .args = args,
                    .body = raw ? std::optional<std::string_view>(invocation.body) : std::nullopt};
    // The body runs within this call and the resolver is answered before it returns, so a slow
    // sync command holds up the caller.
    invocation.resolver.answer(row->body(call));
    return true;
  }
  // A task can still be running after `invocation` is gone, so the label, arguments and name go
  // into an `Owned`. The raw body is not among them: a command that reads raw bytes has to be a
  // sync row, as `desktop_film_frames` is. The shell goes as a pointer and must outlive the job.
  Owned call{.shell = &shell_, .window = invocation.label, .args = invocation.args, .name = invocation.name};
  runtime_->spawn(run_async(*row, std::move(call), *runtime_, std::move(invocation.resolver)));
  return true;
}

// Sets the shell's command hook, replacing what it held before. The dispatcher sits behind a
// shared pointer, so copies of the lambda use the same dispatcher and runtime. The dispatcher
// works on the shell whose hook holds it, so that shell has to stay in place while calls come in.
void install(shell::Shell& shell, std::shared_ptr<vorn_platform::tasks::Runtime> runtime) {
  shell.hooks().commands = [dispatcher = std::make_shared<Dispatcher>(shell, std::move(runtime))](
                               shell::Invocation& invocation) { return (*dispatcher)(invocation); };
}

}  // namespace vorn_desktop::main
