// A store held in memory, for planning without a disk: the tests of the
// planner and the import fuzzer. Files are keyed by their place's key; an
// instrument folder exists when any file lies under "instruments/{id}/".
// `writes` counts every change an import made, so a caller can prove that
// planning wrote nothing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorn-file/src/store/store.h"

namespace vorn_file::store::memory {

class MemoryStore final : public Store {
 public:
  std::map<std::string, std::string> files;              // by key
  std::map<std::string, vorn_base::json::Value> songs;   // by song id
  std::size_t writes = 0;

  Result<std::optional<std::unique_ptr<container::io::Reader>>> open(const Place& place) override;
  Result<std::optional<std::vector<std::string>>> instrument_files(std::string_view id) override;
  Result<std::optional<std::string>> find_song(const vorn_base::json::Value& song) override;
  Result<> begin() override;
  Result<> stage(const Place& place, const Writer& writer) override;
  Result<std::optional<std::string>> staged(const Place& place) override;
  Result<> install(const Place& place) override;
  Result<> install_instrument(std::string_view id) override;
  Result<> finish() override;

 private:
  bool importing_ = false;
  std::map<std::string, std::string> staged_;
};

}  // namespace vorn_file::store::memory
