/*
 * Checks the release feed for the running bundle and supplies the download, hashing and process
 * helpers that staging reuses. `source` works out the bundle and where its updates come from;
 * `Source::inspect` then fetches the manifest, decodes it, applies the release rules, and goes on
 * to the signature only for a version newer than its own. Each step returns a Result, and the
 * first error ends the check with its text. `available` is set near the end, so a true value means
 * the signature and the system requirements have passed. The feed's files pass between the steps
 * through one scratch folder per check.
 */
#include "desktop/src/update/feed/feed.h"

#include <fcntl.h>
#include <gnu/libc-version.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <span>

#include "base/src/bounded_read.h"
#include "base/src/os_error.h"
#include "desktop/src/update/feed/failure.h"
#include "base/src/unicode.h"
#include "core/src/strict/strict.h"
#include "desktop/src/settings/settings.h"
#include "desktop/src/version.h"
#include "vorn-file/src/hash.h"

namespace vorn_desktop::update::feed {

namespace fs = std::filesystem;
namespace jsonx = vorn_base::json;
namespace strict = vorn_core::strict;
namespace process = vorn_platform::process;

namespace {


// Also the line `fetch` draws between a short and a long download: a limit above this gets curl's
// 1200 seconds, while the manifest and the signature get 18.
constexpr std::uint64_t manifest_limit = 65'536;
// A raw RSA-3072 signature is 384 bytes, so this leaves ample room.
constexpr std::uint64_t signature_limit = 2'048;
// Bounds the size a manifest may claim. `stage` hands that claim to `fetch` as its limit, so this
// caps the download as well.
constexpr std::uint64_t largest_archive = 2'000'000'000;
// Counted in Unicode scalar values, not bytes: 1200 times "é" as one scalar passes, though it
// takes 2400 bytes in UTF-8.
constexpr std::size_t longest_notes = 1200;

// The pairs the feed format fixes.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> pairs{{
    {"universal", "VORN-mac-universal.zip"},
    {"arm64", "VORN-mac-arm64.zip"},
}};

// The text form of a SHA-256: 32 bytes as 64 digits. Only the shape is checked here; `stage`
// compares the value with the archive's own digest.
bool hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

// The messages of an unsigned decimal read, as the standard library's
// integer parser words them.
vorn_base::Result<std::uint32_t> part(std::string_view text) {
  if (text.empty()) return failure::said("cannot parse integer from empty string");
  // One leading plus is allowed, so "+5" reads as 5. A lone "+" leaves nothing and fails on the
  // next check, and "++5" fails on its second plus.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return failure::said("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return failure::said("invalid digit found in string");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so `value` is at most 4294967295 before the next multiplication and
    // the 64-bit sum can't wrap. "4294967296" is refused at its last digit.
    if (value > std::numeric_limits<std::uint32_t>::max()) return failure::said("number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(value);
}

// Creates or empties the file and fails if the last part of the path is a symbolic link. After an
// error the file may be left partly written.
vorn_base::Result<void> write_small(const fs::path& file, std::string_view bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failure::system(errno);
  std::size_t done = 0;
  // `write` may take fewer bytes than it was given, so the loop goes on from `done`; a call
  // interrupted by a signal is repeated.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // `close` may overwrite errno, so the cause is saved first.
      const int error = errno;
      ::close(fd);
      return failure::system(error);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so success waits for it.
  if (::close(fd) != 0) return failure::system(errno);
  return {};
}

// Copies a fixture file byte for byte, without following a link at the
// destination.
vorn_base::Result<void> copy_bytes(const fs::path& from, const fs::path& to) {
  // The fixture folder is the environment's: a FIFO there is refused, not
  // waited on.
  auto opened = vorn_base::open_regular(from, vorn_base::Links::follow);
  if (!opened) {
    // A system failure keeps the text of its errno; any other refusal, such as a FIFO, becomes the
    // unexpected-file sentence.
    if (opened.error().kind == vorn_base::ReadFailure::Kind::system) return failure::system(opened.error().error);
    return failure::said(text::unexpected_file);
  }
  // From here the descriptor is this function's to close, on each way out.
  const int in = opened->release();
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    return failure::system(error);
  }
  char buffer[65536];
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        error = errno;
        break;
      }
      done += w;
    }
    // A failed write has left only the inner loop; this ends the outer one, so both descriptors
    // still get closed below.
    if (error != 0) break;
  }
  ::close(in);
  // The close stands first in the condition so that it runs even after an error; its own errno
  // counts only if nothing failed before.
  if (::close(out) != 0 && error == 0) error = errno;
  if (error != 0) return failure::system(error);
  return {};
}

}  // namespace

