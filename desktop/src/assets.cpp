/*
 * Serves the frontend's files from a folder on disk, limited to those that a manifest lists.
 * FrontendAssets::open resolves the folder, reads the manifest beside it and turns its paths into
 * a set of keys; read then hands out a file only if its key is in that set and the opened file
 * lies beneath the folder. The resolved root path and a descriptor on the same folder are kept
 * together: the descriptor serves the quick route, the path the fuller check behind it.
 */
#include "desktop/src/assets.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <system_error>

#include "base/src/json.h"

namespace vorn_desktop::assets {

namespace json = vorn_base::json;
using vorn_base::Result;

namespace {

constexpr std::string_view invalid_path = "Invalid frontend resource path";

std::string os_error(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

// Where the reader stands when a well-formed document lacks what the manifest
// needs: just past the document's last character, as a reader that saw the
// whole object would report it.
std::string at_end(std::string_view text) {
  // JSON's trailing white space is skipped first, so a final line feed does not move the reported
  // place to the next line.
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r')) {
    --end;
  }
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

// A file's whole content through an open descriptor.
std::optional<std::string> read_all(int fd) {
  // Only a regular file is read, so a directory or a pipe gives nothing. The size taken here is
  // also the ceiling: a file that grows meanwhile yields its first st_size bytes, and an empty one
  // yields an empty string, not a failure. The descriptor stays the caller's to close.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;  // the file shrank
    have += static_cast<std::size_t>(n);
  }
  // Cuts off the zero bytes that resize had put in for a part that was not read.
  bytes.resize(have);
  return bytes;
}

// Closes the descriptor on whichever return is taken; a failed open leaves a negative number,
// which is skipped. Keep one in the scope that opened it, since a copy would close the same number
// twice.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Checks only the shape: an object whose `files` is an array of objects with a string `path`.
// Other members are ignored, and the paths themselves are judged later by keys.
Result<Manifest> parse_manifest(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  const json::Value& doc = *parsed;
  if (!json::is_object(doc)) return std::unexpected("invalid type: expected the manifest's object" + at_end(text));
  const json::Value* files = json::find(doc, "files");
  if (files == nullptr) return std::unexpected("missing member `files`" + at_end(text));
  if (!json::is_array(*files)) return std::unexpected("invalid type: `files` is not an array" + at_end(text));
  Manifest manifest;
  manifest.files.reserve(files->size());
  for (const json::Value& item : *files) {
    if (!json::is_object(item)) return std::unexpected("invalid type: an entry of `files` is not an object" + at_end(text));
    const json::Value* path = json::find(item, "path");
    if (path == nullptr) return std::unexpected("missing member `path`" + at_end(text));
    const auto s = json::as_str(*path);
    if (!s) return std::unexpected("invalid type: `path` is not a string" + at_end(text));
    manifest.files.push_back({std::string(*s)});
  }
  return manifest;
}

// Accepts relative paths whose parts are real names. "js/app.js" passes; "js//app.js", "js/" and
// an empty path fail on an empty part, and "js/../app.js" fails on its second part.
bool valid_path(std::string_view path) {
  if (path.starts_with('/')) return false;
  while (true) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part.empty() || part == "." || part == ".." || part.starts_with("._")) return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

// One bad path refuses the whole manifest. A listed "index.html" becomes the key "/index.html", a
// path listed twice gives one key, and the transparent comparison lets read look up a string_view
// without copying it.
Result<std::set<std::string, std::less<>>> keys(std::string_view manifest_text) {
  VORN_TRY(manifest, parse_manifest(manifest_text));
  std::set<std::string, std::less<>> out;
  for (const Entry& e : manifest.files) {
    if (!valid_path(e.path)) return std::unexpected(std::string(invalid_path));
    out.insert("/" + e.path);
  }
  return out;
}

// The procfs link names the running binary whatever the working directory or the command line
// says.
Result<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  return path;
}

// Without the executable's place there is no folder to serve, so the process ends here instead of
// returning an error. The ".." is left in the path: for "/opt/v/bin/app" the result is
// "/opt/v/bin/../Resources/frontend/site".
std::filesystem::path frontend_root(const std::function<Result<std::filesystem::path>()>& executable) {
  auto exe = executable();
  if (!exe) {
    std::cerr << "Cannot locate the VORN executable: " << exe.error() << std::endl;
    std::exit(101);
  }
  return exe->parent_path() / "../Resources/frontend/site";
}

Result<FrontendAssets> FrontendAssets::open(const std::filesystem::path& root) {
  std::error_code ec;
  // Links and ".." must be resolved now, because read compares real paths with this one as a
  // prefix.
  auto canonical = std::filesystem::canonical(root, ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  if (!std::filesystem::is_directory(canonical, ec)) return std::unexpected(os_error(ENOTDIR));

  // The manifest lies next to the served folder, not in it: for ".../frontend/site" it is
  // ".../frontend/manifest.json". Opening without blocking keeps a pipe of that name from stalling
  // start-up.
  Descriptor manifest{::open((canonical / "../manifest.json").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (manifest.fd < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(manifest.fd, &st) != 0) return std::unexpected(os_error(errno));
  // A directory can be opened for reading without an error, so it needs its own refusal.
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
  auto text = read_all(manifest.fd);
  if (!text) return std::unexpected(os_error(errno != 0 ? errno : EIO));

  VORN_TRY(files, keys(*text));
  auto held = std::make_shared<Root>();
  // Serves only as a starting point for lookups. If this open fails the number is negative, and
  // read goes by the path check alone.
  held->fd = ::open(canonical.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return FrontendAssets(std::move(canonical), std::move(files), std::move(held));
}

// The descriptor lives as long as the last share of this Root.
FrontendAssets::Root::~Root() {
  if (fd >= 0) ::close(fd);
}

// The set is asked before the disk is touched, so an unlisted file is not served even when it
// exists beneath the root.
std::optional<std::string> FrontendAssets::read(std::string_view key) const {
  if (!files_.contains(key) || !key.starts_with('/')) return std::nullopt;
  // Most requests resolve beneath the root without leaving it: the kernel
  // walks the key from the root's descriptor and refuses any step out, so the
  // file opened is inside. A key it refuses (a link that leaves and may come
  // back, an absolute link) takes the full check below.
  if (root_fd_ && root_fd_->fd >= 0) {
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // The leading slash has to go, since RESOLVE_BENEATH refuses an absolute path.
    const std::string relative(key.substr(1));
    Descriptor beneath{static_cast<int>(::syscall(SYS_openat2, root_fd_->fd, relative.c_str(), &how, sizeof how))};
    if (beneath.fd >= 0) return read_all(beneath.fd);
    // These codes mean that the kernel refused the walk or does not offer this call, so the second
    // route gets its turn. Others, such as ENOENT for a missing file, are final.
    if (errno != EXDEV && errno != ELOOP && errno != ENOSYS && errno != EPERM && errno != EINVAL) return std::nullopt;
  }
  std::string joined = root_.native();
  joined += key;
  // Open first, then ask where the descriptor leads: the kernel's answer is the
  // canonical path of what was opened, links followed, with no window between
  // the check and the read. Non-blocking, so a listed name that is a pipe
  // cannot stall the request.
  Descriptor file{::open(joined.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) return std::nullopt;
  char where[4096];
  const std::string self = "/proc/self/fd/" + std::to_string(file.fd);
  const ssize_t n = ::readlink(self.c_str(), where, sizeof where);
  std::string real;
  // readlink cuts a long path without saying so, so a result that fills the buffer may be
  // incomplete and is not used.
  if (n > 0 && static_cast<std::size_t>(n) < sizeof where) {
    real.assign(where, static_cast<std::size_t>(n));
  } else {
    char* resolved = ::realpath(joined.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    real = resolved;
    std::free(resolved);
  }
  const std::string& base = root_.native();
  // The character after the prefix must be a slash: with the root "/a/site", the path "/a/site2/x"
  // begins the same but has "2" there and is refused. A root that itself ends in a slash, "/",
  // needs no second one.
  const bool inside = real.size() > base.size() && real.compare(0, base.size(), base) == 0 &&
                      (base.back() == '/' || real[base.size()] == '/');
  if (!inside) return std::nullopt;
  return read_all(file.fd);
}

// Goes through the keys in sorted order and reads a file only when its turn comes. One that cannot
// be read is skipped without a word, and the visitor stops the walk by returning false.
void FrontendAssets::iter(const std::function<bool(const std::string&, std::string)>& visit) const {
  for (const std::string& key : files_) {
    auto bytes = read(key);
    if (!bytes) continue;
    if (!visit(key, std::move(*bytes))) return;
  }
}

}  // namespace vorn_desktop::assets
