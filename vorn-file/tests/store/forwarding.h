// A store that hands every operation to another one, for tests that step in
// at one operation (a file changed at the worst moment, a process killed
// while it writes).
#pragma once

#include "vorn-file/src/store/store.h"

namespace vorn_file_test {

namespace store = vorn_file::store;

class Forwarding : public store::Store {
 public:
  explicit Forwarding(store::Store& inner) : inner_(inner) {}
  vorn_file::Result<std::optional<std::unique_ptr<vorn_file::container::io::Reader>>> open(
      const store::Place& p) override {
    return inner_.open(p);
  }
  vorn_file::Result<std::optional<std::vector<std::string>>> instrument_files(std::string_view id) override {
    return inner_.instrument_files(id);
  }
  vorn_file::Result<std::optional<std::string>> find_song(const vorn_base::json::Value& s) override {
    return inner_.find_song(s);
  }
  vorn_file::Result<> begin() override { return inner_.begin(); }
  vorn_file::Result<> stage(const store::Place& p, const store::Writer& w) override { return inner_.stage(p, w); }
  vorn_file::Result<std::optional<std::string>> staged(const store::Place& p) override { return inner_.staged(p); }
  vorn_file::Result<> install(const store::Place& p) override { return inner_.install(p); }
  vorn_file::Result<> install_instrument(std::string_view id) override { return inner_.install_instrument(id); }
  vorn_file::Result<> finish() override { return inner_.finish(); }

 private:
  store::Store& inner_;
};

}  // namespace vorn_file_test
