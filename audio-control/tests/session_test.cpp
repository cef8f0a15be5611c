/*
 * Checks how a session hands out slots, takes in voices and carries out requests on them. A
 * reservation is either aborted or committed with a matching voice; a committed voice then has two
 * lifetimes, the logical one, which ends through a run, and the slot's lease, which ends when the
 * renderer retires it. Requests go through run, which asks a Script for each effect, so the tests
 * compare its log with the expected order of work. Sessions and voices share one process-wide
 * owner counter, so a test that changes it has to put it back.
 */
#include "audio-control/src/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "audio-control/tests/script.h"

namespace vorn_audio_control::session {
namespace {

using testing::Script;
namespace family = vorn_dsp::family;
using testing::voice_for;
using Strings = std::vector<std::string>;

// Wraps a plain bool in the type run returns, so that one comparison checks both that there was no
// error and which answer came back.
std::expected<bool, std::string> ran(bool b) { return b; }

// Dereferences the result unchecked, so it needs an owner counter that still has ids; each session
// takes one.
Session<96> fresh() { return *Session<96>::create(); }

// Reserves and commits a stock voice, giving its reservation.
Reservation started(Session<96>& s, family::Kind kind = family::Kind::Modal,
                    std::optional<std::uint32_t> instrument = std::nullopt) {
  // The voice is built with the slot and generation just reserved, because commit refuses any
  // other pair. The lease stays held afterwards until renderer_retired is called for it.
  const Reservation r = *s.reserve();
  EXPECT_TRUE(s.commit(r, voice_for(r.slot, r.generation, kind, instrument)));
  return r;
}

TEST(SessionErrors, Texts) {
  const std::pair<Error, std::string_view> cases[] = {
      {Error::Closed, "Voice session is closed."},
      {Error::InvalidCapacity, "Invalid voice session capacity."},
      {Error::OwnerIdsExhausted, "Voice session owner IDs exhausted."},
      {Error::LogicalIdsExhausted, "Logical voice IDs exhausted."},
      {Error::LeasesExhausted, "Renderer voice leases exhausted."},
      {Error::StaleReservation, "Stale voice reservation."},
      {Error::ReservationMismatch, "Voice does not match its reservation."},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(text(e), want);
}

TEST(OwnerIds, CountUpAndStopAtTheTop) {
  // The counter holds the last id given out, which is why the first id after it is put back is
  // kept + 1.
  const std::uint64_t first = *next_owner();
  EXPECT_EQ(*next_owner(), first + 1);
  const std::uint64_t kept = vorn_audio_control::detail::exchange_owner_counter(std::numeric_limits<std::uint64_t>::max());
  // Asking twice shows that a refused call does not wrap the counter round to low ids; the
  // exchange below finds it still at the maximum.
  EXPECT_FALSE(next_owner());
  EXPECT_FALSE(next_owner());
  EXPECT_EQ(Session<96>::create().error(), Error::OwnerIdsExhausted);
  // Putting the old value back matters beyond this test, since later tests in the same process
  // dereference next_owner and create without checking.
  EXPECT_EQ(vorn_audio_control::detail::exchange_owner_counter(kept), std::numeric_limits<std::uint64_t>::max());
  // Sessions and voices draw from the one counter.
  const auto s = fresh();
  EXPECT_EQ(s.owner(), kept + 1);
  EXPECT_EQ(voice_for(1, 1).owner, kept + 2);
}

TEST(OwnerIds, ThreadsNeverShareOne) {
  constexpr int threads = 4, each = 2000;
  // The outer vector gets its full size before any thread starts, and each thread appends to its
  // own inner vector, so the counter is the only thing the threads share.
  std::vector<std::vector<std::uint64_t>> taken(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&taken, t] {
      for (int i = 0; i < each; ++i) taken[t].push_back(*next_owner());
    });
  }
  for (auto& th : pool) th.join();
  std::vector<std::uint64_t> all;
  for (const auto& ids : taken) all.insert(all.end(), ids.begin(), ids.end());
  // Sorting brings equal ids next to each other, so finding no adjacent pair means no id was given
  // twice. The size check, 4 * 2000 = 8000, shows that none was lost.
  std::ranges::sort(all);
  EXPECT_EQ(std::ranges::adjacent_find(all), all.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * each));
}

