/*
 * Writes a finished capture to its own folder under a root: sample audio, room impulse, character
 * files, report, summary and, when there is an instrument, its definition. `write_library` first
 * builds all contents in memory and has the instrument checked, so a refused capture touches no
 * disk. It then locks the folder, stages the files in parallel through `stage`, and renames them
 * into place in list order. That order matters: the definition is added last, and the folders are
 * synced before it appears.
 */
#include "instrument-lab/src/capture/fit/library.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "instrument/src/library/check.h"
#include "instrument/src/library/write.h"

namespace vorn_instrument_lab::capture::fit::library {

namespace json = vorn_base::json;
namespace fs = std::filesystem;
namespace check = vorn_instrument::library::check;

namespace {

// Prefers the system's text for an error number; 0 means there is none, and the error's own
// message is used.
std::string io_text(const vorn_instrument::library::IoError& error) {
  return error.error != 0 ? std::string(std::strerror(error.error)) : error.message;
}

std::string bytes_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

json::Value entry(const char* file, const char* what) {
  json::Value e = json::Value::object();
  e["file"] = file;
  e["what"] = what;
  return e;
}

// A file's bytes in a synced temporary beside its target, not yet in place.
struct Staged {
  fs::path target;
  fs::path temp;
  // An errno value; 0 means the bytes were written and synced. Each entry is written by one thread
  // and read only after the threads are joined.
  int error = 0;
  std::string step;
};

// Reports failure through `file.error` and keeps the first one. It leaves a partial temporary
// behind, which the caller removes.
void stage(Staged& file, std::string_view bytes) {
  // O_EXCL makes the open fail if the name already exists, so another writer's temporary is not
  // overwritten.
  const int fd = ::open(file.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    file.error = errno;
    return;
  }
  // A write may take only part of the bytes, so the loop goes on from `done`. An interrupted call
  // is retried, and one that writes nothing counts as an I/O error, or the loop could spin
  // forever.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      file.error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (file.error == 0 && ::fdatasync(fd) != 0) file.error = errno;
  if (::close(fd) != 0 && file.error == 0) file.error = errno;
}

// Syncing a file does not make its name durable; the folder entry that a rename creates needs its
// own sync. The errno is saved before `close` can change it.
int sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = ::fsync(fd) != 0 ? errno : 0;
  ::close(fd);
  return error;
}

}  // namespace

std::string pretty(const json::Value& value) { return json::dump_pretty(value) + "\n"; }

