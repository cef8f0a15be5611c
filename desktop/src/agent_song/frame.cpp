/*
 * Answers one live song request: dispatch picks the tool by name, run carries it out against a
 * fresh capture of the open song, and reply wraps the outcome as a result or an error. The work
 * goes through run in a fixed order: settled session, capture, identity check, tool, save,
 * stamping of the output. A failure at one step returns its text at once and the later steps do
 * not happen. The captured music and its revision are shared by the identity check, the tool and
 * the stamp, so they speak of the same moment.
 */
#include "desktop/src/agent_song/frame.h"

#include <array>
#include <cmath>
#include <optional>
#include <utility>

#include "core/src/loop_format/write.h"
#include "desktop/src/agent_arrangement/arrangement.h"
#include "desktop/src/agent_song/drums.h"
#include "native-window/src/persistence/preferences.h"
#include "native-window/src/view/library.h"

namespace vorn_desktop::agent_song {

namespace json = vorn_base::json;
namespace session = vorn_native_window::session;
using vorn_base::Result;

namespace {

// The value arrangement serves both the reading and the editing arrangement tool;
// agent_arrangement::dispatch tells them apart by the tool's name.
enum class Which : std::uint8_t { read_drums, put_drums, edit_drums, arrangement, master };

// The two flags are independent. A tool with `changes` is followed by a save; one with `guarded`
// must name the session, song and revision it was based on. master_song_export is guarded but
// saves nothing, since it leaves the song as it is yet must export the revision the caller has
// seen.
struct Tool {
  std::string_view name;
  Which which;
  bool changes;
  bool guarded;
};

constexpr std::array<Tool, 6> tools{{
    {"get_song_drums", Which::read_drums, false, false},
    {"put_song_drums", Which::put_drums, true, true},
    {"edit_song_drum_steps", Which::edit_drums, true, true},
    {"get_song_arrangement", Which::arrangement, false, false},
    {"edit_song_arrangement", Which::arrangement, true, true},
    {"master_song_export", Which::master, false, true},
}};

// Settled: the session runs, has not ended, is loading nothing and has its
// host. The lifecycle's phase is left to the requests, so a closing session
// answers with its own refusal.
bool loaded(const session::Status& status) {
  return status.running && !status.done && !status.storage.loading && status.host.has_value();
}

// Compares what the caller last read with what is open now. With the song at revision 8, a call
// that still says 7 is refused, so an edit planned on older content is not applied over newer
// content.
bool names(const json::Value& arguments, std::string_view session_id, std::string_view song_id,
           std::uint64_t revision) {
  const auto given_session = json::find_str(arguments, "session");
  const auto given_song = json::find_str(arguments, "song_id");
  const json::Value* given_revision = json::find(arguments, "revision");
  // A revision must be a whole JSON number: 3.0, "3" and -1 never match.
  if (!given_session || !given_song || given_revision == nullptr || !json::is_integer(*given_revision)) return false;
  // An optional is compared with a plain number here, so an integer that does not fit 64 unsigned
  // bits gives an empty optional and counts as a mismatch.
  const auto number = json::as_u64(*given_revision);
  return *given_session == session_id && *given_song == song_id && number == revision;
}

// Gathers what an export needs from the capture and from the status read just before it. Nothing
// is rendered here; the caller gets the document, settings, mix and paths as one record.
Result<json::Value> export_data(const session::CapturedMusic& music, const session::Status& status,
                                const Context& context) {
  if (!status.host) return fail(text::no_engine);
  const auto& snapshot = music.captured.snapshot;
  // There are two layers to look through, a pointer that may be null and an optional that may be
  // empty; either one missing means there is no document.
  const auto* document = snapshot.document && snapshot.document->has_value() ? &**snapshot.document : nullptr;
  // The length test is written as a negated comparison so that NaN is refused along with zero and
  // negative lengths.
  if (document == nullptr || !(document->length > 0.0) || !document->playable()) return fail(text::record_first);
  auto loop = vorn_native_window::persistence::public_loop_document(*document);
  if (!loop) return std::unexpected(std::move(loop).error());
  auto preferences = music.music_settings.merge(json::Value::object());
  if (!preferences) return std::unexpected(std::move(preferences).error());
  json::Value out = json::Value::object();
  out["document"] = vorn_core::loop_format::to_value(*loop);
  out["preferences"] = std::move(*preferences);
  out["song_mix"] = music.song_mix.to_value();
  out["tempo"] = number_or_null(snapshot.tempo);
  out["library"] = vorn_native_window::view::library::folders(context.data).root.string();
  out["fallback"] = std::string(status.host->player_choice.id());
  const auto& tracks = status.host->audio_tracks;
  // The room left for clips, held at zero because the unsigned subtraction would wrap: a budget of
  // 100 with 30 loaded gives 70, with 120 loaded it gives 0. Without track figures the value is
  // null.
  out["clip_budget"] =
      tracks ? json::Value(tracks->budget_bytes > tracks->loaded_bytes ? tracks->budget_bytes - tracks->loaded_bytes
                                                                       : std::uint64_t{0})
             : json::Value();
  return out;
}

// Asks the session to save and waits for its answer. The request can be refused, the wait can run
// out, or the save itself can fail; the three end in one sentence saying that the edit is already
// in the open song.
Result<void> save(const Context& context) {
  std::string reason;
  if (auto asked = context.handle.request_save(); !asked) {
    reason = std::move(asked).error();
  } else if (auto answer = asked->wait_on(*context.clock, context.deadline(save_wait)); !answer) {
    reason = text::save_timed_out;
  } else if (!*answer) {
    reason = std::move(*answer).error();
  } else {
    return {};
  }
  // The reason is a sentence of its own; its full stop gives way to the tail's.
  if (reason.ends_with('.')) reason.pop_back();
  // On a time-out this reads "... saving failed: Save acknowledgement timed out. Read the song
  // before retrying.", with one full stop between the sentences.
  return std::unexpected(std::string(text::saving_failed) + reason + std::string(text::saving_failed_tail));
}

// The whole call runs inside with_current's callback, so song_id belongs to the same visit to the
// song list as the capture, the edit and the save.
Result<json::Value> run(const Tool& tool, const json::Value& arguments, const Context& context) {
  return context.songs->with_current([&](std::string_view song_id) -> Result<json::Value> {
    const auto status = context.handle.snapshot();
    if (!loaded(status)) return fail(text::still_loading);
    auto asked = context.handle.request_music_capture();
    if (!asked) return std::unexpected(std::move(asked).error());
    auto answer = asked->wait_on(*context.clock, context.deadline(capture_wait));
    // The outer value is empty when the deadline passed; the inner one carries the session's own
    // refusal. Both must be checked before the music is taken out.
    if (!answer) return fail(text::no_song_read);
    if (!*answer) return std::unexpected(std::move(*answer).error());
    const session::CapturedMusic& music = **answer;
    const std::uint64_t revision = music.captured.snapshot.revision;
    // Checked after the capture, because the revision to compare with is the captured one, and
    // before the switch, so a refused call has changed nothing.
    if (tool.guarded && !names(arguments, context.session, song_id, revision)) return fail(text::changed);

    Result<json::Value> out = json::Value::object();
    switch (tool.which) {
      case Which::read_drums:
        out = read_drums(music, arguments);
        break;
      case Which::put_drums:
        out = put_drums(music, arguments, context);
        break;
      case Which::edit_drums:
        out = edit_drums(music, arguments, context);
        break;
      case Which::arrangement: {
        const auto arrangement = vorn_native_window::view::arrangement(music.captured);
        out = agent_arrangement::dispatch(tool.name, arguments,
                                          {.handle = context.handle,
                                           .snapshot = arrangement,
                                           .clock = *context.clock,
                                           .bar = beats_per_bar});
        break;
      }
      case Which::master:
        out = export_data(music, status, context);
        break;
    }
    if (!out) return out;
    // Reached only when the tool succeeded. A failed save turns the reply into an error although
    // the edit stands, so the caller must read the song again before repeating it.
    if (tool.changes) {
      if (auto saved = save(context); !saved) return std::unexpected(std::move(saved).error());
    }
    json::set(*out, "song_id", std::string(song_id));
    json::set(*out, "session", context.session);
    // A revision that the tool put in its own output is kept; otherwise the captured one is
    // reported.
    if (json::find(*out, "revision") == nullptr) (*out)["revision"] = revision;
    return out;
  });
}

}  // namespace

// The tool name is settled before the session or the song list is touched, so a missing or unknown
// name costs no capture.
Result<json::Value> dispatch(const json::Value& request, const Context& context) {
  const auto name = json::find_str(request, "tool");
  if (!name) return fail(text::missing_tool);
  const json::Value* given = json::find(request, "arguments");
  const json::Value arguments = given ? *given : json::Value();
  for (const Tool& tool : tools) {
    if (tool.name == *name) return run(tool, arguments, context);
  }
  return fail(text::unknown_tool);
}

// The record has exactly one member, so a client can tell success from failure by which key is
// present.
json::Value reply(Result<json::Value> outcome) {
  json::Value out = json::Value::object();
  if (outcome) {
    out["result"] = std::move(*outcome);
  } else {
    out["error"] = std::move(outcome).error();
  }
  return out;
}

}  // namespace vorn_desktop::agent_song
