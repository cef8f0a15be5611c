// The release feed: the signed description of the newest VORN release, read
// from the maker's server (or a fixture folder in automated runs), checked
// against the running build, and the staging of that release beside the
// installed bundle. Every outside program runs by its absolute path with
// each argument a word of its own; errors are the user's sentences.
//
// Everything here blocks the calling thread (a blocking worker) and keeps no
// state between calls; two checks at once use two scratch folders.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/json.h"
#include "base/src/result.h"
#include "desktop/src/update/folders.h"
#include "platform/src/process.h"

namespace vorn_desktop::update::feed {

namespace text {
inline constexpr std::string_view unknown_location = "Unknown app location.";
inline constexpr std::string_view not_release = "Update checks are only available in a release build.";
inline constexpr std::string_view no_bundle = "Missing app bundle.";
inline constexpr std::string_view unreachable =
    "Couldn’t reach the VORN release server. Check your connection and try again.";
inline constexpr std::string_view unexpected_file = "The release server returned an unexpected file.";
inline constexpr std::string_view unverified =
    "VORN couldn’t verify the publisher of this update. Nothing was installed.";
inline constexpr std::string_view unknown_type = "Unknown VORN release type.";
inline constexpr std::string_view unsupported = "This is not a supported VORN release.";
inline constexpr std::string_view arm_only =
    "This update is only for 64-bit ARM processors. This computer needs a universal update.";
inline constexpr std::string_view invalid_system = "Invalid glibc version.";
}  // namespace text

// The maker's release key (RSA-3072, SubjectPublicKeyInfo PEM). Its private
// half never enters the repository: a build whose releases are not signed
// with it refuses every update.
inline constexpr std::string_view shipped_key =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBojANBgkqhkiG9w0BAQEFAAOCAY8AMIIBigKCAYEAoXsYYVNbUJrx2MpwTliH\n"
    "b/BU0I/i6zjargTpXqNCjXGzTmdUdLOv9IUiagJNzPlu4D/Pr/r0JDzUMsHvrLvW\n"
    "qOw3BlUylhJwfItfysgG6uYKqj9qewI4C15t1wB2qDn2uhk0+7ur2HK4WFVWCjkP\n"
    "lKNMlm/fWuNa+sKjyPA8zckgO0it/qkkL0E9eMOil1nw59kUs41/96rP6F5mioxZ\n"
    "tX1IT0EXxIH3iyLZMFCjOd7tXMcVwLbePstfEmWmlVgpyC5GYDpSh1GseSGKefHA\n"
    "6Exf/aKawRTXv4zrF6wTMmVsLNaNUta+H9vwvn2ZU9gX8Xo6ui+6B8s3o6+RF11H\n"
    "f1GwEU/b1rjRPmOjtcmO4CGzgfe1nawYF8dNek5/6jbcnQZXfFWr5zCzltllUEYx\n"
    "TIdiqp0xt0IB9gJuBE1KZtqFbDQH3gojHS9hg1otVjOWDMKpLYf85Uv6505tHpqY\n"
    "34vGr2icewcnYUQsFxOtWkUHoFTdTyo2zfcR5RWYtySvAgMBAAE=\n"
    "-----END PUBLIC KEY-----\n";
inline constexpr std::string_view shipped_base = "https://releases.velmorit.com/vorn";

// Who signs releases, where they are published, and what the running system
// is; start-up's seams put test values here.
struct Publisher {
  std::string key = std::string(shipped_key);
  std::string base = std::string(shipped_base);
  // The C library's version text ("2.36").
  std::function<std::string()> system;
};
Publisher shipped_publisher();

// The archive kind of a release.
enum class Package : std::uint8_t { universal, arm64 };
std::string_view archive_name(Package package);

// "version.json" as decoded; the rules of a supported release are checked
// by `inspect`, after decoding.
struct Manifest {
  std::string name;
  std::string version;
  std::string file;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::string architecture;
  std::string minimum_system;  // "minimumMacOS": the lowest glibc
  std::string notes;
  bool uncommitted_changes = false;
};
// Decodes the object: types, required keys, nothing but white space after.
vorn_base::Result<Manifest> read_manifest(std::string_view text);

// A semantic version; only releases without pre-release and build parts are
// installed.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
};
vorn_base::Result<Version> parse_version(std::string_view text);
// Precedence of two versions without pre-release parts.
bool newer(const Version& a, const Version& b);

// A dotted version text as (major, minor, patch), missing parts 0.
vorn_base::Result<std::array<std::uint32_t, 3>> os(std::string_view text);

// Everything a manifest must satisfy past decoding: the archive pair, then
// the supported-release rules. The kind on success.
vorn_base::Result<Package> supported(const Manifest& manifest, const Version& version);

// What a check shows the page.
struct Check {
  std::string latest;
  bool available = false;
  std::string notes;
  std::uint64_t bytes = 0;
  std::string digest;
  std::string location;
  Package package = Package::universal;  // for staging; not sent
};
// The page's record, keys in order.
vorn_base::json::Value json(const Check& check);

// Runs `command` with nothing on its input and both outputs thrown away:
// status 0 is success, any other end `message`, a start failure the system's.
vorn_base::Result<void> require(vorn_platform::process::Command command, std::string_view message,
                                std::chrono::milliseconds limit = std::chrono::seconds(60));

// Brings the feed file `name` (which may hold "/") to `destination`: from the
// fixture folder by its last part, else over HTTPS from `base`. The file
// then holds 1 to `limit` bytes.
vorn_base::Result<void> fetch(const std::optional<std::filesystem::path>& fixture, std::string_view base,
                              std::string_view name, const std::filesystem::path& destination, std::uint64_t limit);

// Checks "version.json" in `folder` against "version.json.sig" with `key`
// (written to "public.pem" there).
vorn_base::Result<void> verify_manifest(const std::filesystem::path& folder, std::string_view key);

// A small file's bytes, at most `most` of them.
vorn_base::Result<std::string> read_file(const std::filesystem::path& file, std::size_t most);

// SHA-256 of a file's bytes in one streaming pass, lower-case hexadecimal.
vorn_base::Result<std::string> digest(const std::filesystem::path& file);

struct Prepared;

// The running bundle and where its updates come from.
struct Source {
  std::filesystem::path app;                     // the folder ending in ".app"
  std::optional<std::filesystem::path> fixture;  // automated runs only
  Publisher publisher;
  std::filesystem::path temporary = "/tmp";      // the user's temporary folder

  // One whole check of the feed.
  vorn_base::Result<Check> inspect() const;
  // Downloads, unpacks and checks the release a check showed (`version`
  // and `digest` as the page got them) beside the installed bundle. The new
  // program has `probe` to answer "--bridge-version".
  vorn_base::Result<Prepared> stage(std::string_view version, std::string_view digest,
                                    std::chrono::milliseconds probe = std::chrono::seconds(30)) const;
};

using Environment = std::map<std::string, std::string, std::less<>>;

// The user's temporary folder: `TMPDIR`, else "/tmp".
std::filesystem::path temporary_folder(const Environment& environment);

// The source of the program at `executable`: its folder must be a release
// build's "MacOS" folder, whose bundle is the update's target. In automated
// runs (`qa_dir` set) `VORN_UPDATE_FIXTURE` stands in for the feed.
vorn_base::Result<Source> source(const vorn_base::Result<std::filesystem::path>& executable,
                                 const std::optional<std::filesystem::path>& qa_dir, const Environment& environment,
                                 Publisher publisher);

}  // namespace vorn_desktop::update::feed