// Returns the capture's folder, or a text naming the path that failed.
std::expected<fs::path, std::string> write_library(const CaptureResult& result, const fs::path& root) {
  const fs::path folder = root / result.id;
  // Names relative to the folder, with their contents. The order is the order of the renames at
  // the end.
  std::vector<std::pair<std::string, std::string>> files;
  json::Value manifest = json::Value::array();
  if (result.instrument) {
    const auto& ins = *result.instrument;
    for (const auto& zone : ins.zones) {
      std::string bytes = bytes_of(vorn_audio_assets::wav::encode_f32_channels(ins.rate, zone.channels));
      json::Value e = entry(zone.file.c_str(), "a zone's recording");
      e["rate"] = ins.rate;
      e["channels"] = zone.channels.size();
      e["frames"] = zone.channels.empty() ? 0 : zone.channels[0].size();
      e["bytes"] = bytes.size();
      manifest.push_back(std::move(e));
      files.emplace_back(zone.file, std::move(bytes));
    }
  }
  if (result.impulse)
    files.emplace_back("room-ir.wav",
                       bytes_of(vorn_audio_assets::wav::encode_f32_channels(result.impulse->rate, result.impulse->channels)));
  const std::string attitude = pretty(result.attitude);
  const std::string environment = pretty(result.environment);
  manifest.push_back(entry("attitude.json", "the attitude character (vorn.character/1)"));
  manifest.push_back(entry("environment.json", "the environment character (vorn.character/1)"));
  if (result.impulse) {
    json::Value e = entry("room-ir.wav", "the environment's impulse response");
    e["rate"] = result.impulse->rate;
    manifest.push_back(std::move(e));
  }
  std::optional<std::string> definition;
  if (result.instrument && result.definition) {
    // Inserted at the front so that the manifest lists the definition first, although the file
    // itself is written last.
    manifest.insert(manifest.begin(), entry("definition.json", "the sampled instrument (vorn.instrument/1)"));
    definition = pretty(*result.definition);
    check::Memory memory;
    // At this point `files` holds just the audio; the JSON texts reach the check through `texts`
    // instead.
    memory.files = files;
    const check::FolderTexts texts{result.id, definition, attitude, environment};
    auto checked = check::check(texts, memory, check::Limits::for_engine(check::least_limit_rate, check::maker_budget));
    if (!checked) return std::unexpected("the app would not play this capture: " + checked.error().text());
  }
  files.emplace_back("attitude.json", attitude);
  files.emplace_back("environment.json", environment);
  json::Value capture = json::Value::object();
  capture["format"] = "vorn-capture";
  capture["version"] = 1u;
  capture["id"] = result.id;
  capture["files"] = std::move(manifest);
  capture["analysis"] = result.report.to_json();
  capture["fit"] = result.fit.to_json();
  files.emplace_back("capture.json", pretty(capture));
  files.emplace_back("summary.txt", result.report.summary() + "\n" + result.fit.summary());
  // Must stay the last addition, since the rename loop treats the final entry as the one that
  // completes the folder.
  if (definition) files.emplace_back("definition.json", std::move(*definition));

  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(folder.string() + ": " + error.message());
  // One writer of the folder at a time, from the first file to the definition.
  auto held = vorn_instrument::library::lock_folder(folder);
  if (!held) return std::unexpected(folder.string() + ": " + io_text(held.error()));
  std::set<fs::path> folders;
  for (const auto& [name, bytes] : files) {
    const fs::path parent = (folder / name).parent_path();
    // Zone files may name a subfolder such as "samples/", so each distinct parent is created once
    // and remembered for syncing.
    if (folders.insert(parent).second) {
      fs::create_directories(parent, error);
      if (error) return std::unexpected(parent.string() + ": " + error.message());
    }
  }
  // Each file is written and synced under a temporary name, all at once
  // (the syncs are what a folder write waits on), then moved into place one
  // by one in order: a reader sees whole files, and the definition last.
  std::vector<Staged> staged(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    staged[i].target = folder / files[i].first;
    // The temporary sits in its target's own folder because a rename is atomic only within one
    // file system.
    staged[i].temp = staged[i].target.parent_path() /
                     ("." + staged[i].target.filename().string() + ".vorn-" + vorn_instrument::library::unique() + ".tmp");
  }
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    // `next++` hands each index to exactly one thread, so no two threads share a file and no
    // further locking is needed.
    for (std::size_t i = next++; i < files.size(); i = next++) stage(staged[i], files[i].second);
  };
  std::vector<std::thread> writers;
  const std::size_t helpers = std::min<std::size_t>(files.size(), 8);
  // Counts from 1 because the calling thread works too: eight workers are seven threads and this
  // one.
  for (std::size_t t = 1; t < helpers; ++t) writers.emplace_back(work);
  work();
  for (auto& t : writers) t.join();
  // Removes temporaries from index `from` on; those before it have already been renamed away.
  const auto discard = [&](std::size_t from) {
    for (std::size_t i = from; i < staged.size(); ++i) ::unlink(staged[i].temp.c_str());
  };
  // All files are checked before the first rename, so a failed write leaves the folder's existing
  // files as they were.
  for (const auto& f : staged)
    if (f.error != 0) {
      discard(0);
      return std::unexpected(f.target.string() + ": " + std::strerror(f.error));
    }
  for (std::size_t i = 0; i < staged.size(); ++i) {
    const bool last = i + 1 == staged.size();
    if (last) {
      // Everything before the definition is on disk before it appears.
      for (const auto& f : folders)
        if (const int e = sync_folder(f); e != 0) {
          discard(i);
          return std::unexpected(f.string() + ": " + std::strerror(e));
        }
    }
    if (::rename(staged[i].temp.c_str(), staged[i].target.c_str()) != 0) {
      const int e = errno;
      discard(i);
      return std::unexpected(staged[i].target.string() + ": " + std::strerror(e));
    }
  }
  // Makes the last rename durable as well. The last file lies directly in `folder`, so no
  // subfolder needs a second sync.
  if (const int e = sync_folder(folder); e != 0) return std::unexpected(folder.string() + ": " + std::strerror(e));
  return folder;
}

}  // namespace vorn_instrument_lab::capture::fit::library
