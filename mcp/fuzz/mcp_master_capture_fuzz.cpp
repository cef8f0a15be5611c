// Feeds the song master's worker side any JSON, once as the whole job and
// once as the app's capture inside a well-formed job: the job's checks, the
// song read, the mix changes and the fades answer or refuse, never crash,
// and the fades only ever scale a frame by a gain from 0 to 1. No render.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/src/json.h"
#include "mcp/src/tools/mastering/mastering.h"

namespace {

namespace json = vorn_base::json;
namespace mastering = vorn_mcp::tools::mastering;
using json::Value;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const vorn_core::music_settings::MusicSettings& defaults() {
  static const auto settings = *mastering::default_settings();
  return settings;
}

void run(const Value& job) {
  auto made = mastering::song_job(job, defaults());
  if (!made) {
    check(!made.error().empty());
    return;
  }
  check(made->music_frames <= made->max_frames);
  mastering::Audio audio;
  audio.rate = mastering::rate;
  audio.left.assign(480, 0.5f);
  audio.right.assign(480, -0.25f);
  auto faded = mastering::apply_fades(audio, job);
  check(audio.left.size() == 480 && audio.right.size() == 480);
  if (!faded) return;
  check(faded->first >= 0.0 && faded->first <= 600.0 && faded->second >= 0.0 && faded->second <= 600.0);
  for (std::size_t i = 0; i < 480; ++i) {
    const float gain = audio.left[i] / 0.5f;
    check(gain >= 0.0f && gain <= 1.0f && audio.right[i] == -0.25f * gain);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  run(*value);
  Value job = Value::object();
  job["job"] = "master";
  job["song"] = *value;
  job["mix"] = json::find(*value, "mix") != nullptr ? *json::find(*value, "mix") : Value();
  job["fade_in_seconds"] = 0.001;
  job["fade_out_seconds"] = json::find(*value, "fade") != nullptr ? *json::find(*value, "fade") : Value();
  job["target_lufs"] = -14.0;
  job["ceiling_dbtp"] = -1.0;
  job["data"] = "/nonexistent";
  job["library"] = "/nonexistent";
  job["max_bytes"] = std::uint64_t{536870912};
  job["wav"] = "/nonexistent/master.wav";
  run(job);
  return 0;
}
