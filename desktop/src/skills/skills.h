// The skills page: list the skills, read one, add one through the file panel
// or from a path, copy one into the person's folder, show one in the file
// manager, remove one, and say where the person's skills folder is. Every
// call reads the store afresh (the skills folder and "skill-runs.json" of the
// data folder); nothing is kept between calls.
//
// Threads: the commands run as tasks of the runtime; their file work, the file
// manager and the waiting panel run on its blocking threads. The operations
// below them are blocking and may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"
#include "core/src/skills/document.h"
#include "core/src/skills/runs.h"
#include "platform/src/shell/shell.h"
#include "platform/src/tasks/job.h"
#include "platform/src/tasks/runtime.h"

namespace vorn_desktop {
struct Desktop;
}

namespace vorn_desktop::skills {

struct Summary {
  std::string name;
  std::string title;
  std::string summary;
  std::string description;
  std::optional<std::string> say;
  std::string icon;
  bool built_in = false;
  std::optional<std::uint64_t> last_run;
};

struct Note {
  std::string text;
  std::string kind;  // "paragraph", "bullet" or "heading"
};

struct Full {
  Summary summary;
  std::string intro;
  std::vector<std::string> steps;
  std::vector<Note> notes;
  std::optional<std::string> path;  // none for a built-in skill
};

vorn_base::json::Value json(const Summary& summary);
vorn_base::json::Value json(const Full& full);

inline constexpr std::string_view reveal_failed = "The file manager couldn't show that skill.";
inline constexpr std::string_view trash_failed = "Linux couldn't move the skill to the Trash. Nothing was removed.";

// The data folder, copied before the work leaves the calling thread.
std::filesystem::path support(const Desktop& desktop);

Summary summary(const vorn_core::skills::Skill& skill, const vorn_core::skills::Runs& runs);
vorn_base::Result<Summary> summary_of(const std::filesystem::path& data,
                                      vorn_base::Result<vorn_core::skills::Skill> skill);
std::vector<Summary> list(const std::filesystem::path& data);
// A chosen "SKILL.md" (any case) inside a folder stands for its folder.
std::filesystem::path chosen_source(const std::filesystem::path& chosen);

// The blocking operations behind the commands.
vorn_base::Result<std::string> folder(const std::filesystem::path& data);
vorn_base::Result<Full> read(const std::filesystem::path& data, std::string_view name);
vorn_base::Result<Summary> import(const std::filesystem::path& data, const std::filesystem::path& source);
vorn_base::Result<Summary> copy(const std::filesystem::path& data, std::string_view name);
vorn_base::Result<void> reveal(const std::filesystem::path& data, std::string_view name);
vorn_base::Result<void> remove(const std::filesystem::path& data, std::string_view name,
                               const std::optional<std::filesystem::path>& qa_trash);

// The panel of `skill_choose`, attached to the caller's window when it has one.
vorn_platform::shell::FilePanel choose_panel(vorn_platform::shell::Shell& shell, std::string_view caller);

// Runs `work` on a blocking thread and awaits it; a task that throws fails
// with the runtime's text.
template <typename R>
vorn_platform::tasks::Job<vorn_base::Result<R>> blocking(vorn_platform::tasks::Runtime& runtime,
                                                        std::function<vorn_base::Result<R>()> work) {
  auto hop = runtime.blocking(std::move(work));
  co_return co_await hop;
}

// The eight page commands; each answers the page's JSON value or its text.
using Answer = vorn_base::Result<vorn_base::json::Value>;
vorn_platform::tasks::Job<Answer> skills_folder(vorn_platform::tasks::Runtime& runtime, std::filesystem::path data);
vorn_platform::tasks::Job<Answer> skills_list(vorn_platform::tasks::Runtime& runtime, std::filesystem::path data);
vorn_platform::tasks::Job<Answer> skill_read(vorn_platform::tasks::Runtime& runtime, std::filesystem::path data,
                                             std::string name);
vorn_platform::tasks::Job<Answer> skill_choose(vorn_platform::tasks::Runtime& runtime,
                                               vorn_platform::shell::Shell& shell, std::string caller,
                                               std::filesystem::path data);
vorn_platform::tasks::Job<Answer> skill_import(vorn_platform::tasks::Runtime& runtime, std::filesystem::path data,
                                               std::filesystem::path path);
vorn_platform::tasks::Job<Answer> skill_copy(vorn_platform::tasks::Runtime& runtime, std::filesystem::path data,
                                             std::string name);
vorn_platform::tasks::Job<Answer> skill_reveal(vorn_platform::tasks::Runtime& runtime, std::filesystem::path data,
                                               std::string name);
vorn_platform::tasks::Job<Answer> skill_remove(vorn_platform::tasks::Runtime& runtime, std::filesystem::path data,
                                               std::string name);

}  // namespace vorn_desktop::skills
