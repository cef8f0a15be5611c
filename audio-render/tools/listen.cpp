// Writes every shipped instrument, and each stock suite instrument at the
// settings of every old id that migrates onto it, to 32-bit float WAV files
// for listening: a short phrase of notes at their default controls.
//
//   listen <out_dir> [id ...]
//
// Files are "<id>.wav" and "<suite id>-as-<old id>.wav". Built and driven by
// tools/listen.py.
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "audio-render/src/audition/note.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/src/compile/document.h"
#include "instrument/src/audition/chain.h"

namespace {

using namespace vorn_instrument;
using vorn_base::Frame;

// Three notes of a second and a half each; a kit plays its kick, snare and hat.
std::vector<Frame> phrase(const compile::CompiledInstrument& ci, const compile::ControlValues& controls) {
  const bool kit = ci.family() == compile::Kind::Percussion;
  const std::array<std::pair<double, double>, 3> notes =
      kit ? std::array{std::pair{36.0, 0.8}, std::pair{38.0, 0.8}, std::pair{42.0, 0.6}}
          : std::array{std::pair{48.0, 0.6}, std::pair{60.0, 0.8}, std::pair{67.0, 0.5}};
  std::vector<Frame> out;
  for (const auto& [key, velocity] : notes) {
    const auto frames = vorn_audio_render::audition::render(ci, controls, vorn_audio_render::audition::render_note(key, velocity), 72000);
    if (!frames) {
      std::fprintf(stderr, "%s: %s\n", ci.metadata.id.c_str(), frames.error().c_str());
      return {};
    }
    out.insert(out.end(), frames->begin(), frames->end());
  }
  return out;
}

bool wanted(const std::vector<std::string>& ids, std::string_view id) {
  if (ids.empty()) return true;
  for (const auto& i : ids) {
    if (i == id) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: listen <out_dir> [id ...]\n");
    return 2;
  }
  const std::filesystem::path out_dir = argv[1];
  std::filesystem::create_directories(out_dir);
  const std::vector<std::string> ids(argv + 2, argv + argc);
  int failures = 0;
  const auto write = [&](const std::string& name, const compile::CompiledInstrument& ci,
                         const compile::ControlValues& controls) {
    const auto frames = phrase(ci, controls);
    const std::string path = (out_dir / (name + ".wav")).string();
    if (frames.empty() || !audition::write_wav(path, frames)) {
      ++failures;
      return;
    }
    std::printf("%s\n", path.c_str());
  };
  const auto each = [&](std::string_view id, std::optional<std::string_view> text) {
    if (!wanted(ids, id)) return;
    auto ci = compile::compile(*text);
    if (!ci) {
      std::fprintf(stderr, "%s: %s\n", std::string(id).c_str(), ci.error().text().c_str());
      ++failures;
      return;
    }
    write(std::string(id), *ci, ci->default_controls());
    if (!suite::suite(id)) return;
    for (const suite::Migration& m : suite::migrations()) {
      if (m.suite_id != id) continue;
      compile::ControlValues controls = ci->default_controls();
      for (const auto& [macro, value] : m.settings) (void)ci->set_macro(controls, macro, value);
      write(std::string(id) + "-as-" + std::string(m.old_id), *ci, controls);
    }
  };
  for (const auto id : builtins::ids) each(id, bundled(id));
  for (const auto id : suite::ids) each(id, suite::suite(id));
  for (const auto id : signature_ids) each(id, signature(id));
  for (const auto id : kits::ids) each(id, kits::kit(id));
  return failures == 0 ? 0 : 1;
}
