/*
 * Checks how `Coupling::read` sorts an engine's voices into sets that must be rendered together,
 * and when it calls a block heavy. The tests admit voices through `piano_voice`, change their
 * resonator parts or states by hand, and then read the coupling for a block ending at `end_frame`.
 * Nothing is rendered, so the results follow from the admitted state alone. Slots fill in
 * admission order from 0, so the expected arrays depend on the order of the `piano_voice` calls.
 */
#include "dsp/engine/src/track_render/coupled_piano.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "dsp/engine/src/engine.h"
#include "test-support/src/voices/modal_voice_support.h"

namespace vorn_dsp {
namespace {

using coupled_piano::Coupling;

// The block end is exclusive: in the case table below, a mode ending at frame 255 counts as inside
// the block and one ending at 256 does not.
constexpr std::uint64_t end_frame = 256;

// Failures throw because a fatal gtest assertion cannot be used in a function that returns a
// value. With `pool` false the resonator voices stay unprepared, which is a case of its own.
std::unique_ptr<InstrumentEngine> make_engine(bool pool = true) {
  auto e = InstrumentEngine::boxed({48000.0});
  if (!e) throw std::runtime_error("engine refused");
  if (pool && (*e)->prepare_resonator_voices() != status_success) throw std::runtime_error("pool refused");
  return std::move(*e);
}

// A voice in the next free slot carrying a resonator part that follows
// `owner` (0: none) and, left alone, can raise no damper event in the block.
ResonatorPart& piano_voice(InstrumentEngine& e, std::uint32_t id, std::uint32_t owner) {
  auto slot = e.admit(id, VoiceParams::with(60.0, 0.0, 1.0), vorn_base::TrackIndex{0}, 0, modal_test::sine_profile(), std::nullopt, {});
  if (!slot) throw std::runtime_error(std::string(message(slot.error())));
  ModalVoice& v = e.voice_mut(*slot);
  // A fresh part replaces whatever admission left, so the voice starts from default fields and a
  // test changes just what it is about. The returned reference points into the voice, so it must
  // not outlive the engine.
  v.resonator = ResonatorPart{};
  v.resonator->damper_owner = owner;
  return *v.resonator;
}

void expect_identity(const Coupling& c) {
  // A slot that is its own parent forms a set of one, and this must hold for empty slots as well
  // as occupied ones.
  for (std::size_t i = 0; i < topology::slots; ++i) {
    EXPECT_EQ(c.parent[i], i) << "slot " << i;
    EXPECT_FALSE(c.coupled[i]) << "slot " << i;
  }
  EXPECT_FALSE(c.heavy);
}

// One busy voice and eighteen followers would pass the load of seventeen if the pool were
// prepared, so the identity result here comes from the missing pool and not from a light load.
TEST(CoupledPiano, WithoutTheResonatorPoolNothingCouples) {
  auto e = make_engine(false);
  piano_voice(*e, 1, 0).kind = 1;
  for (std::uint32_t id = 2; id < 20; ++id) piano_voice(*e, id, 1);
  expect_identity(Coupling::read(*e, end_frame));
}

TEST(CoupledPiano, FollowersJoinTheirLeadersSet) {
  auto e = make_engine();
  piano_voice(*e, 10, 0);   // slot 0: leader
  piano_voice(*e, 11, 10);  // slot 1: follows slot 0
  piano_voice(*e, 12, 11);  // slot 2: follows slot 1
  piano_voice(*e, 13, 13);  // slot 3: its own owner
  piano_voice(*e, 14, 99);  // slot 4: owner not playing
  piano_voice(*e, 15, 16);  // slot 5: follows the later slot 6
  piano_voice(*e, 16, 0);   // slot 6
  // Takes slot 7 without going through `piano_voice`, so the next voice has an owner that is
  // playing but has no resonator part to follow.
  ASSERT_TRUE(e->admit(17, VoiceParams::with(60.0, 0.0, 1.0), vorn_base::TrackIndex{0}, 0, modal_test::sine_profile(), std::nullopt, {}));
  piano_voice(*e, 18, 17);  // slot 8: owner in slot 7 has no resonator part

  const Coupling c = Coupling::read(*e, end_frame);
  // Parents are roots, not direct owners: slot 2 follows id 11 in slot 1, which follows id 10 in
  // slot 0, so its parent is 0. Slots 5 and 6 give 6, so the root is the leader even when it sits
  // in the higher slot. An owner that is missing, or is the voice itself, leaves the slot alone.
  const std::uint8_t parents[] = {0, 0, 0, 3, 4, 6, 6, 7, 8};
  const bool coupled[] = {true, true, true, false, false, true, true, false, false};
  for (std::size_t i = 0; i < std::size(parents); ++i) {
    EXPECT_EQ(c.parent[i], parents[i]) << "slot " << i;
    EXPECT_EQ(c.coupled[i], coupled[i]) << "slot " << i;
  }
  for (std::size_t i = std::size(parents); i < topology::slots; ++i) EXPECT_EQ(c.parent[i], i);
  EXPECT_FALSE(c.heavy);
}

TEST(CoupledPiano, EndedVoicesCoupleToNoOne) {
  auto e = make_engine();
  piano_voice(*e, 10, 0);   // slot 0: leader
  piano_voice(*e, 11, 10);  // slot 1: follows slot 0, ended
  piano_voice(*e, 20, 0);   // slot 2: leader, ended
  piano_voice(*e, 21, 20);  // slot 3: follows slot 2
  piano_voice(*e, 30, 0);   // slot 4: leader
  piano_voice(*e, 31, 30);  // slot 5: follows slot 4
  // Setting the state directly leaves the voices in their slots with their ids, so the read has to
  // skip them by state. Slot 0 then loses its one follower and slot 3 its leader, and neither
  // counts as coupled.
  for (const std::size_t slot : {1u, 2u}) e->voice_mut(slot).state = VoiceState::Ended;

  const Coupling c = Coupling::read(*e, end_frame);
  const std::uint8_t parents[] = {0, 1, 2, 3, 4, 4};
  const bool coupled[] = {false, false, false, false, true, true};
  for (std::size_t i = 0; i < std::size(parents); ++i) {
    EXPECT_EQ(c.parent[i], parents[i]) << "slot " << i;
    EXPECT_EQ(c.coupled[i], coupled[i]) << "slot " << i;
  }
  EXPECT_FALSE(c.heavy);

  // Sixteen ended followers and a busy voice are no load for the jobs.
  auto f = make_engine();
  // Sixteen links and one busy voice make exactly seventeen, the smallest heavy load. Ending the
  // followers takes away the sixteen links and leaves the one busy voice.
  piano_voice(*f, 1, 0);
  for (std::uint32_t id = 2; id <= 17; ++id) piano_voice(*f, id, 1);
  piano_voice(*f, 18, 0).kind = 1;
  EXPECT_TRUE(Coupling::read(*f, end_frame).heavy);
  for (std::size_t slot = 1; slot <= 16; ++slot) f->voice_mut(slot).state = VoiceState::Ended;
  const Coupling spent = Coupling::read(*f, end_frame);
  EXPECT_FALSE(spent.heavy);
  EXPECT_FALSE(spent.coupled[0]);
}

TEST(CoupledPiano, LongChainsAreFlattenedToTheirRoot) {
  auto e = make_engine();
  // Each voice follows the next slot's voice: every set member points at the
  // last slot once read.
  for (std::uint32_t id = 1; id <= 40; ++id) piano_voice(*e, id, id == 40 ? 0 : id + 1);
  const Coupling c = Coupling::read(*e, end_frame);
  // Ids 1 to 40 sit in slots 0 to 39, and id 40 owns itself to nobody, so slot 39 is the root.
  // Slot 0 is 39 links away from it and must still name it directly.
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(c.parent[i], 39u) << "slot " << i;
}

TEST(CoupledPiano, HeavyWhenBusyVoicesAndLinksReachSeventeen) {
  struct Case {
    std::size_t links;
    std::size_t busy;
    bool heavy;
  };
  // The sum has to reach seventeen with both kinds present: 16 + 1 and 1 + 16 are heavy, 15 + 1 is
  // one short, and twenty of one kind without the other is not heavy.
  const Case cases[] = {{16, 1, true}, {15, 1, false}, {1, 16, true}, {0, 20, false}, {20, 0, false}};
  for (const Case& c : cases) {
    auto e = make_engine();
    std::uint32_t id = 1;
    if (c.links > 0) {
      const std::uint32_t leader = id++;
      piano_voice(*e, leader, 0);
      for (std::size_t k = 0; k < c.links; ++k) piano_voice(*e, id++, leader);
    }
    // Owner 0 keeps these voices from adding links, so the two counts vary independently.
    for (std::size_t k = 0; k < c.busy; ++k) piano_voice(*e, id++, 0).kind = 1;
    EXPECT_EQ(Coupling::read(*e, end_frame).heavy, c.heavy) << c.links << " links, " << c.busy << " busy";
  }
}

TEST(CoupledPiano, BusyVoicesAreThoseThatCanRaiseADamperEvent) {
  struct Case {
    const char* name;
    std::function<void(InstrumentEngine&, ModalVoice&)> make;
    bool busy;
  };
  const Case cases[] = {
      {"cut due", [](InstrumentEngine&, ModalVoice& v) { v.resonator->kind = 1; }, true},
      {"pending", [](InstrumentEngine&, ModalVoice& v) { v.resonator->pending = true; }, true},
      {"mode 0 ends in the block", [](InstrumentEngine&, ModalVoice& v) { v.modes[0].end_frame = 255; }, true},
      {"mode 0 ends at the block end", [](InstrumentEngine&, ModalVoice& v) { v.modes[0].end_frame = 256; }, false},
      {"absorbed, mode 0 ends in the block",
       [](InstrumentEngine&, ModalVoice& v) {
         // The end lies well inside the block, so without `absorbed` this voice would count as
         // busy like the earlier case.
         v.modes[0].end_frame = 10;
         v.resonator->absorbed = true;
       },
       false},
      {"damper lands in the block", [](InstrumentEngine&, ModalVoice& v) { v.resonator->damper_frame = 100; }, true},
      {"damper already landed",
       [](InstrumentEngine&, ModalVoice& v) {
         v.resonator->damper_frame = 100;
         v.resonator->landed = true;
       },
       false},
      {"damper held by the pedal",
       [](InstrumentEngine& e, ModalVoice& v) {
         v.resonator->damper_frame = 100;
         e.set_sustain(true);
       },
       false},
      {"ended with a cut due",
       [](InstrumentEngine&, ModalVoice& v) {
         v.resonator->kind = 1;
         v.state = VoiceState::Ended;
       },
       false},
  };
  for (const Case& c : cases) {
    // One link plus sixteen voices of the case: heavy exactly when they count.
    auto e = make_engine();
    // The pair uses ids 100 and 101 to stay clear of ids 1 to 16. It adds the single link that
    // brings sixteen busy voices to seventeen; if the case does not count as busy, the load is one
    // link and stays light.
    piano_voice(*e, 100, 0);
    piano_voice(*e, 101, 100);
    for (std::uint32_t id = 1; id <= 16; ++id) {
      piano_voice(*e, id, 0);
      c.make(*e, e->voice_mut(*e->slot_of(id)));
    }
    EXPECT_EQ(Coupling::read(*e, end_frame).heavy, c.busy) << c.name;
  }
}

}  // namespace
}  // namespace vorn_dsp
