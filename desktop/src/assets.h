// The packaged front end: the folder of pages, scripts and styles that ships
// beside the executable in the bundle, and the manifest that lists which of
// its files may be served. The manifest is checked once when the provider is
// opened; afterwards every request reads the listed file from disk again (a
// changed file is served as changed) and nothing else is ever served.
//
// The provider is immutable once opened and may be read from any thread; it
// holds no lock. Bundle layout:
//   Contents/MacOS/vorn-desktop
//   Contents/Resources/frontend/manifest.json
//   Contents/Resources/frontend/site/…   (the site root)
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.h"
#include "platform/src/shell/asset_provider.h"

namespace vorn_desktop::assets {

struct Entry {
  // Relative to the site root, "/" between parts.
  std::string path;
};

struct Manifest {
  std::vector<Entry> files;
};

// Reads a manifest's text: `{"files":[{"path":"index.html"}, …]}`, other
// members ignored. Errors are the JSON reader's sentences, with the line and
// column.
vorn_base::Result<Manifest> parse_manifest(std::string_view text);

// A relative path of non-empty parts, none "." or "..", none starting "._".
bool valid_path(std::string_view path);

// The asset keys of a manifest's text: "/" + each entry's path, ordered
// byte-wise, duplicates once. "Invalid frontend resource path" for an entry
// that breaks the path rule.
vorn_base::Result<std::set<std::string, std::less<>>> keys(std::string_view manifest_text);

// The path of the running executable.
vorn_base::Result<std::filesystem::path> running_executable();

// The site root beside the executable ("../Resources/frontend/site" from its
// folder), not yet resolved. Ends the process (status 101) when the
// executable's own path is unknown.
std::filesystem::path frontend_root(
    const std::function<vorn_base::Result<std::filesystem::path>()>& executable = running_executable);

class FrontendAssets final : public vorn_platform::shell::AssetProvider {
 public:
  // Canonicalises the root, reads "../manifest.json" beside it and checks it.
  static vorn_base::Result<FrontendAssets> open(const std::filesystem::path& root);

  // The bytes of a listed file inside the root (links followed, and refused
  // when they lead out of it), or nothing.
  std::optional<std::string> read(std::string_view key) const;

  void setup(vorn_platform::shell::Shell&) override {}
  std::optional<std::string> get(std::string_view key) const override { return read(key); }
  void iter(const std::function<bool(const std::string& key, std::string bytes)>& visit) const override;
  // The provider adds no hashes: pages carry their policy as a header.
  std::vector<std::string> csp_hashes(std::string_view) const override { return {}; }

  const std::filesystem::path& root() const noexcept { return root_; }
  const std::set<std::string, std::less<>>& files() const noexcept { return files_; }

 private:
  // The root folder held open, for resolving keys beneath it; shared by
  // copies, closed with the last.
  struct Root {
    int fd = -1;
    Root() = default;
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;
    ~Root();
  };

  FrontendAssets(std::filesystem::path root, std::set<std::string, std::less<>> files, std::shared_ptr<const Root> fd)
      : root_(std::move(root)), files_(std::move(files)), root_fd_(std::move(fd)) {}

  std::filesystem::path root_;
  std::set<std::string, std::less<>> files_;
  std::shared_ptr<const Root> root_fd_;
};

}  // namespace vorn_desktop::assets
