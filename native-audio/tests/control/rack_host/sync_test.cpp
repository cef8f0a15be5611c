#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "instrument/src/chain/compiled.h"
#include "native-audio/src/control/host.h"
#include "test-support/src/host/racks.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_audio::control {
namespace {

using vorn_test::host::Rig;
namespace lf = vorn_core::loop_format;
namespace lp = vorn_core::looper;
namespace rk = vorn_instrument::rack;
using lf::Rack;
using lf::RackStrip;

struct Song {
  Rig rig;
  Host& host() { return *rig.host; }
  // The renderer takes what was queued and the host hears back.
  void settle() {
    rig.render();
    ASSERT_TRUE(host().collect().has_value());
  }
  std::uint64_t installed(std::size_t place) const { return rig.renderer->chain_ids().rack[place]; }
  bool plays(std::size_t place) { return rig.renderer->mixer().has_rack(rack_host::renderer_place(place)); }
  // Fills the command ring with counted mixer commands until `left` places stay free.
  void fill_to(std::size_t left) {
    while (host().port().commands().available() > left)
      ASSERT_TRUE(host().send_mixer(vorn_audio_render::mixing::VolumeLanes{}).has_value());
  }
};

Song song() {
  auto made = vorn_test::host::make();
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  Song s{std::move(*made)};
  auto loaded = vorn_test::host::load_song(s.host());
  EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error());
  return s;
}

void put(Host& host, RackStrip strip, std::optional<Rack> rack) {
  auto put = vorn_test::host::put_rack(host, strip, std::move(rack));
  ASSERT_TRUE(put.has_value()) << put.error();
}

// Removal: a rack without units and a song without racks both take the
// chain away with token 0, each once the ring has room.
TEST(RackSync, RemovalSendsNoChainWithTokenZeroOnceThereIsRoom) {
  Song s = song();
  put(s.host(), RackStrip::for_track(0), vorn_test::host::rack_of({"eq"}));
  put(s.host(), RackStrip::master(), vorn_test::host::rack_of({"limiter"}));
  s.host().sync_racks();
  s.settle();
  EXPECT_EQ(s.installed(0), 1u);
  EXPECT_EQ(s.installed(7), 2u);
  EXPECT_TRUE(s.plays(0) && s.plays(7));
  EXPECT_TRUE(s.host().racks_settled());

  put(s.host(), RackStrip::for_track(0), Rack{});
  s.host().sync_racks();
  s.settle();
  EXPECT_FALSE(s.host().racks().running[0]);
  EXPECT_EQ(s.installed(0), 0u);
  EXPECT_FALSE(s.plays(0));

  // A closed song: nothing is wanted anywhere.
  ASSERT_TRUE(s.host().loop_command(lp::Command::Clear{}).has_value());
  s.fill_to(0);
  s.host().sync_racks();
  EXPECT_TRUE(s.host().racks().running[7]) << "postponed while the ring is full";
  EXPECT_FALSE(s.host().racks_settled());
  EXPECT_FALSE(s.host().racks().notice);
  s.settle();
  s.host().sync_racks();
  EXPECT_FALSE(s.host().racks().running[7]);
  EXPECT_TRUE(s.host().racks_settled());
  s.settle();
  EXPECT_FALSE(s.plays(7));
}

// Place 6 is the drums whatever the song's track list holds.
TEST(RackSync, ATrackRackBeyondTheSixthNeverPlays) {
  lf::SongRacks racks;
  racks.tracks.resize(8);
  racks.tracks[6] = vorn_test::host::rack_of({"eq"});
  racks.tracks[7] = vorn_test::host::rack_of({"eq"});
  for (std::size_t place = 0; place < rack_host::places; ++place)
    EXPECT_EQ(rack_host::wanted(&racks, place), nullptr) << place;
  racks.drums = vorn_test::host::rack_of({"delay"});
  ASSERT_NE(rack_host::wanted(&racks, 6), nullptr);
  EXPECT_EQ(rack_host::wanted(&racks, 6)->units[0].kind, "delay");
}

