// The app's answer line to the song copy's live read in the copy tests: a
// drum song of two tracks with four notes on the second, at 120 BPM.
#pragma once

#include <string>

#include "base/src/json.h"
#include "core/src/loop_format/write.h"
#include "test-support/src/songs/songs.h"

namespace vorn_mcp::test {

inline std::string song_copy_reply() {
  namespace songs = vorn_test::songs;
  vorn_core::loop_format::LoopData loop = songs::drum_pattern();
  loop.instruments[1] = songs::synth_instrument;
  loop.layers.push_back(songs::notes(1, 48, 4));
  vorn_base::json::Value result = vorn_base::json::Value::object();
  result["document"] = vorn_core::loop_format::to_value(loop);
  result["song_mix"] = nullptr;
  result["tempo"] = 120;
  result["fallback"] = songs::synth_instrument;
  result["song_id"] = "s-1";
  result["revision"] = 4;
  vorn_base::json::Value line = vorn_base::json::Value::object();
  line["result"] = std::move(result);
  return vorn_base::json::dump(line) + "\n";
}

}  // namespace vorn_mcp::test
