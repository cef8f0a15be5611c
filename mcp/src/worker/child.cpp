// The child side: one job line in, one answer line out. The main thread runs
// the job; a watchdog thread blocks on stdin and ends the process when the
// parent goes away. Progress and the answer are written under their own
// locks so no other writer can split a line.
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#include "base/src/unicode.h"
#include "mcp/src/tools/mastering/mastering.h"
#include "mcp/src/worker/kinds.h"
#include "mcp/src/worker/worker.h"

namespace vorn_mcp::worker {
namespace {

void write_line(int fd, std::mutex& lock, const std::string& line) {
  std::lock_guard guard(lock);
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::mutex& stderr_lock() {
  static std::mutex lock;
  return lock;
}

// The kind as an optional text in debug form: None, or Some("…") with
// quotes, backslashes and control characters escaped.
std::string debug_kind(const Value* kind) {
  const auto given = kind ? vorn_base::json::as_str(*kind) : std::nullopt;
  if (!given) return "None";
  const std::string_view text = *given;
  std::string out = "Some(\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t from = pos;
    const std::optional<char32_t> c = vorn_base::unicode::next_scalar(text, pos);
    if (!c) {  // JSON texts are UTF-8; kept as they are should one not be
      out += text[pos++];
      continue;
    }
    switch (*c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (*c < 0x20 || (*c >= 0x7f && *c < 0xa0)) {
          char escaped[16];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(*c));
          out += escaped;
        } else {
          out.append(text, from, pos - from);
        }
    }
  }
  return out + "\")";
}

std::mutex& unfinished_lock() {
  static std::mutex lock;
  return lock;
}
std::optional<std::filesystem::path>& unfinished() {
  static std::optional<std::filesystem::path> path;
  return path;
}

// A render fills most of its memory once, so for a short one the first touch
// of each fresh page costs as much as its analysis. The heap is grown once and
// marked for huge pages where the system allows them; every allocation, large
// or small and on any thread, then comes from it: a one-note render faults in
// about 700 pages rather than 12,000. Only a render grows it: the other kinds
// answer at once. Growing reserves address space only, so its size costs
// nothing until pages are touched.
void grow_heap() {
  constexpr std::size_t pad = std::size_t{256} << 20;
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_MAX, 0);
  ::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  const auto from = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  // Kept from the optimiser, which may drop an allocation freed unused.
  void* volatile grown = ::malloc(pad);
  ::free(grown);
  const auto to = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  const std::uintptr_t start = (from + huge - 1) & ~(huge - 1);
  if (to > start) ::madvise(reinterpret_cast<void*>(start), to - start, MADV_HUGEPAGE);
}

constexpr std::array<std::string_view, 6> kinds = {"tone", "render", "master", "analyze", "capture",
                                                   "drum_reference"};

}  // namespace

void writing(std::optional<std::filesystem::path> temporary) {
  std::lock_guard guard(unfinished_lock());
  unfinished() = std::move(temporary);
}

void progress(std::string_view text) {
  Value line = Value::object();
  line["progress"] = std::string(text);
  write_line(2, stderr_lock(), vorn_base::json::dump(line) + "\n");
}

namespace {

// The job on `line`, run; `before_render` runs once a render is known.
std::expected<Value, std::string> run(std::string_view line, void (*before_render)()) {
  auto job = vorn_base::json::parse(line);
  if (!job) return std::unexpected("job: not valid JSON: " + job.error());
  const Value* kind = vorn_base::json::find(*job, "job");
  const auto name = kind ? vorn_base::json::as_str(*kind) : std::nullopt;
  if (!name || std::find(kinds.begin(), kinds.end(), *name) == kinds.end())
    return std::unexpected("job: unknown kind " + debug_kind(kind));
  if (*name == "render") {
    if (before_render) before_render();
    return render(*job);
  }
  if (*name == "tone") return tone_job(*job);
  if (*name == "analyze") return analyze_job(*job);
  if (*name == "drum_reference") return drum_job(*job);
  if (*name == "capture") return capture_job(*job);
  return tools::mastering::render(*job, progress);  // the one kind left
}

}  // namespace

std::expected<Value, std::string> dispatch(std::string_view line) { return run(line, nullptr); }

int main() {
  std::string line;
  for (;;) {
    char buffer[65536];
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::_Exit(2);
    if (n == 0) break;
    const std::string_view got(buffer, static_cast<std::size_t>(n));
    if (const std::size_t end = got.find('\n'); end != std::string_view::npos) {
      line.append(got.substr(0, end + 1));
      break;
    }
    line.append(got);
  }

  // The parent keeps stdin open until this process has ended, so its end
  // means the parent has gone away.
  std::thread([] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    // Held to the end, so the job cannot start another file meanwhile.
    unfinished_lock().lock();
    if (unfinished()) ::unlink(unfinished()->c_str());
    std::_Exit(3);
  }).detach();

  std::expected<Value, std::string> result;
  try {
    result = run(line, grow_heap);
  } catch (const std::exception& fault) {
    result = std::unexpected(std::string("internal error in the worker: ") + fault.what());
  } catch (...) {
    result = std::unexpected(std::string("internal error in the worker: a panic"));
  }
  Value answer = Value::object();
  if (result) answer["ok"] = std::move(*result);
  else answer["error"] = std::move(result.error());
  static std::mutex stdout_lock;
  write_line(1, stdout_lock, vorn_base::json::dump(answer) + "\n");
  std::exit(0);
}

}  // namespace vorn_mcp::worker