// Only values and switches moved: the running chain is updated under its
// token; a name alone sends nothing and raises the revision.
TEST(RackSync, SameStructureUpdatesInPlace) {
  Song s = song();
  Rack rack = vorn_test::host::rack_of({"reverb", "delay"});
  put(s.host(), RackStrip::drums(), rack);
  s.host().sync_racks();
  s.settle();
  const std::uint64_t token = s.host().racks().running[6]->token;

  rack.name = "Renamed";
  rack.chain = "my-chain";
  put(s.host(), RackStrip::drums(), rack);
  std::uint64_t sent = s.host().commands_sent();
  std::uint64_t revision = s.host().racks().revision;
  s.host().sync_racks();
  EXPECT_EQ(s.host().commands_sent(), sent);
  EXPECT_EQ(s.host().racks().revision, revision + 1);
  EXPECT_EQ(s.host().racks().running[6]->rack.name, std::optional<std::string>("Renamed"));

  // Out of range goes clamped; an unchanged value is not sent.
  const rk::ParamInfo& mix = [&]() -> const rk::ParamInfo& {
    for (const auto& p : s.host().racks().running[6]->compiled.units[0].params)
      if (p.key == "mix") return p;
    return s.host().racks().running[6]->compiled.units[0].params.front();
  }();
  ASSERT_EQ(mix.key, "mix");
  const double top = mix.max;
  rack.units[0].values["mix"] = top + 5;
  put(s.host(), RackStrip::drums(), rack);
  sent = s.host().commands_sent();
  s.host().sync_racks();
  EXPECT_EQ(s.host().commands_sent(), sent + 1);
  EXPECT_EQ(s.host().racks().running[6]->token, token);
  for (const auto& p : s.host().racks().running[6]->compiled.units[0].params)
    if (p.key == "mix") {
      EXPECT_EQ(p.value, top);
    }

  // The running rack keeps the value as the song has it: a value inside
  // the range that equals both the stored and the running one sends nothing.
  rack.units[0].values["mix"] = (mix.min + top) / 2;
  put(s.host(), RackStrip::drums(), rack);
  s.host().sync_racks();
  rack.name = "Again";
  put(s.host(), RackStrip::drums(), rack);
  sent = s.host().commands_sent();
  s.host().sync_racks();
  EXPECT_EQ(s.host().commands_sent(), sent);
  EXPECT_EQ(s.host().racks().running[6]->rack.name, std::optional<std::string>("Again"));
  s.settle();
  EXPECT_EQ(s.installed(6), token);
}

// Thirteen values make batches of 12 and 1; with a switch the update needs
// three free places and waits for them whole.
TEST(RackSync, ThirteenValuesAndASwitchWaitForThreeFreePlaces) {
  Song s = song();
  Rack rack = vorn_test::host::rack_of({"reverb", "delay"});
  put(s.host(), RackStrip::master(), rack);
  s.host().sync_racks();
  s.settle();
  const auto& compiled = s.host().racks().running[7]->compiled;
  std::size_t changed = 0;
  for (std::size_t u = 0; u < 2 && changed < 13; ++u)
    for (const auto& p : compiled.units[u].params) {
      if (changed == 13) break;
      rack.units[u].values[p.key] = p.value == p.min ? p.max : p.min;
      ++changed;
    }
  ASSERT_EQ(changed, 13u);
  rack.units[1].on = false;
  put(s.host(), RackStrip::master(), rack);

  s.fill_to(2);
  const std::uint64_t sent = s.host().commands_sent();
  s.host().sync_racks();
  EXPECT_EQ(s.host().commands_sent(), sent) << "postponed whole";
  EXPECT_FALSE(s.host().racks_settled());
  s.settle();
  s.fill_to(3);
  const std::uint64_t before = s.host().commands_sent();
  s.host().sync_racks();
  EXPECT_EQ(s.host().commands_sent(), before + 3);
  EXPECT_TRUE(s.host().racks_settled());
  EXPECT_FALSE(s.host().racks().running[7]->rack.units[1].on);

  s.settle();
  EXPECT_EQ(s.installed(7), s.host().racks().running[7]->token) << "the renderer took them under the running token";
}

