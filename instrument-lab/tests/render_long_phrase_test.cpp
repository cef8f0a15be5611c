// Long phrases through the offline render host: voices that have ended give
// their slots back, so a melody of many more notes than the renderer's 96
// voices plays on every family. Rendered at a low rate to stay quick.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "instrument-lab/src/render/song.h"
#include "instrument-lab/tests/render_fixtures.h"
#include "instrument-lab/tests/tools.h"
#include "instrument/src/builtins/shipped.h"

namespace render = vorn_instrument_lab::render;
using vorn_dsp::instrument::Instrument;
using vorn_instrument_lab::phrase::Note;

namespace {

constexpr std::uint32_t low_rate = 8000;

// 472 notes of 0.1 s, one every 0.118 s, rising and falling over three
// octaves: the last one released at 55.8 s, a second of tail after it.
vorn_instrument_lab::phrase::Phrase melody() {
  std::vector<Note> list;
  for (std::size_t i = 0; i < 472; ++i) {
    const double key = 48.0 + static_cast<double>((i * 7) % 37);
    list.push_back(Note{key, 0.5 + 0.4 * static_cast<double>(i % 5) / 4.0, 0.118 * static_cast<double>(i), 0.1});
  }
  auto p = lab_test::notes(std::move(list), 1.0);
  p.rate = low_rate;
  return p;
}

render::Definition shipped(std::string_view id) {
  if (auto text = vorn_instrument::suite::suite(id)) return render::Definition{std::string(*text)};
  if (auto text = vorn_instrument::kits::kit(id)) return render::Definition{std::string(*text)};
  ADD_FAILURE() << id << " is not shipped";
  return render::Definition{Instrument::Glass};
}

// The legacy sampled piano's bank: one short FLAC standing for every key and layer.
std::filesystem::path piano_bank(const lab_test::TempDir& dir) {
  std::string rows;
  for (int key = 21; key <= 108; ++key)
    for (int layer = 0; layer < 16; ++layer)
      rows += std::string(rows.empty() ? "" : ",") + R"({"midi": )" + std::to_string(key) + R"(, "layer": )" +
              std::to_string(layer) + R"(, "file": "k.flac"})";
  std::ofstream(dir / "manifest.json") << R"({"samples": [)" + rows + "]}";
  const std::string stem = (dir / "k").string();
  EXPECT_TRUE(lab_test::run("sox -D -n -r 44100 -c 2 -b 16 '" + stem + ".wav' synth 0.6 sine 262 fade 0 0.6 0.4 " +
                            "vol 0.1 && flac -s -f -o '" + stem + ".flac' '" + stem + ".wav'"));
  return dir.path();
}

struct Family {
  const char* name;
  render::Definition (*definition)();
};

const Family families[] = {
    {"modal", [] { return render::Definition{Instrument::Glass}; }},
    {"ice", [] { return render::Definition{Instrument::Ice}; }},
    {"tine", [] { return render::Definition{Instrument::Rhodes}; }},
    {"organ", [] { return render::Definition{Instrument::Organ}; }},
    {"sampled_piano", [] { return render::Definition{Instrument::Piano}; }},
    {"resonator_piano", [] { return shipped("vorn-piano"); }},
    {"partials", [] { return shipped("vorn-bass"); }},
    {"bowed", [] { return shipped("vorn-strings"); }},
    {"percussion", [] { return shipped("vorn-kit-tight"); }},
};

class RenderLongPhrase : public ::testing::TestWithParam<Family> {};

}  // namespace

TEST_P(RenderLongPhrase, FourHundredSeventyTwoNotesPlay) {
  const lab_test::TempDir dir;
  const render::Definition definition = GetParam().definition();
  const bool sampled = std::holds_alternative<Instrument>(definition.what) &&
                       std::get<Instrument>(definition.what) == Instrument::Piano;
  const std::filesystem::path bank = sampled ? piano_bank(dir) : std::filesystem::path{};
  render::Song song;
  song.rate = low_rate;
  song.lead = render::Lead{definition, melody()};
  const auto out = lab_test::render_song(song, bank, std::nullopt);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->unapplied, 0u);
  EXPECT_EQ(out->left.size(), static_cast<std::size_t>((0.118 * 471 + 0.1 + 1.0) * low_rate + 0.5));
  // The last note still finds a voice and sounds.
  const auto from = static_cast<std::ptrdiff_t>(0.118 * 471 * low_rate);
  EXPECT_GT(lab_test::peak(std::vector<float>(out->left.begin() + from, out->left.end())), 1e-6f);
}

INSTANTIATE_TEST_SUITE_P(Families, RenderLongPhrase, ::testing::ValuesIn(families),
                         [](const ::testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });
