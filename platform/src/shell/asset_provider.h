// Where the pages of the application's own origin come from. The shell asks
// its provider for every request a page makes to that origin, with the
// request's decoded path (without query) as the key, on whatever thread it
// serves requests on: implementations are read-only once built.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_platform::shell {

class Shell;

class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // Once, when the shell starts.
  virtual void setup(Shell& shell) = 0;
  // The bytes of the asset with this key ("/index.html"), or nothing.
  virtual std::optional<std::string> get(std::string_view key) const = 0;
  // Every asset in key order, read as the walk goes; `visit` returns false to
  // stop the walk.
  virtual void iter(const std::function<bool(const std::string& key, std::string bytes)>& visit) const = 0;
  // Script and style hashes the page's content security policy would carry.
  virtual std::vector<std::string> csp_hashes(std::string_view key) const = 0;
};

// A fixed set held in memory: the context's built-in placeholder.
class StaticAssets final : public AssetProvider {
 public:
  explicit StaticAssets(std::map<std::string, std::string, std::less<>> files) : files_(std::move(files)) {}
  void setup(Shell&) override {}
  std::optional<std::string> get(std::string_view key) const override {
    const auto found = files_.find(key);
    if (found == files_.end()) return std::nullopt;
    return found->second;
  }
  void iter(const std::function<bool(const std::string&, std::string)>& visit) const override {
    for (const auto& [key, bytes] : files_) {
      if (!visit(key, bytes)) return;
    }
  }
  std::vector<std::string> csp_hashes(std::string_view) const override { return {}; }

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

}  // namespace vorn_platform::shell