// Stops at `most` without an error, so a longer file comes back cut short. `inspect` gets the
// whole manifest because `fetch` has already refused one over the same limit.
vorn_base::Result<std::string> read_file(const fs::path& file, std::size_t most) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure::system(errno);
  std::string out;
  char buffer[8192];
  while (out.size() < most) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, most - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return failure::system(error);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Publisher shipped_publisher() {
  Publisher publisher;
  publisher.system = [] { return std::string(::gnu_get_libc_version()); };
  return publisher;
}

// Relies on the order of `pairs`, as `supported` does: universal first, arm64 second.
std::string_view archive_name(Package package) {
  return package == Package::arm64 ? pairs[1].second : pairs[0].second;
}

vorn_base::Result<Manifest> read_manifest(std::string_view text) {
  auto parsed = jsonx::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  const jsonx::Value& value = *parsed;
  if (!jsonx::is_object(value)) return std::unexpected(strict::invalid_type(value, "struct Manifest"));
  static constexpr std::array<std::string_view, 9> names{
      "name", "version", "file", "bytes", "sha256", "architecture", "minimumMacOS", "notes", "uncommittedChanges"};
  // The number in each call below is a position in `names`, so a key put in the middle of that
  // list shifts the calls after it.
  strict::Fields f(value, names, "struct Manifest");
  Manifest m;
  m.name = f.required<std::string>(0, strict::string);
  m.version = f.required<std::string>(1, strict::string);
  m.file = f.required<std::string>(2, strict::string);
  m.bytes = f.required<std::uint64_t>(3, strict::u64);
  m.sha256 = f.required<std::string>(4, strict::string);
  m.architecture = f.required<std::string>(5, strict::string);
  m.minimum_system = f.required<std::string>(6, strict::string);
  // A manifest without these two keys reads as having empty notes and no uncommitted changes; the
  // seven keys before them must be present.
  m.notes = f.optional<std::string>(7, strict::string).value_or("");
  m.uncommitted_changes = f.optional<bool>(8, strict::boolean).value_or(false);
  // The reads above don't stop at a bad field. The error is asked for once, here, before `m` can
  // reach the caller.
  if (auto error = f.error()) return std::unexpected(std::move(*error));
  return m;
}

