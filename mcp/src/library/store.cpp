/*
 * Reads the instrument library on disk: documents as text, instrument folders by id, and the
 * listing of all of them. It also creates folders below a root. An id is looked up among the
 * shipped instruments first and in the library second, and a library folder counts only once the
 * seam's check accepts it. Results are not cached, so each call sees the disk as it is then.
 * Failures travel as ToolError values, which list_instruments() turns into records so that one bad
 * folder does not hide the others.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/src/unicode.h"
#include "instrument/src/compile/instrument.h"
#include "instrument/src/library/walk.h"
#include "mcp/src/library/info.h"
#include "mcp/src/library/library.h"
#include "mcp/src/library/looks.h"
#include "mcp/src/library/status.h"
#include "mcp/src/text.h"

namespace vorn_mcp::library {
namespace {

using detail::at_path;
using detail::is_file;
using detail::is_folder;
using detail::is_link;

// The part of `dir` below `root`, compared a whole component at a time.
std::optional<fs::path> below(const fs::path& root, const fs::path& dir) {
  // Only the text of the paths is compared. With root /a/lib, /a/lib/instruments/x gives
  // instruments/x, while /a/library is refused because "library" is not "lib". A path equal to the
  // root gives an empty rest, and any ".." further down stays in for ensure_dir() to refuse.
  auto d = dir.begin();
  for (const fs::path& part : root) {
    if (part.empty()) continue;  // a trailing separator of the root
    if (d == dir.end() || *d != part) return std::nullopt;
    ++d;
  }
  fs::path rest;
  for (; d != dir.end(); ++d) rest /= *d;
  return rest;
}

}  // namespace

std::string_view source_name(Source source) noexcept { return source == Source::Shipped ? "shipped" : "library"; }

// The two subfolders are built from the member root_, since the parameter has been moved from by
// then. Members are initialised in the order they are declared, so root_ has to stay declared
// ahead of them.
Library::Library(fs::path root, std::uint64_t max_document_bytes)
    : root_(std::move(root)),
      instruments_(root_ / "instruments"),
      characters_(root_ / "characters"),
      max_document_bytes_(max_document_bytes) {}

Library Library::make(const fs::path& root, std::uint64_t max_document_bytes) {
  fs::path canonical = root;
  // Links in the root are resolved once, here. When realpath fails, as it does for a root that
  // does not exist yet, the path is kept as given. The buffer comes from malloc, hence free.
  if (char* resolved = ::realpath(root.c_str(), nullptr)) {
    canonical = resolved;
    ::free(resolved);
  }
  return Library(std::move(canonical), max_document_bytes);
}

Result<std::optional<std::string>> Library::read_text(const fs::path& path) const {
  // Opened without following a final link, and sized on that descriptor, so
  // nothing can be swapped in between the look and the read.
  vorn_instrument::library::OpenFile file{
      vorn_instrument::library::Fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)), 0};
  if (!file.fd) {
    // Saved at once, because the calls below may change errno.
    const int error = errno;
    // ELOOP can also come from a loop of links earlier in the path, so the last component is
    // looked at before the link is blamed.
    if (error == ELOOP && is_link(path)) {
      return std::unexpected(
          ToolError::make(path.string() + " is a symbolic link; the server does not read or write through links"));
    }
    // Absence is a success with no text, so a caller can tell it from a file that could not be
    // read.
    if (error == ENOENT) return std::nullopt;
    return std::unexpected(at_path(path, error));
  }
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return std::unexpected(at_path(path, errno));
  // A read-only open succeeds on a folder, and with O_NONBLOCK on a FIFO without waiting for a
  // writer, so both have to be turned away here.
  if (S_ISDIR(st.st_mode)) return std::unexpected(at_path(path, EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(at_path(path, EINVAL));
  file.bytes = static_cast<std::uint64_t>(st.st_size);
  // A file of exactly the limit is still read. The size is a snapshot and the file can grow after
  // it, so the limit is handed to the read as well.
  if (file.bytes > max_document_bytes_) {
    return std::unexpected(ToolError::make(path.string() + " is " + std::to_string(file.bytes) +
                                           " bytes; documents are read up to " +
                                           std::to_string(max_document_bytes_) + " bytes"));
  }
  auto text = vorn_instrument::library::read_all(file, max_document_bytes_);
  if (!text) return std::unexpected(ToolError::make(path.string() + ": " + text.error().message));
  if (!vorn_base::unicode::is_valid_utf8(*text)) {
    return std::unexpected(ToolError::make(path.string() + ": stream did not contain valid UTF-8"));
  }
  return std::move(*text);
}

std::vector<FoundFile> Library::files(const fs::path& folder) const {
  std::vector<FoundFile> out;
  for (auto& found : vorn_instrument::library::walk(folder)) out.push_back(FoundFile{std::move(found.path), found.bytes});
  return out;
}

Result<void> Library::check_instrument_id(std::string_view id, std::string_view argument) const {
  const Seam& s = seam();
  if (!s.valid_id(id)) {
    return std::unexpected(ToolError::arg(
        argument, in_quotes(id) + " is not an instrument id (1-64 characters of a-z, 0-9, _ and -, starting with a letter)"));
  }
  // resolve() answers these ids from the shipped tables before it looks at the disk, so a library
  // instrument with such an id could never be reached.
  if (s.bundled(id) || s.suite(id)) {
    return std::unexpected(ToolError::arg(argument, in_quotes(id) + " is a built-in instrument; library instruments take another id"));
  }
  return {};
}

Result<Resolved> Library::resolve(std::string_view id, std::string_view argument) const {
  const Seam& s = seam();
  if (auto text = s.bundled(id)) return Builtin{*text};
  if (auto text = s.suite(id)) return Suite{*text};
  // Shipped ids have returned by now, so what can fail here is the form of the id. This has to
  // come before the id is joined to a path.
  if (auto ok = check_instrument_id(id, argument); !ok) return std::unexpected(std::move(ok.error()));
  fs::path folder = instruments_ / std::string(id);
  struct stat st {};
  // stat follows links, so a linked instrument folder is accepted. A link whose target is gone
  // gives ENOENT and is reported below as no such instrument.
  if (::stat(folder.c_str(), &st) != 0 && errno != ENOENT && errno != ENOTDIR) {
    // Something is in the way of looking (a folder we may not enter, a loop
    // of links): that, not absence, is the answer.
    return std::unexpected(at_path(folder, errno));
  }
  if (!is_folder(folder)) {
    return std::unexpected(ToolError::arg(
        argument, "no instrument " + in_quotes(id) + ": not a built-in and not in the library (" + folder.string() + ")"));
  }
  Checked checked = s.check_folder(folder);
  if (auto* rejected = std::get_if<Rejection>(&checked)) return std::unexpected(refusal(*rejected));
  auto& playable = std::get<Playable>(checked);
  return Folder{std::move(folder), std::move(playable.definition), std::move(playable.applied)};
}

Result<Playable> Library::check_candidate(const fs::path& folder, const Candidate& candidate,
                                          const std::vector<MemoryFile>& files) const {
  // The check borrows the bytes by moving them out and back, which a const vector does not allow.
  // The copy is not const, so the call below picks the other overload instead of calling itself.
  std::vector<MemoryFile> lent = files;
  return check_candidate(folder, candidate, lent);
}

Result<Playable> Library::check_candidate(const fs::path& folder, const Candidate& candidate,
                                          std::vector<MemoryFile>& files) const {
  Checked checked = seam().check(candidate, folder, files);
  if (auto* rejected = std::get_if<Rejection>(&checked)) return std::unexpected(refusal(*rejected));
  return std::move(std::get<Playable>(checked));
}

Result<Playable> Library::check_staged(const fs::path& folder, const Candidate& candidate, const fs::path& staged,
                                       const std::vector<std::string>& names) const {
  Checked checked = seam().check_staged(candidate, folder, staged, names);
  // A refusal by the seam becomes the ToolError here, as in check_candidate(), so callers handle
  // one kind of failure.
  if (auto* rejected = std::get_if<Rejection>(&checked)) return std::unexpected(refusal(*rejected));
  return std::move(std::get<Playable>(checked));
}

Result<fs::path> Library::ensure_dir(const fs::path& root, const fs::path& dir) const {
  const auto relative = below(root, dir);
  if (!relative) return std::unexpected(ToolError::make(dir.string() + " is outside the library " + root.string()));
  std::error_code ec;
  // The root and its parents are made in one go, following any links. The stricter rules start
  // with the first component below the root, which is why the rest is made one at a time.
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(ToolError::make(root.string() + ": " + ec.message()));

  fs::path current = root;
  std::size_t position = 0;
  bool under_instruments = false;
  for (const fs::path& part : *relative) {
    if (part.empty()) continue;  // a trailing separator
    // Checked before the component is appended: ".." would climb back out, and a rooted part would
    // replace the path built so far.
    if (part == ".." || part == "." || part.has_root_name() || part.has_root_directory()) {
      return std::unexpected(ToolError::make(dir.string() + " is not a plain path inside the library"));
    }
    current /= part;
    if (position == 0) under_instruments = part == "instruments";
    // An instrument folder may be a link; the server's own hidden folders
    // there (staging, trash) are pruned, so they never may.
    const bool hidden = part.string().starts_with('.');
    // For instruments/foo/samples, "instruments" and "foo" may be links but "samples" may not. For
    // characters/x, only "characters" may.
    const bool link_allowed = position == 0 || (position == 1 && under_instruments && !hidden);
    ++position;

    struct stat st {};
    // lstat looks at the link itself; stat would report its target, and the link rules below would
    // never apply.
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::unexpected(at_path(current, errno));
      // EEXIST means something appeared there since the lstat, for example another process
      // creating the same folder. The mode is narrowed by the umask.
      if (::mkdir(current.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(at_path(current, errno));
      continue;
    }
    if (S_ISDIR(st.st_mode)) continue;
    if (S_ISLNK(st.st_mode)) {
      if (!link_allowed && hidden) {
        return std::unexpected(
            ToolError::make(current.string() + " is a symbolic link; the server does not read or write through links"));
      }
      if (!link_allowed) {
        return std::unexpected(ToolError::make(
            current.string() + " is a symbolic link; inside an instrument folder the server does not write through "
                               "links (link the whole instrument folder instead)"));
      }
      // Only a permitted link gets this far, and it still has to lead to a folder.
      if (is_folder(current)) continue;
      return std::unexpected(ToolError::make(current.string() + " is a link to something that is not a folder"));
    }
    return std::unexpected(ToolError::make(current.string() + " is a file, not a folder"));
  }
  // Equals the root when nothing lies below it; trailing separators are gone.
  return current;
}

std::vector<Value> Library::list_instruments() const {
  std::vector<Value> records;
  for (const auto& entry : vorn_instrument::library::instrument_folders(instruments_)) {
    const fs::path folder = instruments_ / entry.name;
    auto invalid = [&](const ToolError& error) {
      Value record = Value::object();
      record["id"] = entry.name;
      record["builtin"] = false;
      record["status"] = "invalid";
      record["folder"] = folder.string();
      record["problem"] = error.body();
      records.push_back(std::move(record));
    };
    // A folder named like a shipped instrument never plays from the library;
    // say so rather than describe the shipped one.
    if (auto ok = check_instrument_id(entry.name, "id"); !ok) {
      invalid(ok.error());
      continue;
    }
    auto resolved = resolve(entry.name, "id");
    if (!resolved) {
      invalid(resolved.error());
      continue;
    }
    // The id check above has ruled out shipped ids, so resolve() can only have returned a Folder
    // and this get cannot throw.
    const auto& found = std::get<Folder>(*resolved);
    // Compiles the text with the folder's characters applied, so the record describes what is
    // heard rather than the stored definition.
    auto compiled = seam().compile(found.playing);
    if (!compiled) {
      invalid(ToolError::definition("definition.json", compiled.error()));
      continue;
    }
    Value record = info(*compiled, false);
    const auto listed = files(found.path);
    std::uint64_t bytes = 0;
    for (const auto& file : listed) bytes += file.bytes;
    record["status"] = "valid";
    record["linked"] = is_link(found.path);
    record["folder"] = found.path.string();
    record["files"] = listed.size();
    record["bytes"] = bytes;
    record["captured"] = is_file(found.path / "capture.json");
    Value characters = Value::array();
    for (const char* name : {"attitude.json", "environment.json"}) {
      if (is_file(found.path / name)) characters.push_back(name);
    }
    record["folder_characters"] = std::move(characters);
    record["app"] = library_listing(*compiled);
    // The status file is read and parsed again for each instrument, so two records in one listing
    // can reflect different writes by the app.
    record["live"] = live_status(root_, entry.name);
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace vorn_mcp::library
