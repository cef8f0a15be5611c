// The capture fit job as the tool side runs it: the arguments checked, a
// locked staging folder and a work folder named for this server and id, the
// job handed to the worker child, and the guard that tidies both folders.
#include <unistd.h>

#include <cctype>
#include <system_error>

#include "mcp/src/text.h"
#include "mcp/src/tools/capture/capture.h"
#include "mcp/src/tools/render/render.h"

namespace vorn_mcp::tools::capture {

namespace json = vorn_base::json;
namespace fs = std::filesystem;
using error::ToolError;

Staged::Staged(library::Staging staging, fs::path work) : staging_(std::move(staging)), work_(std::move(work)) {}

// Clearing the flag in the source leaves one owner, so the folders are removed once. The lock
// moves along inside staging_.
Staged::Staged(Staged&& other) noexcept
    : staging_(std::move(other.staging_)), work_(std::move(other.work_)), owned_(other.owned_) {
  other.owned_ = false;
}

// The folders go while the lock is still held: staging_ is a member, so it is destroyed only after
// this body has run.
Staged::~Staged() {
  if (!owned_) return;
  // What publishing moved out is already gone; nothing left here matters.
  std::error_code ignored;
  fs::remove_all(staging_.dir, ignored);
  fs::remove_all(work_, ignored);
}

// "old_tape-piano" becomes "Old tape piano"; only the first letter of the whole name is raised.
std::string name_from_id(std::string_view id) {
  std::string name(id);
  for (char& c : name)
    if (c == '-' || c == '_') c = ' ';
  // toupper is undefined for a negative char, hence the cast to unsigned char.
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  // Ids are ASCII, so forty bytes are forty characters.
  if (name.size() > 40) name.resize(40);
  return name;
}

// An entry {"what": "hum", "why": "too quiet"} gives "hum: too quiet". A report without the list
// gives an empty vector, not an error.
std::vector<std::string> could_not(const Value& fit_report) {
  std::vector<std::string> out;
  const Value* list = json::find_array(fit_report, "could_not");
  if (list == nullptr) return out;
  for (const Value& entry : *list) {
    out.push_back(std::string(json::find_str(entry, "what").value_or("")) + ": " +
                  std::string(json::find_str(entry, "why").value_or("")));
  }
  return out;
}

// Brings its own leading newline and is empty when there is nothing to tell, so callers append it
// without a test.
std::string left_out_line(const Value& answer) {
  const Value* list = json::find_array(answer, "left_out");
  if (list == nullptr) return {};
  std::vector<std::string> texts;
  for (const Value& entry : *list)
    if (const auto text = json::as_str(entry)) texts.emplace_back(*text);
  if (texts.empty()) return {};
  return "\nLeft out: " + joined(texts, "; ") + ".";
}

// Fills in the defaults for name, room, reverb, rounds and noise, so the worker gets a definite
// value for each. The schema descriptions state the same defaults and must change with them.
Value job(const Ctx& ctx, const Value& arguments, std::string_view id, bool character_only, const Value& target,
          const fs::path& recording, const fs::path& staging, const fs::path& work) {
  Value out = Value::object();
  out["job"] = "capture";
  out["recording"] = recording.string();
  out["id"] = std::string(id);
  out["name"] = std::string(json::find_str(arguments, "name").value_or(name_from_id(id)));
  out["room"] = std::string(json::find_str(arguments, "room").value_or("auto"));
  out["reverb"] = std::string(json::find_str(arguments, "reverb").value_or("fdn"));
  // The test is for presence, so a given 0 stays 0. An absent value, or one that does not read as
  // an unsigned integer, becomes 3.
  const Value* rounds = json::find(arguments, "rounds");
  out["rounds"] = rounds != nullptr && json::as_u64(*rounds) ? Value(*json::as_u64(*rounds)) : Value(3);
  out["character_only"] = character_only;
  out["include_noise"] = json::find_bool(arguments, "include_noise").value_or(false);
  out["target"] = target;
  out["staging"] = staging.string();
  out["samples"] = ctx.config.samples.string();
  out["work"] = work.string();
  // Temporary files share the work folder, so the guard that removes it takes them too.
  out["temp"] = work.string();
  out["limits"] = render::limits(ctx);
  // Passed on as given, and left out when absent, so the worker can tell that no bound was asked
  // for.
  for (const char* key : {"min_hz", "max_hz"})
    if (const Value* given = json::find(arguments, key)) out[key] = *given;
  return out;
}

// Checks the arguments before it creates any folder, so a bad target or recording leaves nothing
// behind.
std::expected<Fitted, ToolError> fit(const Ctx& ctx, const Value& arguments, std::string_view id,
                                     bool character_only) {
  Value target = nullptr;
  if (character_only) {
    if (const auto apply_to = json::find_str(arguments, "apply_to")) {
      auto resolved = ctx.library.resolve(*apply_to, "apply_to");
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      target = Value::object();
      target["id"] = std::string(*apply_to);
      // Only a library folder has a path to pass on; the other two kinds carry just their
      // definition text, with a null folder. The last branch uses std::get, which throws on a
      // mismatch, so a further kind would need its own branch.
      if (const auto* folder = std::get_if<library::Folder>(&*resolved)) {
        target["json"] = folder->definition;
        target["folder"] = folder->path.string();
      } else if (const auto* builtin = std::get_if<library::Builtin>(&*resolved)) {
        target["json"] = std::string(builtin->text);
        target["folder"] = nullptr;
      } else {
        target["json"] = std::string(std::get<library::Suite>(*resolved).text);
        target["folder"] = nullptr;
      }
    }
  }
  auto recording = render::input_file(arguments, "recording");
  if (!recording) return std::unexpected(std::move(recording.error()));
  auto staging = ctx.library.staging();
  if (!staging) return std::unexpected(std::move(staging.error()));
  std::error_code error;
  fs::create_directories(ctx.scratch.work(), error);
  // The staging folder stays for the next start's cleaning once its lock
  // is let go.
  if (error) return std::unexpected(ToolError::io(error));
  // For example fit-4127-old-piano. The process id keeps servers that share the scratch area
  // apart, and within one server calls run one at a time. Only the parent folder has been created
  // here.
  const fs::path work = ctx.scratch.work() / ("fit-" + std::to_string(::getpid()) + "-" + std::string(id));
  // From here on each return path, a failed job included, removes both folders through this guard.
  Staged staged(std::move(*staging), work);

  const Value sent = job(ctx, arguments, id, character_only, target, *recording, staged.staging(), work);
  // Stands in when the call has no cancel flag. Together with the empty progress function it lets
  // the runner be called the same way in each case.
  static const std::atomic<bool> never{false};
  const std::atomic<bool>& cancelled = ctx.cancel ? *ctx.cancel : never;
  std::function<void(std::string_view)> progress = [](std::string_view) {};
  if (ctx.progress) progress = ctx.progress;
  auto answer = render::current_runner()(sent, ctx.config.fit_timeout, cancelled, progress);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Ownership of the folders passes to the handler, which decides when they go.
  return Fitted{std::move(*answer), std::move(staged)};
}

}  // namespace vorn_mcp::tools::capture
