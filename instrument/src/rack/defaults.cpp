/*
 * Keeps the starting blocks as JSON text and answers lookups from a parsed copy of that table. The
 * first call to `rack_default` parses every entry; later calls only search by type and copy one
 * value. The text table and the parsed list are tied together by index, so both must keep the same
 * order and length.
 */
#include "instrument/src/rack/defaults.h"

#include <array>
#include <utility>
#include <vector>

#include "base/src/invariant.h"

namespace vorn_instrument::rack {

namespace {

// Whole numbers are written as integers, so they stay integers in the block.
constexpr std::array<std::pair<std::string_view, std::string_view>, 18> blocks = {{
    {"eq", R"({"type":"eq","bands":[)"
           R"({"shape":"low_shelf","frequency":100,"q":0.7,"gain_db":0},)"
           R"({"shape":"peak","frequency":1000,"q":0.8,"gain_db":0},)"
           R"({"shape":"high_shelf","frequency":5000,"q":0.7,"gain_db":0},)"
           R"({"shape":"high_shelf","frequency":12000,"q":0.7,"gain_db":0}]})"},
    {"compressor", R"({"type":"compressor","detector":"rms","threshold_db":-18,"ratio":3,"knee_db":6,)"
                   R"("attack":0.01,"release":0.12,"makeup_db":0})"},
    {"limiter", R"({"type":"limiter","ceiling_db":-1,"release":0.06,"push_db":0})"},
    {"saturation", R"({"type":"saturation","curve":"tube","oversampling":2,"drive_db":6,"bias":0,)"
                   R"("tone":18000,"output_db":-2})"},
    {"tape", R"({"type":"tape","wow":0.12,"wow_rate":0.55,"flutter":0.04,"flutter_rate":7,"drift":0.3,)"
             R"("bump_db":1.5,"bump_hz":80,"hf_loss":15000,"hiss_db":-120,"age":0,"saturation_db":12})"},
    {"amp", R"({"type":"amp","cabinet":"combo","drive_db":12,"bass":0.5,"mid":0.5,"treble":0.5,"sag":0.3,)"
            R"("output_db":-6})"},
    {"crush", R"({"type":"crush","filter":"sampler","rate":26040,"bits":12,"jitter":0})"},
    {"phaser", R"({"type":"phaser","stages":4,"rate":0.4,"depth":3.6,"centre":650,"feedback":0.36,)"
               R"("spread":0.3,"mix":0.5})"},
    {"flanger", R"({"type":"flanger","delay":2,"depth":0.7,"rate":0.2,"feedback":0.3,"spread":0.3,)"
                R"("tone":16000,"mix":0.5})"},
    {"chorus", R"({"type":"chorus","rate":0.6,"depth":2.5,"delay":8,"spread":1,"feedback":0,"mix":0.5})"},
    {"tremolo", R"({"type":"tremolo","rate":4.5,"depth":0.5,"spread":0,"shape":0})"},
    {"rotary", R"({"type":"rotary","speed":0,"mix":1})"},
    {"envelope_filter", R"({"type":"envelope_filter","shape":"lowpass","frequency":320,"range":3,)"
                        R"("sensitivity_db":12,"attack":0.004,"release":0.15,"q":3})"},
    {"delay", R"({"type":"delay","time":0.375,"feedback":0.35,"tone":4500,"low_cut":120,"wobble":0.2,)"
              R"("spread":0.2,"drive":0.1,"mix":0.2})"},
    {"plate", R"({"type":"plate","decay":2.1,"predelay":0.02,"damping":0.5,"damping_hz":5000,"low_cut":150,)"
              R"("width":1,"mix":0.22})"},
    {"spring", R"({"type":"spring","springs":2,"decay":2,"tone":4000,"drive_db":6,"width":1,"mix":0.2})"},
    {"reverb", R"({"type":"reverb","algorithm":"fdn","size":0.3,"decay":0.9,"predelay":0.012,"damping":0.5,)"
               R"("damping_hz":5000,"diffusion":0.7,"modulation":0.15,"width":0.9,"early":0.4,"low_cut":120,)"
               R"("high_cut":11000,"mix":0.2})"},
    {"width", R"({"type":"width","width":1.3,"bass_mono":120})"},
}};

}  // namespace

// Matches the type exactly, by linear search. The caller owns the value it gets and may edit it
// without changing what the next caller receives. C++ makes the first initialization of the static
// list safe when several threads arrive together: the others wait until it is built.
std::optional<vorn_base::json::Value> rack_default(std::string_view type) {
  // Parsed once; every call hands out its own copy.
  static const std::vector<vorn_base::json::Value> parsed = [] {
    std::vector<vorn_base::json::Value> out;
    // Pushes in table order, which is what lets `parsed[i]` below stand for `blocks[i]`.
    for (const auto& entry : blocks) {
      auto block = vorn_base::json::parse(entry.second);
      // Every entry is parsed on the first call, so one malformed block trips this whatever type
      // was asked for, not just when its own type is requested.
      VORN_INVARIANT(block.has_value(), "a default rack block parses");
      out.push_back(std::move(*block));
    }
    return out;
  }();
  // For "limiter" the match is at index 2, so `parsed[2]` is copied out.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].first == type) return parsed[i];
  }
  // Reached for unknown names and also for real unit types outside the table, such as "gain" or
  // "motion", so nothing here does not mean the type is invalid.
  return std::nullopt;
}

}  // namespace vorn_instrument::rack