TEST(Reserve, LowestFreeSlotAndNewGenerations) {
  auto s = fresh();
  const Reservation a = *s.reserve(), b = *s.reserve(), c = *s.reserve();
  // The fields are owner, slot, generation and voice id. Slots, generations and voice ids start at
  // 1.
  EXPECT_EQ((Reservation{s.owner(), 1, 1, 1}), a);
  EXPECT_EQ((Reservation{s.owner(), 3, 1, 3}), c);
  EXPECT_TRUE(s.abort_unsubmitted(b));
  const Reservation again = *s.reserve();  // slots 1 and 3 held
  // The abort gives slot 2 back but not voice id 2: the slot returns with generation 2 and the
  // voice takes the next id, 4. The new generation is what tells this holder of the slot from the
  // aborted one.
  EXPECT_EQ((Reservation{s.owner(), 2, 2, 4}), again);
  EXPECT_EQ(s.ticket(2).state, Ticket::State::Reserved);
}

TEST(Reserve, The97thFailsAndChangesNothing) {
  auto s = fresh();
  std::vector<Reservation> held;
  for (int i = 0; i < 96; ++i) held.push_back(*s.reserve());
  EXPECT_EQ(s.reserve().error(), Error::LeasesExhausted);
  EXPECT_EQ(text(s.reserve().error()), "Renderer voice leases exhausted.");
  // The two refused calls used up no voice id, so the next success below gets id 97. It lands in
  // slot 41 because held[40] had that slot, and in generation 2 because the slot was used once
  // before.
  EXPECT_EQ(s.last_voice_id(), 96u);
  EXPECT_EQ(s.held_leases(), 96u);
  EXPECT_TRUE(s.abort_unsubmitted(held[40]));
  EXPECT_EQ((Reservation{s.owner(), 41, 2, 97}), *s.reserve());
}

