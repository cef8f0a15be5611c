// Renders the test signal through shipped characters on a 5 x 5 axis grid,
// writes each render as a WAV and prints its integrated loudness, so the
// characters can be voiced by ear and their loudness gains fitted.
//
//   characters_render <out_dir> [--flat] [id ...]
//
// Prints "dry <lufs>" and then "<id> <x> <y> <lufs>" per render. --flat holds
// every `loudness` gain at 0 dB (what a fit starts from). Built and driven by
// tools/characters_render.py.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "instrument/src/chain/character.h"
#include "instrument/src/audition/chain.h"

int main(int argc, char** argv) {
  using namespace vorn_instrument;
  if (argc < 2) {
    std::fprintf(stderr, "usage: characters_render <out_dir> [--flat] [id ...]\n");
    return 2;
  }
  const std::filesystem::path out_dir = argv[1];
  std::filesystem::create_directories(out_dir);
  bool flat = false;
  std::vector<std::string> ids;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--flat") == 0) {
      flat = true;
    } else {
      ids.emplace_back(argv[i]);
    }
  }
  if (ids.empty()) {
    for (const std::string_view id : chain::character_ids()) ids.emplace_back(id);
  }
  const std::vector<audition::Frame> signal = audition::test_signal();
  audition::write_wav((out_dir / "dry.wav").string(), signal);
  std::printf("dry %.3f\n", audition::loudness(signal));
  chain::NoFiles files;
  for (const std::string& id : ids) {
    const auto text = chain::character(id);
    if (!text) {
      std::fprintf(stderr, "no shipped character '%s'\n", id.c_str());
      return 1;
    }
    auto compiled = chain::compile_character(*text);
    if (!compiled) {
      std::fprintf(stderr, "%s: %s\n", id.c_str(), compiled.error().text().c_str());
      return 1;
    }
    const chain::CompiledChain& c = compiled->chain;
    for (int xi = 0; xi <= 4; ++xi) {
      for (int yi = 0; yi <= 4; ++yi) {
        const double x = xi / 4.0, y = yi / 4.0;
        chain::ControlPosition position = c.default_position();
        position.of(compiled->field) = {x, y};
        std::vector<double> values = c.values(position, audition::audition_rate);
        if (flat) {
          const std::string loudness_id = std::string(chain::field_name(compiled->field)) + ".loudness.gain_db";
          if (const auto* p = c.parameter(loudness_id)) values[p->index] = 0.0;
        }
        auto prepared = chain::prepare_values(c, values, files, vorn_base::ProcessSpec{audition::audition_rate});
        if (!prepared) {
          std::fprintf(stderr, "%s: %s\n", id.c_str(), prepared.error().text().c_str());
          return 1;
        }
        const auto rendered = audition::render(**prepared, signal);
        char name[128];
        std::snprintf(name, sizeof name, "%s_x%.2f_y%.2f.wav", id.c_str(), x, y);
        audition::write_wav((out_dir / name).string(), rendered);
        std::printf("%s %.2f %.2f %.3f\n", id.c_str(), x, y, audition::loudness(rendered));
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
