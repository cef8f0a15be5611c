/*
 * Builds the effect stages described by a JSON value and runs a finished render through them.
 * `apply` is the driver: it calls `rack` and `strip` for the track and the master, compiles a
 * limiter from `limiter_document`, then pushes the audio through block by block. Building can
 * fail, processing here cannot, so building comes first. The stages keep state from block to
 * block, so blocks must run in time order. A null chain or empty strip means the stage is skipped.
 */
#include "mcp/src/post/post.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "instrument/src/chain/character.h"
#include "instrument/src/chain/compiled.h"
#include "instrument/src/rack/unit.h"
#include "native-audio/src/bounce/bounce.h"

namespace vorn_mcp::post {

namespace {

namespace json = vorn_base::json;
namespace chain = vorn_instrument::chain;
using vorn_base::Frame;
using ChainPtr = std::unique_ptr<vorn_dsp::chain::Chain>;

// Stages run a block at a time: each one's frames are the bits of one call
// per frame, and no stage sees another's state, so this is the frame order.
constexpr std::size_t block = vorn_base::ProcessSpec::engine_block;

// The block size given here must cover the longest span later passed to `process_block`; the loops
// below cut their work to `block` for that reason.
vorn_base::ProcessSpec spec_at(double rate) { return vorn_base::ProcessSpec{rate, block}; }

// Decibels to a linear factor: -6 gives about 0.501 and 0 gives 1. At -60 or below the strip is
// fully silent instead of very quiet, and a missing level leaves the sound unchanged.
double gain_of(const Value& strip) {
  const auto level = json::find_f64(strip, "level");
  if (!level) return 1.0;
  return *level <= -60.0 ? 0.0 : std::pow(10.0, *level / 20.0);
}

}  // namespace

std::array<vorn_dsp::strip::Band, 3> bands() { return vorn_native_audio::bounce::strip_bands(); }

std::expected<ChainPtr, std::string> rack(const Value& value, std::string_view label, double rate) {
  if (!json::is_array(value)) return ChainPtr();
  const std::string head = "post: " + std::string(label) + " ";
  std::vector<vorn_instrument::rack::Unit> units;
  for (const Value& element : value) {
    auto unit = vorn_instrument::rack::Unit::from_block(element);
    if (!unit) return std::unexpected(head + unit.error());
    units.push_back(std::move(*unit));
  }
  auto compiled = vorn_instrument::rack::compile_rack(units);
  if (!compiled) return std::unexpected(head + compiled.error());
  // A rack that compiles to no chain is no error; the null pointer tells `apply` to pass it by.
  if (!compiled->chain) return ChainPtr();
  chain::NoFiles files;
  const std::vector<double> values = compiled->values();
  auto prepared = chain::prepare_values(*compiled->chain, values, files, spec_at(rate));
  if (!prepared) return std::unexpected(head + prepared.error().text());
  ChainPtr out = std::move(*prepared);
  // Units switched off are still compiled, then silenced by their index in the chain. Units and
  // compiled units are paired by position, so `units` must keep the order of the JSON array.
  for (std::size_t u = 0; u < units.size() && u < compiled->units.size(); ++u) {
    if (!units[u].on) out->silence_now(compiled->units[u].index);
  }
  out->wake();
  // A quarter second of silence settles the blocks before the render is heard.
  std::vector<Frame> silence(block);
  // At 44100 Hz this is 11025 frames. With a block of 512, say, that would be 21 full calls and a
  // last one of 273.
  std::size_t left = static_cast<std::size_t>(std::floor(rate * 0.25));
  while (left != 0) {
    const std::size_t n = std::min(left, silence.size());
    // The chain writes its output over its input, so the buffer is zeroed again before every call;
    // otherwise the tail of one block would be fed back in as sound.
    std::fill_n(silence.begin(), n, Frame{});
    out->process_block(std::span(silence.data(), n));
    left -= n;
  }
  return out;
}

std::expected<std::optional<vorn_dsp::strip::Strip>, std::string> strip(const Value& value, bool track, double rate) {
  if (!json::is_object(value)) return std::optional<vorn_dsp::strip::Strip>();
  vorn_dsp::strip::Parameters settings;
  settings.level = gain_of(value);
  if (track) settings.pan = json::find_f64(value, "pan").value_or(0.0);
  const Value* eq = json::find_array(value, "eq");
  std::array<double, 3> db{};
  // Missing or non-numeric entries stay at 0 dB and entries past the third are ignored: [3, "x"]
  // gives 3, 0, 0.
  for (std::size_t i = 0; eq != nullptr && i < db.size() && i < eq->size(); ++i) {
    db[i] = json::as_f64((*eq)[i]).value_or(0.0);
  }
  settings.band1_db = db[0];
  settings.band2_db = db[1];
  settings.band3_db = db[2];
  const vorn_dsp::strip::Layout layout{bands(), track};
  auto made = vorn_dsp::strip::Strip::new_at(layout, settings, 0, spec_at(rate));
  if (!made) return std::unexpected("post: strip " + std::string(vorn_dsp::debug_name(made.error())));
  return std::optional<vorn_dsp::strip::Strip>(std::move(*made));
}

Value limiter_document(double ceiling_db, double release) {
  Value doc = Value::object();
  doc["format"] = "vorn.character/1";
  doc["field"] = "attitude";
  doc["id"] = "output-limiter";
  doc["name"] = "Output";
  doc["description"] = "The desktop's output limiter.";
  doc["words"] = Value::array({"output"});
  Value limiter = Value::object();
  // The numbers go in as given, without a range check here; a document the compiler refuses comes
  // back from `apply` as an error.
  limiter["type"] = "limiter";
  limiter["id"] = "output";
  limiter["ceiling_db"] = ceiling_db;
  limiter["release"] = release;
  doc["chain"] = Value::array({std::move(limiter)});
  return doc;
}

std::expected<void, std::string> apply(vorn_audio_assets::wav::Audio& audio, const Value& description) {
  const double rate = audio.rate;
  // Stands in for absent members, so `member` can return a reference. It is null, which `rack` and
  // `strip` both read as no stage.
  const Value none;
  const auto member = [&](std::string_view key) -> const Value& {
    const Value* found = json::find(description, key);
    return found != nullptr ? *found : none;
  };
  auto track_rack = rack(member("rack"), "track rack", rate);
  if (!track_rack) return std::unexpected(std::move(track_rack.error()));
  auto master_rack = rack(member("master_rack"), "master rack", rate);
  if (!master_rack) return std::unexpected(std::move(master_rack.error()));
  auto track_strip = strip(member("track"), true, rate);
  if (!track_strip) return std::unexpected(std::move(track_strip.error()));
  auto master_strip = strip(member("master"), false, rate);
  if (!master_strip) return std::unexpected(std::move(master_strip.error()));
  // A linear factor again: 6 dB is about 1.995, and the default of 0 dB is exactly 1.
  const float makeup =
      std::pow(10.0f, static_cast<float>(json::find_f64(description, "makeup_db").value_or(0.0)) / 20.0f);

  ChainPtr limiter;
  // Without a limiter object the pointer stays null and the peaks are left as they are. An empty
  // object still limits, at -1 dB with a release of 0.2.
  if (const Value* settings = json::find_object(description, "limiter")) {
    const Value doc = limiter_document(json::find_f64(*settings, "ceiling_db").value_or(-1.0),
                                       json::find_f64(*settings, "release").value_or(0.2));
    auto compiled = chain::compile_character_value(doc);
    if (!compiled) return std::unexpected("post: " + compiled.error().text());
    const auto axes = compiled->chain.default_position().of(compiled->field);
    chain::NoFiles files;
    auto prepared = compiled->prepare(axes.first, axes.second, files, spec_at(rate));
    if (!prepared) return std::unexpected("post: limiter " + prepared.error().text());
    limiter = std::move(*prepared);
  }

  const auto latency_of = [](const ChainPtr& c) { return c ? c->latency() : 0; };
  // The delays add up because the chains run in series. The strips add nothing to this sum.
  const std::uint64_t latency = latency_of(*track_rack) + latency_of(*master_rack) + latency_of(limiter);
  // Channels of unequal length are both cut to the shorter one.
  const std::size_t n = std::min(audio.left.size(), audio.right.size());
  std::vector<float> left(n), right(n);
  std::vector<Frame> frames(block);
  // The run goes on past the input by the latency, to push out the delayed end. With 1000 frames
  // and a latency of 64, 1064 frames are processed: output 64 lands at index 0 and output 1063 at
  // index 999.
  const std::uint64_t total = n + latency;
  for (std::uint64_t start = 0; start < total; start += block) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(block, total - start));
    const std::span<Frame> io(frames.data(), count);
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint64_t i = start + k;
      io[k] = i < n ? Frame{audio.left[i], audio.right[i]} : Frame{};
    }
    if (*track_rack) (*track_rack)->process_block(io);
    if (*track_strip) (*track_strip)->process_block(io);
    if (*master_strip) (*master_strip)->process_block(io);
    if (*master_rack) (*master_rack)->process_block(io);
    // Make-up comes before the limiter, so the limiter sees the raised level; the other way round,
    // the gain could lift peaks over the ceiling.
    for (Frame& f : io) {
      f.left *= makeup;
      f.right *= makeup;
    }
    if (limiter) limiter->process_block(io);
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint64_t i = start + k;
      // The first `latency` outputs are lead-in and are dropped. The test also keeps the unsigned
      // subtraction below from wrapping.
      if (i < latency) continue;
      left[i - latency] = io[k].left;
      right[i - latency] = io[k].right;
    }
  }
  // The caller's audio is replaced only here, after every step that can return an error.
  audio.left = std::move(left);
  audio.right = std::move(right);
  return {};
}

}  // namespace vorn_mcp::post
