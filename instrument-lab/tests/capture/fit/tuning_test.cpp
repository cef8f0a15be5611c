// The instrument fit's tuning: FluidSynth single notes of known pitch, some
// of which the capture's reading takes a stretched partial for the
// fundamental, fitted and written; every zone then plays its own key.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "instrument-lab/src/analysis.h"
#include "instrument-lab/src/capture/fit/library.h"
#include "instrument-lab/src/render_phrase.h"
#include "instrument-lab/tests/capture/fit/fixtures.h"
#include "instrument-lab/tests/tools.h"

namespace {

using namespace fit_test;
namespace fs = std::filesystem;

TEST(FitTuning, EveryZonePlaysWithinFiveCentsOfItsKey) {
  const std::vector<int> keys = {48, 60, 69, 72, 81};
  std::vector<capture_test::FluidNote> played;
  for (std::size_t i = 0; i < keys.size(); ++i) played.push_back({keys[i], 100, 0.5 + 1.2 * static_cast<double>(i), 0.8});
  const auto take = capture_test::fluid(0, played, 0.5 + 1.2 * static_cast<double>(keys.size()) + 0.8);
  ASSERT_TRUE(take);
  const auto report = capture::analyze(*take, {});
  fit::FitOptions options;
  options.id = "tuned";
  options.name = "Tuned";
  const auto out = fit::fit(report, *take, options);
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->instrument);
  ASSERT_EQ(out->instrument->zones.size(), keys.size());
  // A5's partials mislead the capture's reading by about 11 cents: the
  // warning says so and which estimate the zone follows.
  std::size_t doubted = 0;
  for (const auto& w : out->fit.warnings) {
    if (w.find("tuning uncertain") == std::string::npos) continue;
    ++doubted;
    EXPECT_TRUE(w.ends_with("; the zone is tuned by the lab's fundamental")) << w;
  }
  EXPECT_GE(doubted, 1u) << out->fit.summary();

  const lab_test::TempDir dir;
  const auto written = fit::library::write_library(*out, dir.path());
  ASSERT_TRUE(written) << written.error();
  const fs::path folder = dir / out->id;
  std::ifstream file(folder / "definition.json");
  vorn_instrument_lab::render::Definition definition;
  definition.what = std::string(std::istreambuf_iterator<char>(file), {});
  for (const auto& zone : out->instrument->zones) {
    vorn_instrument_lab::phrase::Phrase phrase;
    phrase.notes = {{static_cast<double>(zone.root_key), 0.8, 0.1, 1.0}};
    phrase.tail = 0.3;
    const auto heard = vorn_instrument_lab::render_phrase(definition, phrase, {options.samples, folder});
    ASSERT_TRUE(heard) << heard.error();
    const double nominal = 440.0 * std::pow(2.0, (zone.root_key - 69) / 12.0);
    const auto note = vorn_instrument_lab::analysis::analyze_note(heard->audio.left, heard->audio.right,
                                                                  heard->audio.rate, 0.1, 1.1, nominal);
    ASSERT_TRUE(note.fundamental) << int(zone.root_key);
    EXPECT_LE(std::abs(note.fundamental->cents), 5.0)
        << "key " << int(zone.root_key) << " tuned " << zone.cents << " cents plays " << note.fundamental->cents;
  }
}

}  // namespace
