// What the song list tests share: a data folder, a fixed wall clock, small
// loop documents that differ by one note, and a scripted session engine that
// writes current-loop.json when asked to save, as the loop writer would.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/src/json.h"
#include "core/src/loop_format/record.h"
#include "core/src/loop_format/write.h"
#include "native-window/src/persistence/loop_file_lock.h"
#include "native-window/src/songs/engine.h"
#include "native-window/src/songs/files.h"
#include "test-support/src/temp_folder.h"

namespace songs_test {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace songs = vorn_native_window::songs;
using Value = vorn_base::json::Value;

inline std::atomic<std::int64_t> fixed_ms{1700000000000};

inline std::chrono::system_clock::time_point fixed_clock() {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(fixed_ms.load()));
}

// Fixes the songs folder's clock for the test's life.
struct FixedClock {
  explicit FixedClock(std::int64_t ms = 1700000000000) {
    fixed_ms = ms;
    songs::set_wall_clock(&fixed_clock);
  }
  ~FixedClock() { songs::set_wall_clock(nullptr); }
  void advance(std::int64_t ms) { fixed_ms += ms; }
};

// A loop that the loop reader accepts; `pitch` tells songs apart.
inline Value song(int pitch, std::uint64_t saved_at = 1) {
  vorn_core::loop_format::LoopData loop;
  loop.version = 2;
  loop.length = 8;
  vorn_core::loop_format::Layer layer;
  layer.notes.push_back(vorn_core::loop_format::LoopNote{1, 0, 1, static_cast<double>(pitch), 0.5, std::nullopt});
  loop.layers.push_back(layer);
  loop.muted.assign(6, false);
  loop.soloed.assign(6, false);
  Value value = vorn_core::loop_format::to_value(loop);
  json::set(value, "savedAt", Value(saved_at));
  return value;
}

inline void put(const fs::path& file, const Value& value) { vorn_test::write_file(file, json::dump(value)); }

inline std::optional<Value> load(const fs::path& file) {
  if (!fs::exists(fs::symlink_status(file))) return std::nullopt;
  auto value = json::parse(vorn_test::read_file(file));
  if (!value) return std::nullopt;
  return *value;
}

inline int pitch_of(const std::optional<Value>& doc) {
  if (!doc) return -1;
  const Value* layers = json::find_array(*doc, "layers");
  if (layers == nullptr || layers->empty()) return -1;
  const Value* notes = json::find_array((*layers)[0], "notes");
  if (notes == nullptr || notes->empty()) return -1;
  return static_cast<int>(json::find_f64((*notes)[0], "midi").value_or(-1));
}

inline std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The session as the song list sees it: plays `live`, saves it to
// current-loop.json, loads what it is given.
class ScriptedEngine final : public songs::Engine {
 public:
  explicit ScriptedEngine(fs::path data) : data_(std::move(data)) {}

  std::optional<Value> live;
  double bpm = 96;
  std::optional<std::string> refuse_capture;
  std::optional<std::string> refuse_save;
  std::optional<std::string> refuse_load;
  std::vector<double> loaded_tempos;
  std::uint64_t revision = 10;
  int saves = 0;

  vorn_base::Result<songs::SongCapture> capture() override {
    if (refuse_capture) return std::unexpected(*refuse_capture);
    return songs::SongCapture{{7, 8}, bpm};
  }
  vorn_base::Result<void> save() override {
    if (refuse_save) return std::unexpected(*refuse_save);
    ++saves;
    if (!live) return {};
    const auto guard = vorn_native_window::persistence::loop_file_lock();
    return songs::write_atomic(data_ / "current-loop.json", json::dump(*live));
  }
  vorn_base::Result<std::uint64_t> load(const std::optional<Value>& document, std::array<std::uint64_t, 2> mark,
                                        double tempo) override {
    if (refuse_load) return std::unexpected(*refuse_load);
    EXPECT_EQ(mark, (std::array<std::uint64_t, 2>{7, 8}));
    loaded_tempos.push_back(tempo);
    live = document;
    return ++revision;
  }

 private:
  fs::path data_;
};

}  // namespace songs_test