namespace {

// Takes the digits at the front of `rest` and moves `rest` past them only on success; what follows
// is left to the caller. "1.2" yields 1 and leaves ".2".
vorn_base::Result<std::uint64_t> version_number(std::string_view& rest, std::string_view which) {
  std::size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  if (n == 0) {
    if (rest.empty()) return failure::said("unexpected end of input while parsing " + std::string(which) + " version number");
    return failure::said("unexpected character '" + std::string(1, rest.front()) + "' while parsing " + std::string(which) +
                " version number");
  }
  // "0" passes, "01" doesn't.
  if (n > 1 && rest.front() == '0') return failure::said("invalid leading zero in " + std::string(which) + " version number");
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + n, value);
  // The scan let only digits through, so the one failure left for `from_chars` is a value above
  // 18446744073709551615.
  if (error != std::errc{}) return failure::said("value of " + std::string(which) + " version number exceeds u64::MAX");
  rest.remove_prefix(n);
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-]; a numeric one of the
// pre-release part has no leading zero.
vorn_base::Result<std::string> identifiers(std::string_view& rest, std::string_view which, bool numeric_rule) {
  std::size_t n = 0;
  // Stops at '+' so that build metadata is left for the caller: of "rc.1+abc" this takes "rc.1". A
  // second '+' inside the metadata stops it too, and `parse_version` refuses the rest.
  while (n < rest.size() && rest[n] != '+') {
    const char c = rest[n];
    const bool word = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
    if (!word) return failure::said("unexpected character '" + std::string(1, c) + "' after " + std::string(which));
    ++n;
  }
  const std::string_view part_text = rest.substr(0, n);
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = part_text.find('.', start);
    const std::string_view id = part_text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Catches a lone "-" or "+", a doubled dot and a trailing one: in "rc." the search starts
    // again at the very end of the text and finds an empty segment.
    if (id.empty()) return failure::said("empty identifier segment in " + std::string(which));
    // As a pre-release identifier "01" is refused, while "0" and "01a" pass; build metadata may
    // hold "001".
    if (numeric_rule && id.size() > 1 && id.front() == '0' &&
        id.find_first_not_of("0123456789") == std::string_view::npos)
      return failure::said("invalid leading zero in " + std::string(which) + " identifier");
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  rest.remove_prefix(n);
  return std::string(part_text);
}

}  // namespace

vorn_base::Result<Version> parse_version(std::string_view text) {
  if (text.empty()) return failure::said("empty string, expected a semver version");
  std::string_view rest = text;
  Version v;
  // Three numbers, a dot after each of the first two.
  const std::array<std::pair<std::string_view, std::uint64_t*>, 3> numbers{
      {{"major", &v.major}, {"minor", &v.minor}, {"patch", &v.patch}}};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const std::string which(numbers[i].first);
    VORN_TRY(number, version_number(rest, which));
    *numbers[i].second = number;
    // No dot is due after the patch number; the suffix checks below deal with what follows it.
    if (i == 2) break;
    if (rest.empty()) return failure::said("unexpected end of input while parsing " + which + " version number");
    if (rest.front() != '.')
      return failure::said("unexpected character '" + std::string(1, rest.front()) + "' after " + which +
                           " version number");
    rest.remove_prefix(1);
  }
  if (!rest.empty() && rest.front() == '-') {
    rest.remove_prefix(1);
    VORN_TRY(pre, identifiers(rest, "pre-release", true));
    v.pre = std::move(pre);
  }
  if (!rest.empty() && rest.front() == '+') {
    rest.remove_prefix(1);
    VORN_TRY(build, identifiers(rest, "build metadata", false));
    v.build = std::move(build);
  }
  if (!rest.empty()) return failure::said("unexpected character '" + std::string(1, rest.front()) + "' after patch version number");
  return v;
}

// Compares numbers, not text, so 1.10.0 is newer than 1.9.9. Equal versions give false, which
// keeps `inspect` from offering the running release again.
bool newer(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major > b.major;
  if (a.minor != b.minor) return a.minor > b.minor;
  return a.patch > b.patch;
}

vorn_base::Result<std::array<std::uint32_t, 3>> os(std::string_view text) {
  std::string_view rest = vorn_base::unicode::trim(text);
  std::array<std::uint32_t, 3> out{0, 0, 0};
  for (std::size_t i = 0;; ++i) {
    const std::size_t dot = rest.find('.');
    const std::string_view piece = rest.substr(0, dot);
    if (i == 3) return failure::said(text::invalid_system);
    VORN_TRY(value, part(piece));
    out[i] = value;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return out;
}

vorn_base::Result<Package> supported(const Manifest& m, const Version& version) {
  std::optional<Package> kind;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // Both halves must come from the same pair: architecture "arm64" with the universal archive's
    // name matches neither and ends as an unknown type.
    if (m.architecture == pairs[i].first && m.file == pairs[i].second) kind = i == 0 ? Package::universal : Package::arm64;
  }
  if (!kind) return failure::said(text::unknown_type);
  // Refusing pre-release and build parts here means `newer` can pass over them in the fetched
  // version.
  const bool ok = m.name == "VORN" && m.bytes >= 1 && m.bytes <= largest_archive && hex_digest(m.sha256) &&
                  !m.uncommitted_changes && vorn_base::unicode::scalar_count(m.notes) <= longest_notes &&
                  version.pre.empty() && version.build.empty();
  if (!ok) return failure::said(text::unsupported);
  return *kind;
}

