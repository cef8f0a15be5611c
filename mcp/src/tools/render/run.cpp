/*
 * Runs one render in a worker and files the WAV under a name made from its inputs. run_render
 * hashes those inputs, prunes the scratch folder under its lock, hands the job to the current
 * runner without the lock, then takes the lock again to rename the staged file into place. The
 * runner sits in one process-wide slot guarded by a mutex, and set_runner changes it for later
 * calls. The other functions clean names, check input paths and gather limits.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <system_error>

#include "base/src/saturate.h"
#include "mcp/src/tools/render/render.h"
#include "mcp/src/worker/request.h"
#include "mcp/src/worker/worker.h"

namespace vorn_mcp::tools::render {

namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;

// Bytes, not characters. The longest file name is then 64 + 1 for the dash + 3 for "vs-" + 16 hash
// digits + 4 for ".wav", or 88 bytes.
constexpr std::size_t max_name_bytes = 64;

std::mutex runner_lock;
// Takes no lock itself: callers hold runner_lock for as long as they use the reference.
Runner& runner_slot() {
  static Runner runner;
  return runner;
}

}  // namespace

// Returns a copy, so the mutex is free again before the render starts and a later set_runner does
// not disturb a render under way.
Runner current_runner() {
  std::lock_guard guard(runner_lock);
  if (runner_slot()) return runner_slot();
  return worker::run;
}

namespace {

// A folder that already exists is a success, so this can run on every call.
std::expected<void, error::ToolError> make_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(error::ToolError::io(ec));
  return {};
}

// Puts size and modification time beside the path, so a reference edited in place changes the
// render's hash. A file of 2048 bytes changed at 100 s and 5 ns gives "path:2048:100.5".
std::string reference_text(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return path.string() + ":0:none";
  return path.string() + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// Zero-padded to a fixed width: 255 gives "00000000000000ff". The 17th byte holds the terminator.
std::string hex16(std::uint64_t value) {
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(value));
  return buffer;
}

// The scratch lock, or the call's refusal: cancelled, timed out or the system's.
std::expected<vorn_base::file_lock::Held, error::ToolError> lock_scratch(const Ctx& ctx,
                                                                         const std::atomic<bool>& cancelled) {
  auto held = ctx.scratch.lock(cancelled, ctx.config.render_timeout);
  if (held) return std::move(*held);
  // The lock tells its refusals apart by text alone: empty means cancelled, and the exact word
  // "timeout" means the wait ran out.
  if (held.error().empty()) return std::unexpected(error::ToolError::make("cancelled"));
  if (held.error() == "timeout") return std::unexpected(error::ToolError::make(worker::timed_out(ctx.config.render_timeout)));
  return std::unexpected(error::ToolError::make(held.error()));
}

}  // namespace

// An empty Runner brings back worker::run, because current_runner tests the slot.
void set_runner(Runner runner) {
  std::lock_guard guard(runner_lock);
  runner_slot() = std::move(runner);
}

// Turns an id into one path component: "a/b" becomes "a_b". The empty and dot names are tested
// last, on the text that will really be used.
std::string safe_name(std::string_view name) {
  std::string out(name.substr(0, std::min(name.size(), max_name_bytes)));
  for (char& c : out) {
    // Plain char may be signed; without the cast, UTF-8 bytes above 0x7f would be negative and
    // count as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) c = '_';
  }
  if (out.empty() || out == "." || out == "..") return "render";
  return out;
}

// 64-bit FNV-1a over the parts in order. Reordering or adding parts changes every file name.
std::uint64_t render_hash(const std::vector<std::optional<std::string>>& parts) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto fold = [&h](unsigned char byte) {
    h ^= byte;
    h *= 0x100000001b3ULL;
  };
  for (const auto& part : parts) {
    if (part) {
      for (char c : *part) fold(static_cast<unsigned char>(c));
    }
    // Ends each part, so "ab","c" and "a","bc" differ. A missing part adds only this byte, just as
    // an empty one does.
    fold(0xFF);
  }
  return h;
}

// The room asked of prune before a render: 10 seconds at 48000 give 3,840,000 bytes.
std::uint64_t render_bytes(double seconds, std::uint32_t rate) {
  return vorn_base::to_u64(seconds * static_cast<double>(rate) * 8.0);
}

Value limits(const Ctx& ctx) {
  Value v = Value::object();
  v["input_bytes"] = ctx.config.max_input_bytes;
  v["input_seconds"] = ctx.config.max_input_seconds;
  return v;
}

std::expected<fs::path, error::ToolError> input_file(const Value& arguments, std::string_view name) {
  const auto given = json::find_str(arguments, name);
  if (!given) return std::unexpected(error::ToolError::arg(name, "is required"));
  const std::string text(*given);
  // System calls stop at the first NUL, so the file opened would not be the one named.
  if (text.find('\0') != std::string::npos) return std::unexpected(error::ToolError::nul_in_path(name));
  std::error_code ec;
  // Follows symbolic links: a link to a regular file passes, a folder does not.
  const fs::file_status status = fs::status(text, ec);
  if (ec) return std::unexpected(error::ToolError::arg(name, text + ": " + ec.message()));
  if (!fs::is_regular_file(status)) return std::unexpected(error::ToolError::arg(name, text + " is not a file"));
  return fs::path(text);
}

// Returns the worker's answer with the final path added. seconds and rate serve only to size the
// pruning; they are not put in the request.
std::expected<Value, error::ToolError> run_render(const Ctx& ctx, const Source& source, const Value& phrase,
                                                  std::uint32_t rate, const std::optional<fs::path>& reference,
                                                  double seconds, const std::optional<Value>& post) {
  // Files younger than this call may be another server's fresh answer.
  const std::int64_t started = scratch::now_nanos();
  const fs::path renders = ctx.scratch.renders();
  if (auto made = make_folder(renders); !made) return std::unexpected(std::move(made.error()));

  const std::string phrase_text = json::dump(phrase);
  std::optional<std::string> folder_text;
  if (source.folder) folder_text = source.folder->string();
  std::optional<std::string> reference_part;
  if (reference) reference_part = reference_text(*reference);
  std::optional<std::string> post_text;
  if (post) post_text = json::dump(*post);
  // Equal inputs give the same name, so a repeated render replaces the earlier file.
  const std::uint64_t hash = render_hash(
      {source.definition, source.builtin, phrase_text, folder_text, ctx.config.samples.string(), reference_part,
       post_text});
  const fs::path wav = renders / (safe_name(source.id) + "-" + (reference ? "vs-" : "") + hex16(hash) + ".wav");

  // Used when the caller has no cancel flag, and for tidying up after a failure.
  std::atomic<bool> never{false};
  const std::atomic<bool>& cancelled = ctx.cancel ? *ctx.cancel : never;
  // Locked only to prune and, below, to rename: the render itself runs
  // unlocked, so servers sharing the folder render side by side.
  {
    // started was read before this wait, so files written meanwhile still count as younger than
    // the call.
    auto held = lock_scratch(ctx, cancelled);
    if (!held) return std::unexpected(std::move(held.error()));
    (void)ctx.scratch.prune(render_bytes(seconds, rate), started);
  }

  // The worker writes this server's temporary; only the rename makes it a render.
  const fs::path staged = worker::temporary_for(wav, ::getpid());
  worker::RenderRequest request;
  request.phrase = phrase;
  request.samples = ctx.config.samples;
  request.folder = source.folder;
  request.wav = staged;
  if (auto made = make_folder(ctx.scratch.work()); !made) return std::unexpected(std::move(made.error()));
  request.temp = ctx.scratch.work();
  request.limits = limits(ctx);
  // A built-in goes by its id: the child plays it as the built-in.
  if (source.builtin) {
    request.builtin = *source.builtin;
  } else {
    request.definition = source.definition;
  }
  request.reference = reference;
  request.post = post;
  const Value job = request.job();

  Runner run = current_runner();
  // The runner always gets something callable; calling an empty std::function would throw.
  std::function<void(std::string_view)> progress = [](std::string_view) {};
  if (ctx.progress) progress = ctx.progress;
  auto answer = run(job, ctx.config.render_timeout, cancelled, progress);
  std::error_code ec;
  if (!answer) {
    // A worker stopped after its rename leaves this server's temporary, one
    // stopped mid-write its own; neither outlives the call. The lock is
    // waited for briefly: failing to tidy up leaves it to the next prune.
    fs::remove(staged, ec);
    // Passing never keeps the flag that may have stopped the render from stopping the tidying too.
    if (auto held = ctx.scratch.lock(never, {1, 0})) (void)ctx.scratch.prune(0, started);
    if (answer.error().message.starts_with("phrase")) return std::unexpected(phrase_error(answer.error().message));
    return std::unexpected(std::move(answer.error()));
  }
  // Under the lock, so a prune that listed an older file of this name cannot
  // remove this one in its place.
  {
    auto held = lock_scratch(ctx, cancelled);
    if (!held) {
      // A cancel or timeout here discards a finished render.
      fs::remove(staged, ec);
      return std::unexpected(std::move(held.error()));
    }
    // On POSIX this replaces an older file in one step, so a reader finds either the old render or
    // the whole new one.
    fs::rename(staged, wav, ec);
  }
  if (ec) {
    // Kept before remove overwrites ec.
    const std::string why = ec.message();
    fs::remove(staged, ec);
    return std::unexpected(error::ToolError::make(wav.string() + ": " + why));
  }
  // The worker was given only the staged path, so the final one is filled in here.
  if (json::is_object(*answer)) (*answer)["wav"] = wav.string();
  return std::move(*answer);
}

}  // namespace vorn_mcp::tools::render