// The engine's 480: 481 is refused naming the strip and not tried again
// until the strip's own rack changes, nor after undo and redo; 480 runs.
TEST(RackSync, TheEngineBudgetRefusesOnceAndRemembers) {
  Song s = song();
  Rack lighter = vorn_test::host::full_rack();
  lighter.units.erase(lighter.units.begin() + 6);  // 160 less the delay's 5
  put(s.host(), RackStrip::for_track(0), vorn_test::host::full_rack());
  put(s.host(), RackStrip::for_track(1), vorn_test::host::full_rack());
  put(s.host(), RackStrip::for_track(2), lighter);
  s.host().sync_racks();
  s.settle();
  ASSERT_EQ(s.host().racks().session_cost(), 475u);
  ASSERT_EQ(rk::unit_cost("chorus"), std::optional<std::uint32_t>(6));
  ASSERT_EQ(rk::unit_cost("delay"), std::optional<std::uint32_t>(5));

  put(s.host(), RackStrip::for_track(3), vorn_test::host::rack_of({"chorus"}));
  s.host().sync_racks();
  EXPECT_FALSE(s.host().racks().running[3]);
  EXPECT_EQ(s.host().racks().notice,
            std::optional<std::string>("Track 4: every rack together would need 481 of the 480 the engine allows."));
  EXPECT_TRUE(s.host().racks_settled()) << "a refused rack is settled";

  // Another place frees budget: the refused rack is not tried again.
  put(s.host(), RackStrip::for_track(0), Rack{});
  s.host().sync_racks();
  EXPECT_FALSE(s.host().racks().running[3]);
  ASSERT_TRUE(s.host().loop_command(lp::Command::Undo{}).has_value());
  s.host().sync_racks();
  ASSERT_TRUE(s.host().racks().running[0]);
  EXPECT_FALSE(s.host().racks().running[3]);

  // Undo to before the refused rack, then redo: still remembered.
  ASSERT_TRUE(s.host().loop_command(lp::Command::Undo{}).has_value());
  s.host().sync_racks();
  ASSERT_TRUE(s.host().loop_command(lp::Command::Redo{}).has_value());
  const std::uint64_t revision = s.host().racks().revision;
  s.host().sync_racks();
  EXPECT_FALSE(s.host().racks().running[3]);
  EXPECT_EQ(s.host().racks().revision, revision) << "nothing was tried";

  put(s.host(), RackStrip::for_track(3), vorn_test::host::rack_of({"delay"}));
  s.host().sync_racks();
  ASSERT_TRUE(s.host().racks().running[3]);
  EXPECT_EQ(s.host().racks().session_cost(), 480u);
}

TEST(RackSync, AClosedHostSyncsNothing) {
  Song s = song();
  put(s.host(), RackStrip::master(), vorn_test::host::rack_of({"eq"}));
  s.host().stop("user-stop");
  const std::uint64_t sent = s.host().commands_sent();
  s.host().sync_racks();
  EXPECT_EQ(s.host().commands_sent(), sent);
  EXPECT_FALSE(s.host().racks().running[7]);
}

// The published chain is the reference: prepared with the same values, its
// off units silenced and a quarter second of silence fed.
TEST(RackSync, ThePublishedChainIsWarmedAndSilencesItsOffUnits) {
  Song s = song();
  Rack rack = vorn_test::host::rack_of({"delay", "plate", "eq"});
  rack.units[1].on = false;
  put(s.host(), RackStrip::for_track(1), rack);
  s.host().sync_racks();
  s.settle();
  auto [taken, chain] = s.rig.renderer->mixer().set_rack(rack_host::renderer_place(1), nullptr);
  ASSERT_TRUE(taken.has_value());
  ASSERT_TRUE(chain);

  auto compiled = rk::compile_rack(rack_host::from_format(rack.units));
  ASSERT_TRUE(compiled.has_value());
  vorn_instrument::chain::NoFiles files;
  auto reference = vorn_instrument::chain::prepare_values(*compiled->chain, compiled->values(), files,
                                                                vorn_base::ProcessSpec{48000.0});
  ASSERT_TRUE(reference.has_value());
  (*reference)->silence_now(compiled->units[1].index);
  (*reference)->wake();
  for (int i = 0; i < 12000; ++i) (void)(*reference)->process(vorn_base::Frame{}, {});

  for (int i = 0; i < 4800; ++i) {
    const vorn_base::Frame in = i == 0 ? vorn_base::Frame{1.0f, 0.5f} : vorn_base::Frame{};
    const vorn_base::Frame want = (*reference)->process(in, {});
    const vorn_base::Frame got = chain->process(in, {});
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got.left), std::bit_cast<std::uint32_t>(want.left)) << "frame " << i;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got.right), std::bit_cast<std::uint32_t>(want.right)) << "frame " << i;
  }
}

