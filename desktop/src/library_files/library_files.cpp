/*
 * Asks for a path to open or save, through a panel or an automation variable, and offers helpers
 * for reading small files and wording replies. Both asking functions fill the same panel
 * description, show it on a blocking thread, and reduce the outcome to an error, nothing or one
 * path. The automation route is tried before the panel is built. The file helpers are plain
 * functions that report failures as finished sentences.
 */
#include "desktop/src/library_files/library_files.h"

#include <functional>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/src/os_error.h"
#include "base/src/unicode.h"
#include "desktop/src/background.h"
#include "desktop/src/export/recall_midi.h"
#include "platform/src/shell/file_names.h"

namespace vorn_desktop::library_files {

namespace fs = std::filesystem;
namespace shell = vorn_platform::shell;

namespace {

// The parts common to open and save panels. The parent is looked up for each panel, since the main
// window may come or go between calls.
shell::FilePanel panel_of(shell::Shell& shell, std::string title, std::string filter_name, std::string extension) {
  shell::FilePanel panel;
  panel.title = std::move(title);
  panel.filter = shell::FileFilter{.name = std::move(filter_name), .extensions = {std::move(extension)}};
  panel.parent = main_parent(shell);
  return panel;
}

}  // namespace

std::optional<std::string> main_parent(shell::Shell& shell) {
  if (shell.window("main")) return std::string("main");
  return std::nullopt;
}

std::optional<fs::path> qa_path(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return std::nullopt;
  // A bypass left in an ordinary user's environment does nothing.
  if (!in_qa_bundle() && std::getenv("VORN_DESKTOP_QA_DIR") == nullptr) return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> qa_import(std::string_view key) {
  const std::string variable = "VORN_DESKTOP_QA_IMPORT_" + std::string(key);
  return qa_path(variable.c_str());
}

vorn_platform::tasks::Job<Chosen> ask_open(vorn_platform::tasks::Runtime& runtime, shell::Shell& shell, OpenAsk ask) {
  if (ask.automation_key) {
    // The path is handed on as it stands, without a look at its extension or whether it exists;
    // the import that follows finds that out.
    if (auto bypass = qa_import(*ask.automation_key)) co_return std::optional<fs::path>(std::move(*bypass));
  }
  shell::FilePanel panel = panel_of(shell, std::move(ask.title), std::move(ask.filter_name), std::move(ask.extension));
  // A std::function, not a lambda, in the frame: g++ refuses a frame field
  // of a type without linkage in the sanitizers' grouped builds.
  std::function<vorn_base::Result<std::vector<fs::path>>()> show = [&shell, panel] { return shell.open_panel(panel); };
  // The panel description is copied into the work but the shell is held by reference, so the shell
  // must outlive this job.
  auto showing = runtime.blocking(std::move(show));
  auto chosen = co_await showing;
  if (!chosen) co_return std::unexpected(std::move(chosen).error());
  // A cancelled panel arrives as an empty list. Of several paths, the first is taken.
  if (chosen->empty()) co_return std::optional<fs::path>();
  co_return std::optional<fs::path>(std::move(chosen->front()));
}

vorn_platform::tasks::Job<Chosen> ask_save(vorn_platform::tasks::Runtime& runtime, shell::Shell& shell, SaveAsk ask) {
  std::optional<fs::path> chosen;
  std::function<std::optional<fs::path>()> folder_of = [] { return exports::qa_folder(in_qa_bundle()); };
  auto waiting = runtime.blocking(std::move(folder_of));
  auto folder = co_await waiting;
  // The folder lookup has no error of its own to give, but the hop to the blocking thread can
  // fail, and then no panel is shown.
  if (!folder) co_return std::unexpected(std::move(folder).error());
  if (*folder) {
    chosen = **folder / ask.proposed_name;
  } else {
    // The extension is copied while the other texts are moved, because the last step needs it
    // again.
    shell::FilePanel panel = panel_of(shell, std::move(ask.title), std::move(ask.filter_name), ask.extension);
    panel.proposed_name = std::move(ask.proposed_name);
    std::function<vorn_base::Result<std::optional<fs::path>>()> show = [&shell, panel] {
      return shell.save_panel(panel);
    };
    auto showing = runtime.blocking(std::move(show));
    auto answer = co_await showing;
    if (!answer) co_return std::unexpected(std::move(answer).error());
    if (!*answer) co_return std::optional<fs::path>();
    chosen = std::move(**answer);
  }
  // Both routes meet here, so a path made from the automation folder gets the same extension
  // treatment as one typed in the panel.
  co_return std::optional<fs::path>(shell::with_extension(*chosen, ask.extension));
}

vorn_base::Result<std::string> read_up_to(const fs::path& file, std::uint64_t cap) {
  // Without waiting, a FIFO that has no writer reads as empty, and one whose writer has sent
  // nothing yet fails with a read error.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(text::not_opened) + vorn_base::os_error_text(errno) + ".");
  std::string bytes;
  for (;;) {
    // Tested before the step is worked out, so a step is at least one byte and a read of zero can
    // only mean the end of the file.
    if (bytes.size() >= cap) break;
    // Grown in steps, so a short file never costs the whole cap.
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(cap - bytes.size(), 65536));
    const std::size_t at = bytes.size();
    // Room is made first and then trimmed to what arrived, so a short read just leads to another
    // round.
    bytes.resize(at + step);
    const ssize_t n = ::read(fd, bytes.data() + at, step);
    if (n < 0) {
      // Saved at once, because later calls such as the close may overwrite errno. The untouched
      // room is cut off again so that a retry after a signal continues at the same place.
      const int error = errno;
      bytes.resize(at);
      if (error == EINTR) continue;
      ::close(fd);
      return std::unexpected(std::string(text::not_read) + vorn_base::os_error_text(error) + ".");
    }
    bytes.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  ::close(fd);
  return bytes;
}

// With full reads the cap is 64 steps of 65,536 bytes plus one step of a single byte. A file of
// exactly 4,194,304 bytes finds nothing in that last step and keeps its true length; a longer one
// returns 4,194,305.
vorn_base::Result<std::string> read_small(const fs::path& file) { return read_up_to(file, small_file_bytes); }

// Replaces each occurrence and keeps the text around it: with "kit", "The song file could not be
// written: disk full" becomes "The kit file could not be written: disk full". A text without the
// phrase comes back unchanged.
std::string written_as(std::string_view failure, std::string_view kind) {
  constexpr std::string_view song = "The song file could not be written";
  const std::string replacement = "The " + std::string(kind) + " file could not be written";
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = failure.find(song); at != std::string_view::npos; at = failure.find(song, from)) {
    out.append(failure.substr(from, at - from));
    out += replacement;
    // Continues behind the match in the original text, so inserted words are not searched again.
    from = at + song.size();
  }
  out.append(failure.substr(from));
  return out;
}

std::string folder_name(const fs::path& file) {
  // Trailing slashes go first, since the parent of "/a/b/" would be "/a/b" and give "b"; trimmed
  // to "/a/b", it gives "a". A lone "/" is kept and ends as no folder.
  std::string text = file.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path parent = fs::path(text).parent_path();
  if (parent.empty() || parent == parent.root_path()) return "";
  const std::string name = parent.filename().native();
  // A relative path such as "../Drums.vornkit" has a parent that names no real folder, so nothing
  // is shown for it.
  if (name == ".." || name == ".") return "";
  return vorn_base::unicode::lossy_text(name);
}

vorn_desktop_protocol::song_file::InstrumentFileSaved saved(const fs::path& file, std::uint64_t bytes) {
  // Path and folder are turned into text for the reply, which may differ from the real name when
  // that is not valid Unicode.
  return {.path = vorn_base::unicode::lossy_text(file.native()), .folder = folder_name(file), .bytes = bytes};
}

}  // namespace vorn_desktop::library_files
