/*
 * Lists, reads and saves skills for an assistant, and turns the same records into prompts and
 * instruction lines. The handlers get the support folder from usage::support_dir, refuse when
 * there is none, and leave finding and storing to vorn_core::skills. `summary` builds the short
 * record and `full` extends it, so all three answers share the same base fields. `marks`,
 * `prompts` and `instructions_lines` work on a list the caller passes in, such as the one from
 * `current`, which falls back to the built-in skills instead of failing. No list is kept between
 * calls here.
 */
#include "mcp/src/tools/skills.h"

#include "core/src/skills/catalogue.h"
#include "core/src/skills/save.h"
#include "mcp/src/tools/builders.h"
#include "mcp/src/usage.h"

namespace vorn_mcp::tools::skills {

namespace json = vorn_base::json;
namespace core = vorn_core::skills;
using error::ToolError;

namespace {

// With no minimum the key is left out and an empty text passes the schema, as for `summary` and
// `say`.
Value text_with(std::optional<std::int64_t> min_length, std::int64_t max_length, std::string_view description) {
  Value v = Value::object();
  v["type"] = "string";
  if (min_length) v["minLength"] = *min_length;
  v["maxLength"] = max_length;
  v["description"] = std::string(description);
  return v;
}

// An object with no properties and none required: the tool needs no arguments.
Value list_schema() { return object(Value::object(), {}); }

Value get_schema() {
  Value props = Value::object();
  props["name"] = name_schema("The skill's name, from list_skills.");
  return object(std::move(props), {"name"});
}

// The required names must agree with the loop in save_skill, which refuses a request that lacks
// one of them. The optional members are passed on there without such a check.
Value save_schema() {
  Value props = Value::object();
  props["name"] = name_schema("The skill's id; made from the title when omitted.");
  props["title"] = text_with(1, 80, "What the person sees, in plain words (\"Lo-fi tape version\").");
  props["description"] =
      text_with(1, 1024, "What it does and when to use it, for an assistant (\"... Use when the person asks for ...\").");
  props["summary"] = text_with(std::nullopt, 120,
                               "One plain line of what it gives (the list's second line); the description's first "
                               "sentence when omitted.");
  props["say"] = text_with(std::nullopt, 120,
                           "The phrase the person says to an assistant to use it (\"Give this song the lo-fi tape "
                           "treatment\").");
  Value icon = Value::object();
  // A closed list: an icon added to the catalogue has to be added here too before the schema
  // accepts it.
  icon["enum"] = Value::array({"drums", "keys", "record", "master", "arrange", "tape", "mic", "spark"});
  icon["description"] = "Its pictogram (spark when omitted).";
  props["icon"] = std::move(icon);
  props["body"] = text_with(1, 65536, "The recipe in Markdown, after the heading: intro, numbered steps, notes.");
  Value replace = Value::object();
  replace["type"] = "boolean";
  replace["description"] = "Overwrite the person's own skill of this name (default false: a new name).";
  props["replace"] = std::move(replace);
  return object(std::move(props), {"title", "description", "body"});
}

// Gives an empty text for a skill without a path, so save_skill can join it into its sentence
// without a test.
std::string path_text(const core::Skill& skill) {
  auto path = skill.path();
  return path ? path->string() : std::string();
}

}  // namespace

// Each row ties a schema function to its handler, so a change to a schema's member names has to be
// made in that handler as well. The descriptions also steer the assistant: list first, then read
// the one that fits.
std::vector<Tool> tools() {
  return {
      Tool{"list_skills", "List skills",
           "Every skill: a short recipe for one kind of job in VORN (building a drum groove, making an instrument, "
           "mastering ...), VORN's own first, then the person's own. Each has its name (the id get_skill takes), "
           "title, summary, description (what it does and when to use it), the phrase the person says to ask for "
           "it, its icon and whether it is built in. Call it before a job; if one fits, read it with get_skill and "
           "follow it.",
           list_schema, list_skills, true, false, true, false},
      Tool{"get_skill", "Read a skill",
           "One skill's whole recipe (its SKILL.md: the heading, an intro, the numbered steps the person reads and "
           "the notes for you with the tools to use), plus its parsed fields and its parts (intro, steps, notes). "
           "Follow it for the job. Reading it records the skill's run, which VORN shows the person.",
           get_schema, get_skill, true, false, true, false},
      Tool{"save_skill", "Save a skill",
           "Save a recipe as one of the person's own skills (an Agent Skills SKILL.md in VORN's Skills folder, "
           "where Settings \u2192 Skills lists it under Yours). Use it when the person asks to keep what you just "
           "did as a skill. Write the body as an intro sentence, numbered steps in short plain sentences a musician "
           "understands (no tool names), then notes for an assistant with the tools and limits. A name VORN's own "
           "skills use, or one of the person's (unless replace), gets -2, -3 ...; VORN's own are never touched. "
           "Returns the skill as saved and where it is.",
           save_schema, save_skill, false, true, false, false},
  };
}

// Shared by get_skill and save_skill, so both accept the same form: lower-case letters and digits
// in groups joined by single hyphens. "lo-fi-tape" passes; "Lo-fi", "lo--fi" and "-tape" do not.
Value name_schema(std::string_view description) {
  Value v = Value::object();
  v["type"] = "string";
  v["minLength"] = 1;
  v["maxLength"] = 64;
  v["pattern"] = "^[a-z0-9]+(-[a-z0-9]+)*$";
  v["description"] = std::string(description);
  return v;
}

Value summary(const core::Skill& skill) {
  Value v = Value::object();
  v["name"] = skill.name;
  v["title"] = skill.title;
  v["summary"] = skill.summary;
  v["description"] = skill.description;
  // `say` is written as null when the skill has none, so each record has the same keys.
  if (skill.say) v["say"] = *skill.say;
  else v["say"] = nullptr;
  v["icon"] = skill.icon;
  v["built_in"] = skill.built_in;
  return v;
}

// Takes the summary's fields and adds the whole text next to the parts parsed from it, so a reader
// can use either. `path` is null when the skill has none.
Value full(const core::Skill& skill) {
  Value v = summary(skill);
  // Parsed once and held in a local, because the loops below run over its members.
  core::Sections sections = skill.sections();
  v["text"] = skill.text;
  v["intro"] = sections.intro;
  Value steps = Value::array();
  for (const std::string& step : sections.steps) steps.push_back(step);
  v["steps"] = std::move(steps);
  Value notes = Value::array();
  // A note keeps its kind beside its text, so it becomes an object where a step is a plain string.
  for (const core::Note& note : sections.notes) {
    Value n = Value::object();
    n["kind"] = note.kind;
    n["text"] = note.text;
    notes.push_back(std::move(n));
  }
  v["notes"] = std::move(notes);
  // A path that is not UTF-8 is written in its lossy readable form.
  if (auto path = skill.path()) v["path"] = vorn_base::json::Value(path->string());
  else v["path"] = nullptr;
  return v;
}

// The readable text and the structured list are filled in one pass, so both have the skills in the
// order core::list gave them.
Result list_skills(const Ctx&, const Value&) {
  auto folder = usage::support_dir();
  if (!folder) return std::unexpected(ToolError::make(std::string(no_support_folder)));
  std::vector<core::Skill> skills = core::list(*folder);
  std::string text = std::to_string(skills.size()) + " skills. Read one with get_skill before the job it fits.\n";
  Value summaries = Value::array();
  for (std::size_t i = 0; i < skills.size(); ++i) {
    const core::Skill& s = skills[i];
    // The heading already ends with a line break, so one is added only between entries and the
    // text has none at its end.
    if (i > 0) text += "\n";
    // A built-in skill reads "- Title (name, VORN's own): description"; one of the person's own
    // has just the name in the brackets.
    text += "- " + s.title + " (" + s.name + (s.built_in ? ", VORN's own" : "") + "): " + s.description;
    summaries.push_back(summary(s));
  }
  Value structured = Value::object();
  structured["skills"] = std::move(summaries);
  return Output{std::move(text), std::nullopt, std::move(structured)};
}

Result get_skill(const Ctx&, const Value& arguments) {
  const auto name = json::find_str(arguments, "name");
  // Checked before the support folder is looked up, so a request without a name gets this answer
  // even when there is no folder.
  if (!name) return std::unexpected(ToolError::arg("name", "is required"));
  auto folder = usage::support_dir();
  if (!folder) return std::unexpected(ToolError::make(std::string(no_support_folder)));
  auto skill = core::find(*folder, *name);
  // A failed lookup is reported against the `name` argument, with the core's own reason.
  if (!skill) return std::unexpected(ToolError::arg("name", skill.error()));
  // Comes after the lookup, so an unknown name records no run. It uses the name and title of the
  // skill found, not the text of the request.
  usage::note_skill_in(*folder, skill->name, skill->title);
  return Output{skill->title + "\n\n" + skill->text, std::nullopt, full(*skill)};
}

Result save_skill(const Ctx&, const Value& arguments) {
  core::Draft draft;
  // Each key is paired with the address of the draft field it fills. They are tried in this order,
  // so when several are missing the error names the first: title, then description, then body.
  for (auto [key, slot] : {std::pair{"title", &draft.title}, std::pair{"description", &draft.description},
                           std::pair{"body", &draft.body}}) {
    const auto value = json::find_str(arguments, key);
    if (!value) return std::unexpected(ToolError::arg(key, "is required"));
    *slot = std::string(*value);
  }
  // These four stay optional in the draft, so core::save can tell a value left out from one given.
  draft.name = json::find_str(arguments, "name");
  draft.summary = json::find_str(arguments, "summary");
  draft.say = json::find_str(arguments, "say");
  draft.icon = json::find_str(arguments, "icon");
  // Overwriting has to be asked for; a missing flag counts as false.
  const bool replace = json::find_bool(arguments, "replace").value_or(false);

  auto folder = usage::support_dir();
  if (!folder) return std::unexpected(ToolError::make(std::string(no_support_folder)));
  auto saved = core::save(*folder, draft, replace);
  if (!saved) return std::unexpected(ToolError::make(saved.error()));

  // The name the skill would have had if free: the one given, or else the slug of the title. If
  // "lo-fi-tape" was wanted and the skill came back as "lo-fi-tape-2", the note reads " (as
  // lo-fi-tape-2: lo-fi-tape was taken)". If the two are equal there is no note.
  std::string wanted = draft.name ? *draft.name : core::slug(draft.title);
  std::string note = saved->name != wanted ? " (as " + saved->name + ": " + wanted + " was taken)" : "";
  // Built from what core::save returned, not from the draft, so the answer shows the skill under
  // its final name.
  Value structured = full(*saved);
  structured["saved_as"] = saved->name;
  std::string text = "Saved the skill \u201c" + draft.title + "\u201d" + note + " at " + path_text(*saved) +
                     ". The person finds it in VORN under Settings \u2192 Skills \u2192 Yours.";
  return Output{std::move(text), std::nullopt, std::move(structured)};
}

std::vector<core::Skill> current() {
  if (auto folder = usage::support_dir()) return core::list(*folder);
  return core::built_in();
}

// Keeps copies of just the name, title and description. Mark has a default equality, so two such
// lists can be compared with ==; a change in a skill's body alone leaves them equal.
std::vector<Mark> marks(const std::vector<core::Skill>& skills) {
  std::vector<Mark> out;
  out.reserve(skills.size());
  for (const core::Skill& s : skills) out.push_back(Mark{s.name, s.title, s.description});
  return out;
}

// `arguments` is an empty array for each prompt, since a skill takes no parameters. The title is
// added only on request, for callers whose readers know that member.
Value prompts(const std::vector<core::Skill>& skills, bool with_titles) {
  Value list = Value::array();
  for (const core::Skill& s : skills) {
    Value p = Value::object();
    p["name"] = s.name;
    p["description"] = s.description;
    p["arguments"] = Value::array();
    if (with_titles) p["title"] = s.title;
    list.push_back(std::move(p));
  }
  return list;
}

// One line per skill, with no line break after the last; an empty list gives an empty text. Unlike
// list_skills it sets the name in backticks and does not mark the built-in ones.
std::string instructions_lines(const std::vector<core::Skill>& skills) {
  std::string text;
  for (std::size_t i = 0; i < skills.size(); ++i) {
    if (i > 0) text += "\n";
    text += "- " + skills[i].title + " (`" + skills[i].name + "`): " + skills[i].description;
  }
  return text;
}

}  // namespace vorn_mcp::tools::skills
