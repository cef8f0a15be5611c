// The app's answer to a live song read, as the song copy benchmarks feed it:
// one stored layer of `notes` short notes over 64 beats on a two-track song.
#pragma once

#include <cstddef>

#include "base/src/json.h"

namespace vorn_bench {

inline vorn_base::json::Value song_reply(std::size_t notes, double duration) {
  using vorn_base::json::Value;
  Value layer = Value::object();
  layer["track"] = 0;
  layer["span"] = Value::array({0.0, 64.0});
  Value list = Value::array();
  for (std::size_t i = 0; i < notes; ++i) {
    Value note = Value::object();
    note["id"] = i + 1;
    note["beat"] = 64.0 * static_cast<double>(i) / static_cast<double>(notes);
    note["duration"] = duration;
    note["midi"] = 36 + static_cast<int>(i % 60);
    note["velocity"] = 0.7;
    list.push_back(std::move(note));
  }
  layer["notes"] = std::move(list);
  Value doc = Value::object();
  doc["version"] = 6;
  doc["length"] = 64.0;
  doc["tracks"] = 2;
  doc["instruments"] = Value::array({"glass", "organ"});
  doc["layers"] = Value::array({std::move(layer)});
  Value reply = Value::object();
  reply["document"] = std::move(doc);
  reply["song_mix"] = Value::object();
  reply["tempo"] = 120;
  return reply;
}

}  // namespace vorn_bench
