// Repeated strikes of the same keys on the pianos, played live: each note
// pressed and released through the host's voice session while the renderer
// renders block by block on the same thread. No command the host sends is
// refused, so the renderer never faults and every strike sounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/src/json.h"
#include "instrument/src/builtins/shipped.h"
#include "native-audio/src/control/host.h"
#include "test-support/src/host/rig.h"
#include "test-support/src/repeated_phrases.h"

namespace vorn_native_audio::control {
namespace {

namespace bus = vorn_core::note_bus;
namespace json = vorn_base::json;
using instrument_host::Choice;
using instrument_host::Custom;
using vorn_test::host::Rig;

struct Note {
  double key;
  double velocity;
  double onset;
  double seconds;
};

using Repeat = vorn_test::phrases::Repeat<Note>;

Repeat repeat(std::size_t which) { return vorn_test::phrases::repeat<Note>(which); }

// A press or a release, at its time from the phrase's start.
struct Key {
  double at;
  bool press;
  Note note;
};

std::vector<Key> keys_of(const std::vector<Note>& notes) {
  std::vector<Key> keys;
  for (const Note& n : notes) {
    keys.push_back(Key{n.onset, true, n});
    keys.push_back(Key{n.onset + n.seconds, false, n});
  }
  // A key lifted at the moment the next is struck goes up first.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const Key& a, const Key& b) { return a.at < b.at || (a.at == b.at && !a.press && b.press); });
  return keys;
}

bool any_row_holds(const Host& host, std::string_view text) {
  for (const auto& row : host.commands().rows)
    if (json::dump(row).find(text) != std::string::npos) return true;
  return false;
}

class RepeatedLive : public testing::TestWithParam<std::tuple<std::string, std::size_t>> {};

TEST_P(RepeatedLive, EveryCommandIsTakenAndTheRendererNeverFaults) {
  const auto& [id, which] = GetParam();
  const Repeat r = repeat(which);
  auto made = vorn_test::host::make();
  ASSERT_TRUE(made.has_value()) << made.error();
  Rig rig = std::move(*made);
  Host& host = *rig.host;

  // The old piano ids play the stock piano with their own pad and knobs,
  // as a song that named them plays it once migrated.
  const auto migration = vorn_instrument::suite::migrate(id);
  const std::string_view played = migration ? migration->suite_id : std::string_view(id);
  const auto text = vorn_instrument::suite::suite(played);
  ASSERT_TRUE(text.has_value()) << played;
  const auto put = host.put_instrument(played, *text);
  ASSERT_TRUE(put.has_value()) << put.error();
  rig.render();
  rig.acknowledge_plans();
  ASSERT_TRUE(host.select_instrument(Choice(Custom{std::string(played)})));
  if (migration && !migration->settings.empty()) {
    std::vector<std::pair<std::string, double>> settings;
    for (const auto& [name, value] : migration->settings) settings.emplace_back(name, value);
    const auto set = host.set_track_controls(vorn_base::TrackIndex{0}, settings);
    ASSERT_TRUE(set.has_value()) << set.error();
  }

  const std::vector<Key> keys = keys_of(r.notes);
  const double start = host.now();
  const double end = start + keys.back().at + 1.0;
  std::size_t next = 0;
  // The first strike (or chord) sounds alone until the next onset.
  double second = keys.back().at;
  for (const Key& k : keys)
    if (k.press && k.at > 0.0) {
      second = k.at;
      break;
    }
  float first = 0.0f;
  float peak = 0.0f;
  bool finite = true;
  while (host.now() < end) {
    for (; next < keys.size() && start + keys[next].at <= host.now(); ++next) {
      const Key& k = keys[next];
      const auto sent =
          k.press ? host.bus_command(bus::PressNote{{}, {}, {}, bus::Owner::player(), k.note.key, k.note.velocity})
                  : host.bus_command(bus::ReleaseNote{{}, bus::Owner::player(), k.note.key});
      ASSERT_TRUE(sent.has_value()) << r.name << ", " << (k.press ? "press" : "release") << " at " << k.at << ": "
                                    << sent.error();
    }
    rig.render();
    const bool alone = host.now() <= start + second;
    for (const float s : rig.buffer) {
      finite = finite && std::isfinite(s);
      peak = std::max(peak, std::abs(s));
      if (alone) first = std::max(first, std::abs(s));
    }
    const auto pumped = host.pump(host.now());
    ASSERT_TRUE(pumped.has_value()) << r.name << " at " << host.now() - start << " s: " << pumped.error();
    ASSERT_EQ(host.port().shared()->fault(), vorn_audio_render::fault::none)
        << r.name << " at " << host.now() - start << " s";
  }
  EXPECT_EQ(next, keys.size());
  EXPECT_EQ(host.refused_voice_starts(), 0u) << r.name;
  EXPECT_FALSE(any_row_holds(host, "Rejected")) << r.name;
  EXPECT_TRUE(finite) << r.name;
  // Repeats ring together, but never the runaway of strikes scaled onto
  // each other that the output guard would flatten to full scale.
  EXPECT_GT(first, 1e-2f) << r.name;
  EXPECT_LT(peak, 3.0f * first) << r.name;
  // A strike folded into the next one on its key gives its voice back: a
  // second after the last key-up, at most the last strike of each key rings.
  std::vector<double> distinct;
  for (const Note& n : r.notes)
    if (std::find(distinct.begin(), distinct.end(), n.key) == distinct.end()) distinct.push_back(n.key);
  EXPECT_LE(host.session().held_leases(), distinct.size()) << r.name;
}

INSTANTIATE_TEST_SUITE_P(Pianos, RepeatedLive,
                         testing::Combine(testing::Values(std::string("vorn-piano"), std::string("piano"),
                                                          std::string("lofi"), std::string("bedroom-felt")),
                                          testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{2})));

}  // namespace
}  // namespace vorn_native_audio::control
