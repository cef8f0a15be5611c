/*
 * Serves the skills page in two layers: blocking operations over the skill store, and coroutine
 * commands that run one of them on a blocking thread and turn its result into JSON. A command
 * copies its paths and names into the work it hands over, awaits it, and passes a failure on
 * unchanged. Skills go from the store through `summary` or `read` into Summary or Full, and from
 * there through `json` to the page. A summary joins the skill with the table of recorded runs, so
 * whatever builds one reads both.
 */
#include "desktop/src/skills/skills.h"

#include "core/src/skills/catalogue.h"
#include "core/src/skills/editing.h"
#include "desktop/src/desktop.h"
#include "desktop/src/instrument_file/trash.h"
#include "desktop/src/settings/show.h"

namespace vorn_desktop::skills {
namespace fs = std::filesystem;
namespace store = vorn_core::skills;
using vorn_base::json::Value;
using vorn_platform::tasks::Job;
using vorn_platform::tasks::Runtime;

namespace {

Value text_or_null(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

// Writes into the object it is given, so a Full carries these keys at its top level beside "intro"
// and "steps", not in a nested object.
void put_summary(Value& v, const Summary& s) {
  v["name"] = s.name;
  v["title"] = s.title;
  v["summary"] = s.summary;
  v["description"] = s.description;
  v["say"] = text_or_null(s.say);
  v["icon"] = s.icon;
  v["builtIn"] = s.built_in;
  // Null, not 0, stands for a skill with no recorded run; the key is present either way.
  v["lastRun"] = s.last_run ? Value(*s.last_run) : Value(nullptr);
}

// A failure keeps its text; a value goes through the `json` overload for its type, here Summary or
// Full.
template <typename T>
Answer answered(vorn_base::Result<T> got) {
  if (!got) return std::unexpected(std::move(got).error());
  return json(*got);
}

}  // namespace

Value json(const Summary& summary) {
  Value v = Value::object();
  put_summary(v, summary);
  return v;
}

Value json(const Full& full) {
  Value v = Value::object();
  put_summary(v, full.summary);
  v["intro"] = full.intro;
  // Set before the loop, so a skill without steps gives an empty array instead of a missing key.
  v["steps"] = Value::array();
  for (const std::string& step : full.steps) v["steps"].push_back(step);
  v["notes"] = Value::array();
  for (const Note& note : full.notes) {
    Value n = Value::object();
    n["kind"] = note.kind;
    n["text"] = note.text;
    v["notes"].push_back(std::move(n));
  }
  v["path"] = text_or_null(full.path);
  return v;
}

fs::path support(const Desktop& desktop) { return desktop.data_dir; }

// Matches the run by name alone. The caller passes the runs in, so a whole list needs them read
// only once.
Summary summary(const store::Skill& skill, const store::Runs& runs) {
  Summary s;
  s.name = skill.name;
  s.title = skill.title;
  s.summary = skill.summary;
  s.description = skill.description;
  s.say = skill.say;
  s.icon = skill.icon;
  s.built_in = skill.built_in;
  if (const auto it = runs.find(skill.name); it != runs.end()) s.last_run = it->second;
  return s;
}

// Takes the store's result whole, so `import` and `copy` can pass theirs straight on; a failed one
// returns before the runs are read.
vorn_base::Result<Summary> summary_of(const fs::path& data, vorn_base::Result<store::Skill> skill) {
  if (!skill) return std::unexpected(std::move(skill).error());
  return summary(*skill, store::runs(data));
}

std::vector<Summary> list(const fs::path& data) {
  const store::Runs runs = store::runs(data);
  std::vector<Summary> out;
  for (const store::Skill& skill : store::list(data)) out.push_back(summary(skill, runs));
  return out;
}

// "/home/a/Tune/Skill.MD" gives "/home/a/Tune". A bare "skill.md" has an empty parent and
// "/skill.md" has only the root, so both come back as chosen, as does a file of another name.
fs::path chosen_source(const fs::path& chosen) {
  const std::string name = chosen.filename().string();
  std::string lower = name;
  // Lowers ASCII letters only, whatever the locale; other bytes of the name stay as they are.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const fs::path parent = chosen.parent_path();
  if (lower == "skill.md" && !parent.filename().empty() && parent != parent.root_path()) return parent;
  return chosen;
}

vorn_base::Result<std::string> folder(const fs::path& data) {
  VORN_TRY(made, store::ensure_folder(data));
  return made.string();
}

vorn_base::Result<Full> read(const fs::path& data, std::string_view name) {
  VORN_TRY(skill, store::find(data, name));
  const store::Sections sections = skill.sections();
  Full full;
  full.summary = summary(skill, store::runs(data));
  full.intro = sections.intro;
  full.steps = sections.steps;
  // The text comes first in Note and both fields are strings, so a swapped pair would still
  // compile.
  for (const store::Note& note : sections.notes) full.notes.push_back(Note{note.text, note.kind});
  if (auto path = skill.path()) full.path = path->string();
  return full;
}

vorn_base::Result<Summary> import(const fs::path& data, const fs::path& source) {
  return summary_of(data, store::import(data, source));
}

vorn_base::Result<Summary> copy(const fs::path& data, std::string_view name) {
  return summary_of(data, store::copy(data, name));
}

vorn_base::Result<void> reveal(const fs::path& data, std::string_view name) {
  VORN_TRY(skill, store::find(data, name));
  const auto path = skill.path();
  // A skill without a path has nothing to show, and that counts as success, not as a failure.
  if (!path) return {};
  return settings::show(*path, reveal_failed);
}

// `store::removable` has to give the folder before anything is changed. The run mark is cleared
// last: since `summary` matches runs by name, a later skill of the same name would otherwise show
// the old run.
vorn_base::Result<void> remove(const fs::path& data, std::string_view name, const std::optional<fs::path>& qa_trash) {
  VORN_TRY(skill_folder, store::removable(data, name));
  // Returning here leaves the run mark alone when the folder could not be moved.
  if (!instrument_file::trash(skill_folder, qa_trash)) return std::unexpected(std::string(trash_failed));
  // The run mark goes under the lock vorn-mcp takes to record a run; what
  // this step reports does not undo the removal.
  (void)store::locked(data, [&] { return store::set_run(data, name, std::nullopt); });
  return {};
}

vorn_platform::shell::FilePanel choose_panel(vorn_platform::shell::Shell& shell, std::string_view caller) {
  vorn_platform::shell::FilePanel panel;
  panel.title = "Add a skill";
  // The filter offers files, so a skill kept as a folder is picked by its .md file;
  // `chosen_source` turns that back into the folder.
  panel.filter = vorn_platform::shell::FileFilter{"Skill", {"md"}};
  if (shell.window(caller)) panel.parent = std::string(caller);
  return panel;
}

// The work of each command is a std::function, never a lambda held across a
// wait: a coroutine frame must not hold a type without linkage.
template <typename R>
using Work = std::function<vorn_base::Result<R>()>;

// The captures are copies because the work runs on another thread. The runtime is held by
// reference and must outlive the job.
Job<Answer> skills_folder(Runtime& runtime, fs::path data) {
  Work<std::string> work = [data] { return skills::folder(data); };
  auto job = blocking(runtime, std::move(work));
  auto got = co_await job;
  if (!got) co_return std::unexpected(std::move(got).error());
  co_return Value(*got);
}

Job<Answer> skills_list(Runtime& runtime, fs::path data) {
  // `skills::list` gives a plain vector that is wrapped in a Result here, so the failure tested
  // below can only come from the task itself, such as a throw.
  Work<std::vector<Summary>> work = [data]() -> vorn_base::Result<std::vector<Summary>> { return skills::list(data); };
  auto job = blocking(runtime, std::move(work));
  auto got = co_await job;
  if (!got) co_return std::unexpected(std::move(got).error());
  Value out = Value::array();
  for (const Summary& s : *got) out.push_back(json(s));
  co_return out;
}

Job<Answer> skill_read(Runtime& runtime, fs::path data, std::string name) {
  Work<Full> work = [data, name] { return skills::read(data, name); };
  auto job = blocking(runtime, std::move(work));
  auto got = co_await job;
  co_return answered(std::move(got));
}

// Makes two trips to a blocking thread, first for the panel and then for the import, so the page's
// wait on the person holds no store work. The shell is captured by reference and must outlive the
// job.
Job<Answer> skill_choose(Runtime& runtime, vorn_platform::shell::Shell& shell, std::string caller, fs::path data) {
  const vorn_platform::shell::FilePanel panel = choose_panel(shell, caller);
  Work<std::vector<fs::path>> show = [&shell, panel] { return shell.open_panel(panel); };
  auto shown = blocking(runtime, std::move(show));
  auto chosen = co_await shown;
  if (!chosen) co_return std::unexpected(std::move(chosen).error());
  // Nothing chosen answers null, and nothing is imported.
  if (chosen->empty()) co_return Value(nullptr);
  const fs::path source = chosen_source(chosen->front());
  Work<Summary> adding = [data, source] { return skills::import(data, source); };
  auto added = blocking(runtime, std::move(adding));
  auto got = co_await added;
  co_return answered(std::move(got));
}

// Hands the path on as given: `chosen_source` is not applied, unlike in `skill_choose`.
Job<Answer> skill_import(Runtime& runtime, fs::path data, fs::path path) {
  Work<Summary> work = [data, path] { return skills::import(data, path); };
  auto job = blocking(runtime, std::move(work));
  auto got = co_await job;
  co_return answered(std::move(got));
}

Job<Answer> skill_copy(Runtime& runtime, fs::path data, std::string name) {
  Work<Summary> work = [data, name] { return skills::copy(data, name); };
  auto job = blocking(runtime, std::move(work));
  auto got = co_await job;
  co_return answered(std::move(got));
}

// Answers null on success, also for a skill without a path, where nothing was shown.
Job<Answer> skill_reveal(Runtime& runtime, fs::path data, std::string name) {
  Work<void> work = [data, name] { return skills::reveal(data, name); };
  auto job = blocking(runtime, std::move(work));
  auto done = co_await job;
  if (!done) co_return std::unexpected(std::move(done).error());
  co_return Value(nullptr);
}

Job<Answer> skill_remove(Runtime& runtime, fs::path data, std::string name) {
  // `qa_trash()` is called inside the work, so it is evaluated on the blocking thread when the
  // removal runs.
  Work<void> work = [data, name] { return skills::remove(data, name, instrument_file::qa_trash()); };
  auto job = blocking(runtime, std::move(work));
  auto done = co_await job;
  if (!done) co_return std::unexpected(std::move(done).error());
  co_return Value(nullptr);
}

}  // namespace vorn_desktop::skills
