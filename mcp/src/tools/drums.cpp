/*
 * Offers three live song drum tools and forwards their calls to the running app. A handler passes
 * its arguments unread through answer to call, which finds the support folder, makes one request
 * over the agent session socket and turns a failure into a tool error. The schemas take their drum
 * limits from the drum machine model, so the accepted ranges follow the pattern format. A write
 * has to carry the session, song id and revision that a live read returned, so a read comes before
 * a put or an edit. No song state is kept here between calls.
 */
#include "mcp/src/tools/drums.h"

#include <cstdint>
#include <optional>

#include "core/src/agent_socket.h"
#include "core/src/drum_machine/model.h"
#include "mcp/src/tools/builders.h"
#include "mcp/src/usage.h"

namespace vorn_mcp::tools::drums {
namespace {

using error::ToolError;
namespace model = vorn_core::drum_machine;

// Adds a description to the shared two-argument builder. The inner call has to be qualified: this
// overload hides the outer one in unqualified lookup, so a plain integer(minimum, maximum) would
// not compile.
Value integer(std::int64_t minimum, std::int64_t maximum, std::string_view description) {
  Value v = tools::integer(minimum, maximum);
  v["description"] = std::string(description);
  return v;
}

// Shared by placement and step edits so both accept the same closed range, 0 to 1, with fractions.
Value unit_velocity() {
  Value v = Value::object();
  v["type"] = "number";
  v["minimum"] = 0;
  v["maximum"] = 1;
  return v;
}

// One pattern carries at most one hit per voice and step.
constexpr std::int64_t max_hits = std::int64_t{model::voice_count} * model::max_length;
// Both list schemas use this cap. A model change to the voice count or pattern length that moves
// the product stops the build here instead of quietly changing what clients may send.
static_assert(max_hits == 768);

// The empty required list lets a call leave slot out, which asks for the selected pattern.
Value get_schema() {
  Value properties = Value::object();
  properties["slot"] = integer(0, model::slot_count - 1, "Optional zero-based pattern slot, A1=0.");
  return object(std::move(properties), {});
}

// A hit needs just its voice and step; velocity and nudge may be left out, as may the pattern name
// and start_bar. The guard fields sit beside pattern at the top level and are required there.
Value put_schema() {
  Value hit = Value::object();
  hit["voice"] = integer(0, model::last_voice, "Index in get_song_drums voices: kick 0, snare 2, closed hat 4.");
  hit["step"] = integer(0, model::last_step, "Zero-based sixteenth in the pattern.");
  hit["velocity"] = unit_velocity();
  // The range is symmetric, so a hit can be shifted to either side of its step. By the unit given,
  // 60 is a quarter of a sixteenth.
  hit["nudge"] = integer(-model::max_nudge, model::max_nudge, "Timing offset in 1/240 of a sixteenth.");
  Value pattern = Value::object();
  pattern["length"] = tools::integer(1, model::max_length);
  Value name = Value::object();
  name["type"] = "string";
  name["minLength"] = 1;
  name["maxLength"] = 24;
  pattern["name"] = std::move(name);
  pattern["hits"] = list_of(object(std::move(hit), {"voice", "step"}), max_hits);
  Value properties = guard_properties();
  properties["pattern"] = object(std::move(pattern), {"length", "hits"});
  properties["start_bar"] = integer(1, 1024, "One-based first bar. Existing assignments in the placed range are replaced.");
  return object(std::move(properties), {"session", "song_id", "revision", "pattern"});
}

// The sentence is fixed text for a reader, and the app's own result travels beside it as
// structured data without being inspected. An error returns before the sentence is used, so a
// failed call cannot claim success.
Result answer(std::string_view tool, const Value& arguments, std::string_view sentence) {
  auto result = call(tool, arguments);
  if (!result) return std::unexpected(std::move(result).error());
  return Output{std::string(sentence), std::nullopt, std::move(*result)};
}

}  // namespace

// An unknown support folder is refused before any exchange is tried. Both failures become a plain
// ToolError holding text and no argument name, since the arguments were not examined here.
std::expected<Value, ToolError> call(std::string_view tool, const Value& arguments) {
  const auto support = usage::support_dir();
  if (!support) return std::unexpected(ToolError::make(std::string(no_support_folder)));
  auto result = vorn_core::agent_socket::call(*support, tool, arguments);
  if (!result) return std::unexpected(ToolError::make(std::move(result).error()));
  return std::move(*result);
}

// Returns properties only, so a schema that merges them must also list the three names as
// required, as put_schema and step_edit_schema do. Revision is built by hand because it has a
// lower bound and no upper one.
Value guard_properties() {
  Value v = Value::object();
  v["session"] = text(1, static_cast<std::int64_t>(vorn_core::agent_socket::max_id_length),
                      "Running VORN session from the last live song read.");
  v["song_id"] = text(1, 128, "The open song id returned by that read.");
  Value revision = Value::object();
  revision["type"] = "integer";
  revision["minimum"] = 0;
  revision["description"] = "The exact song revision returned by that read.";
  v["revision"] = std::move(revision);
  return v;
}

// Voice and step address the hit and are required; the other members are optional edits to it.
// Slot is optional too, and the three guard fields are required with the changes.
Value step_edit_schema() {
  Value change = Value::object();
  change["voice"] = tools::integer(0, model::last_voice);
  change["step"] = tools::integer(0, model::last_step);
  change["move_to"] = tools::integer(0, model::last_step);
  change["velocity"] = unit_velocity();
  change["nudge"] = tools::integer(-model::max_nudge, model::max_nudge);
  change["probability"] = tools::integer(0, model::max_probability);
  change["ratchet"] = tools::integer(model::min_ratchet, model::max_ratchet);
  change["remove"] = Value{{"type", "boolean"}};
  Value properties = guard_properties();
  properties["slot"] = tools::integer(0, model::slot_count - 1);
  properties["changes"] = list_of(object(std::move(change), {"voice", "step"}), max_hits);
  return object(std::move(properties), {"session", "song_id", "revision", "changes"});
}

Result get_song_drums(const Ctx&, const Value& arguments) {
  return answer("get_song_drums", arguments, "The open song\u2019s editable drums.");
}

Result put_song_drums(const Ctx&, const Value& arguments) {
  return answer("put_song_drums", arguments, "Placed and saved the editable drum pattern.");
}

Result edit_song_drum_steps(const Ctx&, const Value& arguments) {
  return answer("edit_song_drum_steps", arguments, "The drum step edits were processed and saved.");
}

// A row's name and the name its handler sends to the app are separate literals, so renaming a tool
// means changing both. Rows hold the schema builders and handlers as functions.
std::vector<Tool> tools() {
  return {
      Tool{"get_song_drums", "Read the open song\u2019s drums",
           "Read the live song id and revision, tempo, kit, voice order, active pattern, drum arrangement and the "
           "full editable lanes of the selected or requested slot. Use the returned session, song_id and revision "
           "for a guarded put_song_drums.",
           get_schema, get_song_drums, true, false, true, false},
      Tool{"put_song_drums", "Place an editable drum pattern in the open song",
           "Place the given hits in a fresh editable drum pattern and save the open song. Pattern mode selects it; "
           "Song mode appends it to the chain. Optional start_bar places it across the specified bars and switches "
           "to Song mode. Prior patterns remain available, song tempo and kit stay as set, and one Undo reverses "
           "the placement. Read the song again after a stale revision or an uncertain receipt.",
           put_schema, put_song_drums, false, true, false, false},
      Tool{"edit_song_drum_steps", "Edit hits in an existing drum pattern",
           "Move, remove, insert or change hits in an existing pattern of the live song. Get its hits with "
           "get_song_drums first. A move retains every untouched property of the hit and requires an empty "
           "destination. Changes are applied in order, committed together and saved as one undo step. Slot is "
           "zero-based and defaults to the selected pattern; each change names zero-based voice and step. Editing "
           "a pattern updates every bar that uses it.",
           step_edit_schema, edit_song_drum_steps, false, true, false, false},
  };
}

}  // namespace vorn_mcp::tools::drums
