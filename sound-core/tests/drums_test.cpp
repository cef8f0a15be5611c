/*
 * Tests the table of sounding drum hits and the handling of the stock drum kits. The table tests
 * go through hold, mark, take and admit with explicit times, so each choke and expiry is exact.
 * The kit tests cover the list, the choice of kit, hit parameters and fader sends. The sync tests
 * run `sync_kit` against a scripted host and compare its call log, since the order of puts,
 * removals and failure reports is what matters.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/src/json.h"
#include "instrument/src/builtins/shipped.h"
#include "sound-core/src/drums.h"
#include "test-support/src/alloc_guard.h"

namespace drums = vorn_sound_core::drums;
using drums::Held;

namespace {

// The voice number fills the first two members and the third is fixed at 1, so a test can name a
// hit by its voice alone. By default hits share source 1 and choke group 0.
Held hit(std::uint32_t voice, double time, std::uint8_t pad, std::uint8_t choke = 0, std::uint64_t source = 1) {
  return Held{voice, voice, 1, source, time, pad, choke};
}

bool all_live(std::uint32_t, std::uint32_t, std::uint32_t) { return true; }

}  // namespace

TEST(DrumVoices, SamePadChokesAfterTheWindowAndIsForgotten) {
  drums::DrumVoices v;
  v.hold(hit(1, 0.0, 2));
  v.hold(hit(2, 1.0, 2));
  // The second hit on pad 2 comes at 1.0. After 5 ms the first is not yet marked; after 10 ms it
  // is.
  v.mark_choked(all_live, 1.005);
  EXPECT_TRUE(v.marks().empty());
  v.mark_choked(all_live, 1.01);
  ASSERT_EQ(v.marks().size(), 1u);
  // A mark holds the hit's index in `held` and its voice.
  EXPECT_EQ(v.marks()[0], (drums::ChokeMark{0, 1u}));
  // The mark is never taken, yet the choked hit still leaves the table: it is there at 1.2 and
  // gone at 1.25.
  EXPECT_TRUE(v.admit(1.2));
  EXPECT_EQ(v.held().size(), 2u);
  EXPECT_TRUE(v.admit(1.25));
  ASSERT_EQ(v.held().size(), 1u);
  EXPECT_EQ(v.held()[0].voice, 2u);
}

TEST(DrumVoices, ChokeGroupsSourcesAndAge) {
  drums::DrumVoices v;
  v.hold(hit(1, 0.0, 5, 1));      // open hat
  v.hold(hit(2, 0.5, 4, 1));      // closed hat, same group
  v.hold(hit(3, 0.0, 0, 0));      // two pads of group 0
  v.hold(hit(4, 0.5, 1, 0));
  v.hold(hit(5, 0.0, 7, 0, 2));   // another kit, same pad as a later hit
  v.hold(hit(6, 0.5, 7, 0, 3));
  v.mark_choked(all_live, 1.0);
  // Only voice 1 is marked. Voices 3 and 4 show that group 0 chokes nothing across pads, and
  // voices 5 and 6 that the same pad under another source is left alone.
  ASSERT_EQ(v.marks().size(), 1u);
  EXPECT_EQ(v.marks()[0].voice, 1u);
  // Voice 4 is now reported as no longer live, so its hit at index 3 gets a mark that carries no
  // voice.
  v.mark_choked([](std::uint32_t voice, std::uint32_t, std::uint32_t) { return voice != 4; }, 1.0);
  ASSERT_EQ(v.marks().size(), 2u);
  EXPECT_EQ(v.marks()[1], (drums::ChokeMark{3, std::nullopt}));
  // The three hits from 0.0 are 4.1 s old and go; the three from 0.5 are 3.6 s old and stay until
  // the call at 4.6.
  EXPECT_TRUE(v.admit(4.1));  // everything older than 4 s is gone
  EXPECT_EQ(v.held().size(), 3u);
  EXPECT_TRUE(v.admit(4.6));
  EXPECT_TRUE(v.held().empty());
}

TEST(DrumVoices, LimitOf48) {
  for (const std::size_t n : {47u, 48u}) {
    drums::DrumVoices v;
    // Each hit has its own pad and is only half a second old at the admit, so neither choking nor
    // age lowers the count.
    for (std::size_t i = 0; i < n; ++i) v.hold(hit(static_cast<std::uint32_t>(i), 1.0, static_cast<std::uint8_t>(i)));
    EXPECT_EQ(v.admit(1.5), n < 48) << n;
  }
}

TEST(DrumVoices, MarksLeftAcrossChangesTouchNoOtherHit) {
  drums::DrumVoices v;
  v.hold(hit(1, 0.0, 2));
  v.hold(hit(2, 0.0, 3));
  v.hold(hit(3, 1.0, 3));
  v.mark_choked(all_live, 2.0);
  ASSERT_EQ(v.marks().size(), 1u);  // voice 2, at index 1
  v.withdrawn(1);                   // held shifts: index 1 now holds voice 3
  // The mark says index 1 and voice 2, but voice 3 is there now. Taking it by index alone would
  // choke the wrong hit.
  EXPECT_FALSE(v.take_mark());
  EXPECT_EQ(v.held()[1].voice, 3u);
  v.mark_choked(all_live, 2.0);
  const auto mark = v.take_mark();
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->voice, 2u);
  // Taking a mark clears the voice but keeps the entry, which is why the next marking pass finds
  // nothing to choke.
  EXPECT_FALSE(v.held()[0].voice);
  EXPECT_EQ(v.held()[1].voice, 3u);
  v.mark_choked(all_live, 2.0);
  EXPECT_TRUE(v.marks().empty());  // the choked hit holds no voice now
  v.hold(hit(4, 2.0, 3));
  v.mark_choked(all_live, 3.0);
  ASSERT_EQ(v.marks().size(), 1u);
  // The mark for voice 3 was made before this admit, so it may no longer be taken afterwards.
  v.admit(3.0);
  EXPECT_FALSE(v.take_mark());
}

TEST(DrumVoices, HotCallsDoNotAllocate) {
  drums::DrumVoices v;
  // Filled outside the guard and one short of the limit of 48, so the guarded `hold` has room even
  // if no hit is dropped.
  for (std::uint32_t i = 0; i < 47; ++i) v.hold(hit(i, 0.01 * i, static_cast<std::uint8_t>(i % 12), static_cast<std::uint8_t>(i % 3)));
  VORN_EXPECT_NO_ALLOC({
    v.mark_choked(all_live, 1.0);
    while (v.take_mark()) {
    }
    v.admit(1.0);
    v.hold(hit(100, 1.0, 3));
    v.withdrawn(100);
  });
}

TEST(DrumKits, FourShippedKits) {
  const auto list = drums::kits();
  ASSERT_EQ(list.size(), 4u);
  const char* ids[] = {"vorn-kit-basement", "vorn-kit-boom", "vorn-kit-tight", "vorn-kit-dust"};
  const char* names[] = {"Basement", "Boom", "Tight", "Dust"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(list[i].id, ids[i]);
    EXPECT_EQ(list[i].name, names[i]);
    const auto doc = vorn_base::json::parse(list[i].definition);
    ASSERT_TRUE(doc);
    EXPECT_EQ(vorn_base::json::as_str(*vorn_base::json::find(*doc, "id")), ids[i]);
    EXPECT_EQ(list[i].definition, *vorn_instrument::kits::kit(ids[i]));
  }
  // A second call gives the same storage, so the list is not built anew each time.
  EXPECT_EQ(drums::kits().data(), list.data());
  EXPECT_TRUE(drums::is_kit("vorn-kit-tight"));
  EXPECT_FALSE(drums::is_kit("vorn-kit-Tight"));
  EXPECT_EQ(drums::wanted_kit("vorn-kit-boom", false), "vorn-kit-boom");
  // An unknown id falls back to the basement kit. With no id at all, the flag decides between no
  // kit and that same fallback.
  EXPECT_EQ(drums::wanted_kit("user-kit", false), "vorn-kit-basement");
  EXPECT_EQ(drums::wanted_kit(std::nullopt, false), std::nullopt);
  EXPECT_EQ(drums::wanted_kit(std::nullopt, true), "vorn-kit-basement");
}

TEST(DrumKits, HitParamsAndSend) {
  // The second argument, 1.7, comes out as 1.0, while 2.5 passes through unchanged.
  EXPECT_EQ(drums::hit_params(3, 1.7, 2.5).values(), (std::array<double, 7>{3, 1.0, 2.5, 0.05, 1.0, 1.0, 0.002}));
  vorn_core::drum_machine::DrumStrip strip;
  strip.level = -60.0;
  const drums::PlanKey kit{2, 9};
  auto send = drums::fader_to_send(&strip, kit, nullptr);
  ASSERT_TRUE(send);
  // A level of -60 must give a gain of exactly 0, and 0 a gain of 1.
  EXPECT_EQ(send->gain, 0.0);
  strip.level = 0.0;
  send = drums::fader_to_send(&strip, kit, &*send);
  ASSERT_TRUE(send);
  EXPECT_EQ(send->gain, 1.0);
  // A send equal to the previous one is not repeated. Losing the kit after a send calls for one
  // more, but with no earlier send there is nothing to undo.
  EXPECT_FALSE(drums::fader_to_send(&strip, kit, &*send));
  EXPECT_TRUE(drums::fader_to_send(&strip, std::nullopt, &*send));
  EXPECT_FALSE(drums::fader_to_send(nullptr, kit, nullptr));
  EXPECT_FALSE(drums::fader_to_send(&strip, std::nullopt, nullptr));
}

namespace {

// A host that answers from a script and logs every call.
struct ScriptedHost : drums::KitHost {
  std::set<std::string> held;
  std::map<std::string, std::vector<std::optional<std::string>>> put_answers;  // taken in order, then success
  std::optional<std::string> remove_answer;
  std::vector<std::string> log;

  // Returned text is an error and nullopt means success, so a script can also place a success
  // between failures. Only a success adds the id to `held`.
  std::optional<std::string> put(std::string_view id, std::string_view definition) override {
    log.push_back("put " + std::string(id));
    EXPECT_FALSE(definition.empty());
    auto& answers = put_answers[std::string(id)];
    std::optional<std::string> answer;
    if (!answers.empty()) {
      answer = answers.front();
      answers.erase(answers.begin());
    }
    if (!answer) held.insert(std::string(id));
    return answer;
  }
  void failed(std::string_view id, std::string_view error) override {
    log.push_back("failed " + std::string(id) + ": " + std::string(error));
  }
  bool installed(std::string_view id) override { return held.contains(std::string(id)); }
  std::optional<std::string> remove(std::string_view id) override {
    log.push_back("remove " + std::string(id));
    // Unlike the put answers this one is not used up, and the kit stays in `held`.
    if (remove_answer) return remove_answer;
    held.erase(std::string(id));
    return std::nullopt;
  }
};

using Log = std::vector<std::string>;

}  // namespace

TEST(DrumKits, SyncInstallsAndSwaps) {
  ScriptedHost host;
  std::optional<std::string> installed;
  std::optional<drums::KitFailure> failure;
  ASSERT_TRUE(drums::sync_kit(host, installed, failure, "vorn-kit-basement"));
  EXPECT_EQ(installed, "vorn-kit-basement");
  ASSERT_TRUE(drums::sync_kit(host, installed, failure, "vorn-kit-boom"));
  // The new kit is put before the old one is removed, so a kit stays in place during the swap.
  EXPECT_EQ(host.log, (Log{"put vorn-kit-basement", "put vorn-kit-boom", "remove vorn-kit-basement"}));
  EXPECT_EQ(installed, "vorn-kit-boom");
  host.log.clear();
  ASSERT_TRUE(drums::sync_kit(host, installed, failure, "vorn-kit-boom"));
  ASSERT_TRUE(drums::sync_kit(host, installed, failure, std::nullopt));
  EXPECT_TRUE(host.log.empty());
  // An id that is no stock kit is an error of the call itself, whereas a refusal by the host still
  // returns success and is reported through `failed`.
  EXPECT_EQ(drums::sync_kit(host, installed, failure, "vorn-kit-none").error(), "A stock kit is missing.");
}

TEST(DrumKits, SyncReportsEachDistinctFailureOnce) {
  ScriptedHost host;
  host.put_answers["vorn-kit-dust"] = {"no room", "no room", "other", std::nullopt};
  std::optional<std::string> installed;
  std::optional<drums::KitFailure> failure;
  // The second "no room" is retried but not reported, "other" is reported as a new error, and the
  // fourth put succeeds and clears the failure.
  for (int tick = 0; tick < 4; ++tick) ASSERT_TRUE(drums::sync_kit(host, installed, failure, "vorn-kit-dust"));
  EXPECT_EQ(host.log, (Log{"put vorn-kit-dust", "failed vorn-kit-dust: no room", "put vorn-kit-dust",
                           "put vorn-kit-dust", "failed vorn-kit-dust: other", "put vorn-kit-dust"}));
  EXPECT_EQ(installed, "vorn-kit-dust");
  EXPECT_FALSE(failure);
}

TEST(DrumKits, SyncMakesRoomByRemovingThePreviousKit) {
  ScriptedHost host;
  host.held = {"vorn-kit-boom"};
  host.put_answers["vorn-kit-tight"] = {"full"};
  std::optional<std::string> installed = "vorn-kit-boom";
  std::optional<drums::KitFailure> failure;
  ASSERT_TRUE(drums::sync_kit(host, installed, failure, "vorn-kit-tight"));
  // The first refusal is not reported, because removing the old kit lets the second put succeed.
  EXPECT_EQ(host.log, (Log{"put vorn-kit-tight", "remove vorn-kit-boom", "put vorn-kit-tight"}));
  EXPECT_EQ(installed, "vorn-kit-tight");
}

TEST(DrumKits, SyncWhenThePutBackFailsToo) {
  ScriptedHost host;
  host.held = {"vorn-kit-boom"};
  host.put_answers["vorn-kit-tight"] = {"full", "still full", "still full"};
  host.put_answers["vorn-kit-boom"] = {"gone for good"};
  std::optional<std::string> installed = "vorn-kit-boom";
  std::optional<drums::KitFailure> failure;
  ASSERT_TRUE(drums::sync_kit(host, installed, failure, "vorn-kit-tight"));
  // When the retry fails as well, the old kit is put back. That fails too, so both errors are
  // reported and no kit is left installed.
  EXPECT_EQ(host.log, (Log{"put vorn-kit-tight", "remove vorn-kit-boom", "put vorn-kit-tight", "put vorn-kit-boom",
                           "failed vorn-kit-boom: gone for good", "failed vorn-kit-tight: still full"}));
  EXPECT_EQ(installed, std::nullopt);
  // The remembered failure is that of the wanted kit, not of the one put back. The next sync meets
  // the same "still full" and so stays silent.
  EXPECT_EQ(failure, (drums::KitFailure{"vorn-kit-tight", "still full"}));
  host.log.clear();
  ASSERT_TRUE(drums::sync_kit(host, installed, failure, "vorn-kit-tight"));
  EXPECT_EQ(host.log, (Log{"put vorn-kit-tight"}));  // reports and removes nothing
}

TEST(DrumKits, SyncKeepsTheFirstErrorWhenTheRemovalFails) {
  ScriptedHost host;
  host.held = {"vorn-kit-boom"};
  host.put_answers["vorn-kit-tight"] = {"full"};
  host.remove_answer = "busy";
  std::optional<std::string> installed = "vorn-kit-boom";
  std::optional<drums::KitFailure> failure;
  ASSERT_TRUE(drums::sync_kit(host, installed, failure, "vorn-kit-tight"));
  // A refused removal ends the attempt without a second put, and the report says "full", not
  // "busy".
  EXPECT_EQ(host.log, (Log{"put vorn-kit-tight", "remove vorn-kit-boom", "failed vorn-kit-tight: full"}));
  EXPECT_EQ(installed, "vorn-kit-boom");
}