jsonx::Value json(const Check& check) {
  jsonx::Value out = jsonx::Value::object();
  out["latest"] = check.latest;
  out["available"] = check.available;
  out["notes"] = check.notes;
  out["bytes"] = check.bytes;
  out["digest"] = check.digest;
  out["location"] = check.location;
  return out;
}

vorn_base::Result<void> require(process::Command command, std::string_view message, std::chrono::milliseconds limit) {
  command.out = process::Stream::discard;
  command.err = process::Stream::discard;
  auto ran = process::run(command, limit);
  if (!ran) {
    // A child that outlived its time failed as any other failed run does.
    if (ran.error() == process::timed_out_text) return failure::said(message);
    return std::unexpected(std::move(ran).error());
  }
  if (!ran->ok) return failure::said(message);
  return {};
}

vorn_base::Result<void> fetch(const std::optional<fs::path>& fixture, std::string_view base, std::string_view name,
                              const fs::path& destination, std::uint64_t limit) {
  if (fixture) {
    const std::size_t slash = name.rfind('/');
    // The fixture folder is flat: "download/a.zip" is looked up there as "a.zip".
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (auto copied = copy_bytes(*fixture / std::string(last), destination); !copied) return copied;
  } else {
    const bool large = limit > manifest_limit;
    process::Command curl;
    curl.program = "/usr/bin/curl";
    // "-q" must come first for curl to skip the user's configuration file. "=https" permits no
    // other protocol, and "--fail" turns an HTTP error status into a non-zero exit, so an error
    // page isn't taken for the file.
    curl.args = {"-q", "--fail", "--silent", "--proto", "=https", "--connect-timeout", "10",
                                   "--max-time", large ? "1200" : "18", "--max-filesize", std::to_string(limit), "-H",
                                   "Cache-Control: no-cache", "--output", destination.string(),
                                   std::string(base) + "/" + std::string(name)};
    // curl's own size limit holds only when the server says a length: one
    // byte past the limit is all any server can make it write.
    curl.file_size_limit = limit + 1;
    // curl keeps its own time; ours only stops one that ignores it.
    const auto limit_time = std::chrono::seconds(large ? 1200 + 30 : 18 + 30);
    // A lost connection and an oversized file both end as a failed run. The size on disk tells
    // them apart: with a limit of 2048, a file that reached 2049 bytes gets the unexpected-file
    // sentence.
    if (auto got = require(std::move(curl), text::unreachable, limit_time); !got) {
      struct stat st {};
      if (::lstat(destination.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > limit)
        return failure::said(text::unexpected_file);
      return got;
    }
  }
  struct stat st {};
  // Applies to fixture and download alike. `lstat` doesn't follow a link, so a link at the
  // destination doesn't count as a regular file. Sizes under 1 are refused before the cast, which
  // would turn a negative one into a huge number.
  if (::lstat(destination.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
      static_cast<std::uint64_t>(st.st_size) > limit)
    return failure::said(text::unexpected_file);
  return {};
}

vorn_base::Result<void> verify_manifest(const fs::path& folder, std::string_view key) {
  const fs::path pem = folder / "public.pem";
  if (auto written = write_small(pem, key); !written) return written;
  process::Command openssl;
  openssl.program = "/usr/bin/openssl";
  // openssl exits with 0 only if the signature fits the manifest's bytes as they lie on disk.
  // `inspect` decoded that same file, so both steps see one text.
  openssl.args = {"dgst", "-sha256", "-verify", pem.string(), "-signature",
                                    (folder / "version.json.sig").string(), (folder / "version.json").string()};
  return require(std::move(openssl), text::unverified);
}

vorn_base::Result<std::string> digest(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure::system(errno);
  vorn_file::hash::Sha256 hash;
  // Memory use stays at one mebibyte however large the archive is.
  std::string buffer(std::size_t{1} << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return failure::system(error);
    }
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return std::move(hash).finish();
}

vorn_base::Result<Check> Source::inspect() const {
  VORN_TRY(folder, scratch(temporary, "vorn-feed"));
  const fs::path manifest_path = folder.path() / "version.json";
  if (auto got = fetch(fixture, publisher.base, "version.json", manifest_path, manifest_limit); !got)
    return std::unexpected(std::move(got).error());
  VORN_TRY(bytes, read_file(manifest_path, manifest_limit));
  VORN_TRY(manifest, read_manifest(bytes));
  VORN_TRY(version, parse_version(manifest.version));
  // The release rules come before the version comparison, so an unsupported manifest is an error
  // even when it is no newer.
  VORN_TRY(package, supported(manifest, version));

  Check check;
  check.latest = manifest.version;
  check.bytes = manifest.bytes;
  check.digest = manifest.sha256;
  check.location = app.string();
  check.package = package;
  VORN_TRY(own, parse_version(app_version));
  // Ends the check without fetching a signature: `available` stays false and `notes` empty.
  if (!newer(version, own)) return check;

  if (auto got = fetch(fixture, publisher.base, "version.json.sig", folder.path() / "version.json.sig",
                       signature_limit);
      !got)
    return std::unexpected(std::move(got).error());
  if (auto verified = verify_manifest(folder.path(), publisher.key); !verified)
    return std::unexpected(std::move(verified).error());
#if !defined(__aarch64__)
  // Left out of 64-bit ARM builds, which accept either kind.
  if (package == Package::arm64) return failure::said(text::arm_only);
#endif
  // Calling an empty std::function throws, so a Publisher without one falls back to the real glibc
  // version.
  const std::string system = publisher.system ? publisher.system() : std::string(::gnu_get_libc_version());
  VORN_TRY(running, os(system));
  VORN_TRY(minimum, os(manifest.minimum_system));
  // The arrays compare part by part: {2, 9, 0} is below {2, 36, 0}, whereas the text "2.9" would
  // sort above "2.36".
  if (running < minimum)
    return failure::said("VORN " + manifest.version + " needs Linux with glibc " + manifest.minimum_system + " or later.");
  check.available = true;
  check.notes = manifest.notes;
  return check;
}

vorn_base::Result<Source> source(const vorn_base::Result<fs::path>& executable, const std::optional<fs::path>& qa_dir,
                                 const Environment& environment, Publisher publisher) {
  if (!executable) return std::unexpected(executable.error());
  const fs::path folder = executable->parent_path();
  // A bare file name has an empty parent, and the root is its own parent; neither leads to a
  // bundle.
  if (folder.empty() || folder == *executable) return failure::said(text::unknown_location);
  if (!settings::release_build(folder, app_version)) return failure::said(text::not_release);
  const fs::path contents = folder.parent_path();
  const fs::path bundle = contents.parent_path();
  // For "/x/A.app/Contents/MacOS/program" the three parents end at "/x/A.app". Equal neighbours
  // mean the path reached the root too early. Of the names, only the ".app" ending is tested here.
  if (contents == folder || bundle == contents || bundle.extension() != ".app") return failure::said(text::no_bundle);
  Source s;
  s.app = bundle;
  s.publisher = std::move(publisher);
  // Without `qa_dir` the variable has no effect, and updates come from the publisher's address.
  if (qa_dir) {
    if (const auto it = environment.find("VORN_UPDATE_FIXTURE"); it != environment.end()) s.fixture = fs::path(it->second);
  }
  s.temporary = temporary_folder(environment);
  return s;
}

fs::path temporary_folder(const Environment& environment) {
  // A `TMPDIR` set to nothing counts as unset.
  if (const auto it = environment.find("TMPDIR"); it != environment.end() && !it->second.empty()) return it->second;
  return "/tmp";
}

}  // namespace vorn_desktop::update::feed