TEST(Reserve, LogicalIdsRunOut) {
  auto s = fresh();
  // With the last id at the maximum, the next one would overflow. The call has to fail without
  // leaving a lease behind, or a slot would stay held with no voice to give it back.
  s.set_last_voice_id_for_test(std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(s.reserve().error(), Error::LogicalIdsExhausted);
  EXPECT_EQ(s.held_leases(), 0u);
}

TEST(Commit, StaleAndMismatchedReservations) {
  auto s = fresh();
  const Reservation r = *s.reserve();
  // A wrong generation and a wrong slot are both refused, and the refusal does not spend the
  // reservation: the matching commit further down still succeeds.
  EXPECT_EQ(s.commit(r, voice_for(r.slot, r.generation + 1)).error(), Error::ReservationMismatch);
  EXPECT_EQ(s.commit(r, voice_for(r.slot + 1, r.generation)).error(), Error::ReservationMismatch);
  EXPECT_EQ(s.live_voices(), 0u);
  ASSERT_TRUE(s.commit(r, voice_for(r.slot, r.generation)));
  // A successful commit spends the reservation, so using it again is stale even with a matching
  // voice.
  EXPECT_EQ(s.commit(r, voice_for(r.slot, r.generation)).error(), Error::StaleReservation);
  Reservation foreign = r;
  foreign.owner += 1000;
  EXPECT_EQ(s.commit(foreign, voice_for(r.slot, r.generation)).error(), Error::StaleReservation);
  EXPECT_EQ(s.allocated_voices(), 1u);
  EXPECT_EQ(s.live_voices(), 1u);
  EXPECT_EQ(s.spare_cells(), 95u);
  ASSERT_TRUE(s.get(r.voice_id));
  EXPECT_EQ(s.get(r.voice_id).value()->slot, r.slot);
}

TEST(Commit, AbortAfterCommitKeepsTheLeaseUntilTheRendererRetiresIt) {
  auto s = fresh();
  const Reservation r = started(s);
  // After the commit the renderer may be using the slot, so an abort no longer frees it.
  EXPECT_FALSE(s.abort_unsubmitted(r));
  EXPECT_TRUE(s.lease(r.slot).held);
  // A retirement must name the exact slot and generation. A late message for another generation,
  // or a slot outside 1 to 96, changes neither the lease nor the count.
  s.renderer_retired(r.slot, r.generation + 1);
  s.renderer_retired(0, r.generation);
  s.renderer_retired(97, r.generation);
  EXPECT_TRUE(s.lease(r.slot).held);
  EXPECT_EQ(s.render_retired(), 0u);
  s.renderer_retired(r.slot, r.generation);
  EXPECT_FALSE(s.lease(r.slot).held);
  EXPECT_EQ(s.ticket(r.slot).state, Ticket::State::Free);
  EXPECT_EQ(s.render_retired(), 1u);
  s.renderer_retired(r.slot, r.generation);  // once only
  EXPECT_EQ(s.render_retired(), 1u);
  EXPECT_EQ(s.reserve()->slot, r.slot);
  // The logical voice outlives its lease.
  EXPECT_TRUE(s.get(r.voice_id));
}

TEST(Commit, ReservedButUnretiredTicketIgnoresRetirement) {
  auto s = fresh();
  const Reservation r = *s.reserve();
  // Until the commit there is nothing for the renderer to retire, so the message is ignored and
  // the slot stays with its reservation.
  s.renderer_retired(r.slot, r.generation);
  EXPECT_TRUE(s.lease(r.slot).held);
  EXPECT_EQ(s.render_retired(), 0u);
}

TEST(Session, SamplesAttachToLiveVoicesOnly) {
  auto s = fresh();
  const Reservation r = started(s, family::Kind::Piano);
  // The session holds one voice, so the next id up is unknown to it.
  EXPECT_EQ(vorn_dsp::message(s.attach_prepared_sources(r.voice_id + 1, 0b101).error()), "unknown voice id");
  // The stock profile sounds modes 0 and 2, mask 0b101. A mask of 0b100 leaves out mode 0 and is
  // refused; the whole mask is accepted.
  EXPECT_EQ(s.attach_prepared_sources(r.voice_id, 0b100).error(), vorn_dsp::Error::InvalidParameter);
  EXPECT_TRUE(s.attach_prepared_sources(r.voice_id, 0b101));
  EXPECT_EQ(s.get(r.voice_id).value()->attached_mask, 0b101u);
}

TEST(Run, UnknownVoicePushesNothing) {
  auto s = fresh();
  Script host;
  // A voice that is not there is answered with false, not with an error, and the host is asked
  // nothing.
  EXPECT_EQ(s.run(7, VoiceRequest::start(), host), ran(false));
  EXPECT_TRUE(host.log.empty());
}

TEST(Run, EndedThenDoneRemovesTheVoice) {
  auto s = fresh();
  const Reservation r = started(s);
  Script host;
  // The voice was not released first: a due timer ends it outright.
  ASSERT_EQ(s.run(r.voice_id, VoiceRequest::timer_due(), host), ran(true));
  const std::string slot = std::to_string(r.slot) + "/" + std::to_string(r.generation);
  // One kind 5 command goes out for each sounding mode, 0 and 2, then a single kind 6 command. The
  // ended notice comes last, after the commands that silence the voice.
  EXPECT_EQ(host.log, (Strings{"cancel sources", "render " + slot + " kind 5 mode 0 0 0 0",
                               "render " + slot + " kind 5 mode 2 0 0 0", "render " + slot + " kind 6 mode 0 0 0 0",
                               "ended " + std::to_string(r.voice_id)}));
  EXPECT_FALSE(s.get(r.voice_id));
  EXPECT_EQ(s.logical_ended(), 1u);
  EXPECT_EQ(s.spare_cells(), 96u);
  // The voice is gone from the table, so a late request gets false, as for an unknown id.
  EXPECT_EQ(s.run(r.voice_id, VoiceRequest::release(), host), ran(false));
  // The lease waits for the renderer.
  EXPECT_TRUE(s.lease(r.slot).held);
}

// Ending voices out of order, past the point where the table gathers its
// ended entries, leaves every other voice found by its id, and an ended
// voice's slot serves a new voice.
TEST(Run, EndingManyVoicesKeepsTheRestFound) {
  auto s = fresh();
  std::vector<Reservation> held;
  for (int i = 0; i < 40; ++i) held.push_back(started(s));
  Script host;
  std::vector<bool> live(held.size(), true);
  std::size_t count = held.size();
  // Ends 24 of the 40 voices, taking them from the front, the back and the middle, which leaves 16
  // live.
  for (const std::size_t i : {0u, 39u, 17u, 1u, 2u, 30u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u,
                              16u, 18u, 19u, 20u, 21u}) {
    ASSERT_EQ(s.run(held[i].voice_id, VoiceRequest::timer_due(), host), ran(true));
    live[i] = false;
    --count;
    ASSERT_EQ(s.live_voices(), count);
    // All 40 ids are looked up after each ending, so an entry lost or wrongly kept shows up at the
    // step that caused it.
    for (std::size_t k = 0; k < held.size(); ++k) ASSERT_EQ(s.get(held[k].voice_id).has_value(), live[k]) << k;
  }
  EXPECT_EQ(s.spare_cells(), 96u - count);
  // Ending a voice leaves its lease held, so slot 1 can be reserved again only after this call. It
  // is then the lowest free slot and comes before the unused 41 to 96.
  s.renderer_retired(held[0].slot, held[0].generation);
  const Reservation again = started(s);
  EXPECT_EQ(again.slot, held[0].slot);
  EXPECT_TRUE(s.get(again.voice_id));
  EXPECT_EQ(s.live_voices(), count + 1);
  s.after_renderer_drop();
  EXPECT_EQ(s.live_voices(), 0u);
  EXPECT_EQ(s.spare_cells(), 96u);
}

TEST(Close, AfterRendererDrop) {
  auto s = fresh();
  const Reservation a = started(s);
  started(s);
  const Reservation pending = *s.reserve();
  s.renderer_retired(a.slot, a.generation);
  s.after_renderer_drop();
  // Of the three leases, the first was retired normally. The committed second one and the pending
  // reservation are torn down by force, which makes 2.
  EXPECT_EQ(s.forced_lease_teardown(), 2u);
  EXPECT_EQ(s.held_leases(), 0u);
  EXPECT_EQ(s.live_voices(), 0u);
  EXPECT_EQ(s.spare_cells(), 96u);
  EXPECT_EQ(s.lease(pending.slot).generation, 0u);
  EXPECT_EQ(text(s.reserve().error()), "Voice session is closed.");
  // Closing also voids reservations made earlier: the commit reports them as stale and the abort
  // has nothing to undo.
  EXPECT_EQ(s.commit(pending, voice_for(pending.slot, pending.generation)).error(), Error::StaleReservation);
  EXPECT_FALSE(s.abort_unsubmitted(pending));
  // A second call finds no leases left and adds nothing to the count.
  s.after_renderer_drop();
  EXPECT_EQ(s.forced_lease_teardown(), 2u);
}

TEST(Run, ClosingDuringTheRunFailsIt) {
  auto s = fresh();
  const Reservation r = started(s);
  Script host;
  // The session is closed from inside the host's answer, while run is still working on the voice.
  // The run has to notice that its voice is gone and give an error when it resumes.
  host.on_now = [&] { s.after_renderer_drop(); };
  EXPECT_EQ(s.run(r.voice_id, VoiceRequest::release(), host).error(),
            "Invalid shared voice-control operation reply.");
}

TEST(Run, FullQueueRollsTheReleaseBack) {
  auto s = fresh();
  const Reservation r = started(s);
  Script host;
  // The first command pushed is already refused, so the release fails after the sources were
  // cancelled and the clock was read.
  host.room = 0;
  EXPECT_EQ(s.run(r.voice_id, VoiceRequest::release(), host).error(),
            "Control queue full; no command was silently dropped.");
  EXPECT_EQ(host.log, (Strings{"cancel sources", "now", "full"}));
  // The voice must not count as released when the renderer was not told, so it is still held.
  EXPECT_TRUE(s.get(r.voice_id).value()->held());
  // Still playable: the next release goes through.
  host.room.reset();
  host.log.clear();
  EXPECT_TRUE(s.run(r.voice_id, VoiceRequest::release(), host).value());
  EXPECT_FALSE(s.get(r.voice_id).value()->held());
  // A release at 0 starts from the onset, at the profile's peak (attack 0.01 s).
  EXPECT_EQ(host.log[2], "release " + std::to_string(r.slot) + "/1 at 1 level 0.8 for 0.5");
}

TEST(Run, FailuresOfTheHostAreReportedWithTheirNames) {
  struct Case {
    const char* name;
    std::function<void(Script&)> setup;
    std::optional<std::uint32_t> instrument;
    VoiceRequest request;
    std::string error;
    // The timer is asked for after the release command was accepted, so that case expects false.
    // The other failures come before any command reaches the queue.
    bool held = true;  // a failure after the release command went out leaves it released
  };
  const Case cases[] = {
      {"cache", [](Script& h) { h.cancel_error = "Evicted"; }, std::nullopt, VoiceRequest::release(),
       "Piano cache: Evicted"},
      {"timer", [](Script& h) { h.timer_error = "Timer table full."; }, std::nullopt, VoiceRequest::release(),
       "Timer table full.", false},
      {"organ release", [](Script&) {}, 6, VoiceRequest::release(std::numeric_limits<double>::infinity()),
       "Organ release failed: Time"},
      {"organ release NaN", [](Script&) {}, 6, VoiceRequest::release(std::numeric_limits<double>::quiet_NaN()),
       "Organ release failed: Time"},
      {"organ stop", [](Script& h) { h.clock = -1.0; }, 6, VoiceRequest::stop(), "Organ stop failed: Time"},
  };
  for (const Case& c : cases) {
    auto s = fresh();
    const Reservation r = started(s, c.instrument ? family::Kind::Organ : family::Kind::Modal, c.instrument);
    Script host;
    c.setup(host);
    // The script answers Done to organ effects, so the organ errors here come from the session's
    // own check of the time: infinity, NaN and a stop at a negative clock are refused.
    EXPECT_EQ(s.run(r.voice_id, c.request, host).error(), c.error) << c.name;
    EXPECT_EQ(s.get(r.voice_id).value()->held(), c.held) << c.name;
  }
}

TEST(Run, OrganKeysEndBeforeTheControlRuns) {
  auto s = fresh();
  const Reservation r = started(s, family::Kind::Organ, 6);
  Script host;
  host.clock = 2.0;
  ASSERT_TRUE(s.run(r.voice_id, VoiceRequest::release(-0.0), host).value());
  // A release with its own time reads no clock, so the organ entry directly follows the source
  // cancellation. The -0 shows that a zero time is passed on with its sign.
  EXPECT_EQ(host.log[1], "organ release 1/1 at -0");
  host.log.clear();
  ASSERT_TRUE(s.run(r.voice_id, VoiceRequest::stop(), host).value());
  // A stop without a time takes the clock's 2, and is still carried out after the earlier release.
  EXPECT_EQ(Strings(host.log.begin(), host.log.begin() + 3), (Strings{"cancel sources", "now", "organ stop 1/1 at 2"}));
  host.log.clear();
  ASSERT_TRUE(s.run(r.voice_id, VoiceRequest::timer_due(), host).value());
  // The key is forgotten when the voice ends, one entry before the last in the log.
  EXPECT_EQ(host.log.end()[-2], "forget organ key 1/1");
  EXPECT_FALSE(s.get(r.voice_id));
}

}  // namespace
}  // namespace vorn_audio_control::session