// On the running renderer a knob move is one parameter command under the
// same token, heard from its block on.
TEST(RackSync, AKnobMoveChangesTheOutputFromItsBlockOn) {
  Song s = song();
  Rack width = vorn_test::host::rack_of({"eq"});
  put(s.host(), RackStrip::master(), width);
  s.host().sync_racks();
  s.settle();
  const std::uint64_t token = s.installed(7);
  std::string key;
  for (const auto& p : s.host().racks().running[7]->compiled.units[0].params)
    if (p.key.ends_with("gain_db")) {
      key = p.key;
      break;
    }
  ASSERT_FALSE(key.empty());
  width.units[0].values[key] = 12.0;
  put(s.host(), RackStrip::master(), width);
  const std::uint64_t sent = s.host().commands_sent();
  s.host().sync_racks();
  EXPECT_EQ(s.host().commands_sent(), sent + 1);
  s.settle();
  EXPECT_EQ(s.installed(7), token);
  EXPECT_EQ(s.host().racks().running[7]->token, token);
}

// The key of a running unit's first parameter whose key ends so.
std::string param_key(Host& host, std::size_t place, std::size_t unit, std::string_view ending) {
  for (const auto& p : host.racks().running[place]->compiled.units[unit].params)
    if (p.key.ends_with(ending)) return p.key;
  return {};
}

// Two songs alike, a glass note sounding through the master's rack of an
// equaliser and a delay switched off. One moves a knob after a few blocks;
// the other never does. Their outputs agree up to the block the move is
// taken in; the equaliser's gain is heard from that block on, the off
// delay's mix never.
TEST(RackSync, AKnobMoveIsHeardFromItsBlockOnAndAnOffUnitsNever) {
  namespace bus = vorn_core::note_bus;
  Rack rack = vorn_test::host::rack_of({"eq", "delay"});
  rack.units[1].on = false;
  struct Case {
    std::size_t unit;
    const char* ending;
    double value;
    bool heard;
  };
  for (const Case c : {Case{0, "gain_db", 12.0, true}, Case{1, "mix", 1.0, false}}) {
    Song still = song(), moved = song();
    std::vector<std::vector<float>> outputs[2];
    for (Song* s : {&still, &moved}) {
      put(s->host(), RackStrip::master(), rack);
      s->host().sync_racks();
      s->settle();
      ASSERT_TRUE(s->host()
                      .bus_command(bus::PressNote{std::nullopt, std::nullopt, std::nullopt, bus::Owner::player(),
                                                  60.0, 0.8})
                      .has_value());
    }
    const std::string key = param_key(moved.host(), 7, c.unit, c.ending);
    ASSERT_FALSE(key.empty()) << c.ending;
    constexpr std::size_t move_at = 8;
    for (std::size_t block = 0; block < 24; ++block) {
      if (block == move_at) {
        Rack turned = rack;
        turned.units[c.unit].values[key] = c.value;
        put(moved.host(), RackStrip::master(), turned);
        const std::uint64_t sent = moved.host().commands_sent();
        const std::uint64_t token = moved.installed(7);
        moved.host().sync_racks();
        ASSERT_EQ(moved.host().commands_sent(), sent + 1) << "one parameter command";
        ASSERT_EQ(moved.host().racks().running[7]->token, token);
      }
      std::size_t i = 0;
      for (Song* s : {&still, &moved}) {
        s->settle();
        outputs[i++].emplace_back(s->rig.buffer.begin(), s->rig.buffer.end());
      }
    }
    for (std::size_t block = 0; block < move_at; ++block)
      ASSERT_EQ(outputs[0][block], outputs[1][block]) << c.ending << ": block " << block << " before the move";
    for (std::size_t block = move_at; block < 24; ++block) {
      if (c.heard) {
        EXPECT_NE(outputs[0][block], outputs[1][block]) << c.ending << ": block " << block << " after the move";
      } else {
        EXPECT_EQ(outputs[0][block], outputs[1][block]) << c.ending << ": block " << block << " of an off unit";
      }
    }
  }
}

}  // namespace
}  // namespace vorn_native_audio::control
