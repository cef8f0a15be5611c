/*
 * Drives a Lifecycle through opening, close requests, failed saves, decisions and draining,
 * checking phase, intent and return values along the way. A close request gets a number that the
 * later steps must carry to take effect; a retry normally moves on to the next number, which makes
 * late answers stale. The first tests fix the order of calls on one thread, and later ones add
 * threads to check the acknowledgement wait, the output cut mark and the phases a reader may see.
 */
#include "native-audio/src/lifecycle/lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

namespace {

using namespace vorn_native_audio::lifecycle;
using namespace std::chrono_literals;

// Any outcome but acceptance records a failure without stopping the test and yields 0, so callers
// that ignore the result still check that the request was accepted.
std::uint32_t accepted(const Requested& requested) {
  const auto* accepted = std::get_if<requested::Accepted>(&requested);
  EXPECT_NE(accepted, nullptr);
  return accepted ? accepted->request : 0;
}

// Opening raises the admission number: admit() gives 1 after starting() and opened(), but 0 on an
// object that make() creates ready.
TEST(Lifecycle, StartsAndAdmitsOnceOpened) {
  auto life = Lifecycle::starting();
  EXPECT_EQ(life.phase(), Phase::Starting);
  EXPECT_EQ(life.admit().error(), "The native session is still starting.");
  EXPECT_TRUE(life.opened());
  EXPECT_EQ(life.admit().value(), 1u);
  EXPECT_FALSE(life.opened());
  EXPECT_EQ(Lifecycle::make().phase(), Phase::Ready);
  EXPECT_EQ(Lifecycle::make().admit().value(), 0u);
}

// A pending close keeps its number while its intent can only rise: Window goes up to Quit, and a
// later Window leaves Quit in place. Once allow(1) starts draining the intent is fixed, so Restart
// is answered with Closing but intent() stays Quit.
TEST(Lifecycle, RequestsMergeToTheStrongerIntent) {
  auto life = Lifecycle::make();
  EXPECT_EQ(accepted(life.request_close(Intent::Window)), 1u);
  EXPECT_EQ(life.close_request(), 1u);
  EXPECT_EQ(life.request_close(Intent::Quit), Requested(requested::Pending{Intent::Quit}));
  EXPECT_EQ(life.request_close(Intent::Window), Requested(requested::Pending{Intent::Quit}));
  EXPECT_EQ(life.intent(), Intent::Quit);
  EXPECT_EQ(life.allow(1), Intent::Quit);
  EXPECT_EQ(life.phase(), Phase::Draining);
  EXPECT_EQ(life.close_request(), std::nullopt);
  EXPECT_EQ(life.request_close(Intent::Restart), Requested(requested::Closing{Intent::Restart}));
  EXPECT_EQ(life.intent(), Intent::Quit);
  EXPECT_EQ(life.admit().error(), "The native session is closing.");
}

TEST(Lifecycle, StaleStepsChangeNothing) {
  auto life = Lifecycle::make();
  accepted(life.request_close(Intent::Window));
  ASSERT_TRUE(life.save_failed(1, Phase::Preparing));
  // Retry replaces request 1 by request 2 and returns to Preparing, so an answer still on its way
  // for 1 is refused from here on.
  ASSERT_EQ(life.decide(CloseChoice::Retry).value(), Decided(decided::Retry{2}));
  EXPECT_FALSE(life.frontend_acknowledged(1));
  EXPECT_FALSE(life.frontend_flushed(1));
  EXPECT_FALSE(life.save_failed(1, Phase::Preparing));
  EXPECT_FALSE(life.allow(1));
  EXPECT_FALSE(life.save_failed(2, Phase::Saving));  // not the phase it is in
  EXPECT_EQ(life.phase(), Phase::Preparing);
  EXPECT_TRUE(life.frontend_flushed(2));
  EXPECT_TRUE(life.save_failed(2, Phase::Saving));
  EXPECT_EQ(life.decide(CloseChoice::Discard).value(), Decided(decided::Discard{Intent::Window}));
  EXPECT_TRUE(life.discarded());
  EXPECT_EQ(life.decide(CloseChoice::Discard).error(), "No close decision is pending.");
}

TEST(Lifecycle, KeepOpenCancelsAnOutputChangeAdmittedBefore) {
  auto life = Lifecycle::make();
  // This number stands for work begun before the close request. Keeping the session open raises
  // the number, so commit() refuses the old one and gives an owned lock for the one admitted
  // afterwards.
  const auto before = life.admit().value();
  accepted(life.request_close(Intent::Quit));
  ASSERT_TRUE(life.save_failed(1, Phase::Preparing));
  EXPECT_TRUE(std::holds_alternative<decided::KeepOpen>(life.decide(CloseChoice::KeepOpen).value()));
  EXPECT_EQ(life.intent(), Intent::Window);
  const auto after = life.admit().value();
  EXPECT_GT(after, before);
  EXPECT_EQ(life.commit(before).error(), "This output change was cancelled. Your output is unchanged.");
  auto held = life.commit(after);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->owns_lock());
}

TEST(Lifecycle, EndsAndFails) {
  auto life = Lifecycle::make();
  EXPECT_FALSE(life.flushing());
  EXPECT_FALSE(life.closed());
  EXPECT_TRUE(life.discard_unsaved());
  EXPECT_EQ(life.phase(), Phase::Draining);
  EXPECT_TRUE(life.discarded());
  EXPECT_TRUE(life.flushing());
  EXPECT_TRUE(life.closed());
  EXPECT_FALSE(life.discard_unsaved());
  life.fail();
  EXPECT_EQ(life.phase(), Phase::Failed);
  EXPECT_EQ(std::string(name(life.phase())), "failed");

  auto other = Lifecycle::starting();
  other.close();
  EXPECT_EQ(other.phase(), Phase::Draining);
  EXPECT_TRUE(other.closed());
}

TEST(Lifecycle, DecisionReopens) {
  auto life = Lifecycle::make();
  accepted(life.request_close(Intent::Window));
  ASSERT_TRUE(life.save_failed(1, Phase::Preparing));
  // Opening while a decision is pending returns to Ready and drops the decision, so KeepOpen finds
  // none to answer.
  EXPECT_TRUE(life.opened());
  EXPECT_EQ(life.phase(), Phase::Ready);
  EXPECT_EQ(life.decide(CloseChoice::KeepOpen).error(), "No close decision is pending.");
}

TEST(Lifecycle, RetryAtTheLastNumberDiscardsNothing) {
  constexpr auto last = std::numeric_limits<std::uint32_t>::max();
  auto life = Lifecycle::make();
  life.set_request_for_test(last - 1);
  EXPECT_EQ(accepted(life.request_close(Intent::Quit)), last);
  ASSERT_TRUE(life.frontend_acknowledged(last));
  ASSERT_TRUE(life.save_failed(last, Phase::Preparing));
  // No 32-bit number follows 4294967295, so the retry reuses it instead of wrapping to 0. The
  // earlier acknowledgement must then be forgotten, or the wait below would end as answered.
  EXPECT_EQ(life.decide(CloseChoice::Retry).value(), Decided(decided::Retry{last}));
  EXPECT_EQ(life.phase(), Phase::Preparing);
  EXPECT_FALSE(life.discarded());
  EXPECT_EQ(life.intent(), Intent::Quit);
  // The page is asked again: the retried request waits for its answer.
  EXPECT_TRUE(life.frontend_timed_out(last, 1ms));
  ASSERT_TRUE(life.save_failed(last, Phase::Preparing));
  ASSERT_TRUE(std::holds_alternative<decided::KeepOpen>(life.decide(CloseChoice::KeepOpen).value()));
  EXPECT_EQ(accepted(life.request_close(Intent::Window)), last);
  EXPECT_EQ(life.phase(), Phase::Preparing);
  EXPECT_FALSE(life.discarded());
}

TEST(Lifecycle, TimedOutOnlyWhenNobodyAnswers) {
  auto life = Lifecycle::make();
  accepted(life.request_close(Intent::Window));
  ASSERT_TRUE(life.frontend_acknowledged(1));
  const auto start = std::chrono::steady_clock::now();
  // The acknowledgement is already in, so the wait must end at once; the 5 s bound leaves room for
  // a slow machine.
  EXPECT_FALSE(life.frontend_timed_out(1, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(life.frontend_timed_out(7, 10s));

  auto quiet = Lifecycle::make();
  accepted(quiet.request_close(Intent::Window));
  const auto waited = std::chrono::steady_clock::now();
  EXPECT_TRUE(quiet.frontend_timed_out(1, 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - waited, 20ms);
}

TEST(Lifecycle, AnotherThreadsAcknowledgementWakesTheWait) {
  auto life = Lifecycle::make();
  accepted(life.request_close(Intent::Window));
  ASSERT_TRUE(life.save_failed(1, Phase::Preparing));
  ASSERT_EQ(life.decide(CloseChoice::Retry).value(), Decided(decided::Retry{2}));
  std::atomic<bool> waiting{false};
  std::thread page([&] {
    while (!waiting.load()) std::this_thread::yield();
    // A stale answer must not end the wait; the current one must.
    EXPECT_FALSE(life.frontend_acknowledged(1));
    EXPECT_TRUE(life.frontend_acknowledged(2));
  });
  // The flag only says that the wait is about to start, so the acknowledgement may land before or
  // during it. Both orders must give false.
  waiting.store(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(life.frontend_timed_out(2, 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50s);
  page.join();
}

TEST(Lifecycle, CutsFromTwoThreadsKeepTheLater) {
  auto life = Lifecycle::make();
  // Each thread writes its own element and the joins precede the reads, so the vector needs no
  // lock.
  std::vector<std::uint64_t> before(2);
  std::thread a([&] { before[0] = life.cut_output(); });
  std::thread b([&] { before[1] = life.cut_output(); });
  a.join();
  b.join();
  EXPECT_EQ(life.cuts(), 2u);
  const auto cut = life.cut_at();
  EXPECT_NE(cut, 0u);
  // One of them saw no cut; the other saw one no later than the mark.
  EXPECT_TRUE(before[0] == 0 || before[1] == 0);
  EXPECT_LE(std::max(before[0], before[1]), cut);
  // Output resumes only for an instant strictly after the cut: cut itself leaves the mark, cut + 1
  // clears it. The calls return the mark they found, so the third gives 0.
  EXPECT_EQ(life.resume_output_after(cut), cut);
  EXPECT_EQ(life.cut_at(), cut);
  EXPECT_EQ(life.resume_output_after(cut + 1), cut);
  EXPECT_EQ(life.cut_at(), 0u);
  EXPECT_EQ(life.resume_output_after(cut + 2), 0u);
  EXPECT_EQ(life.output_fault().load(), 0u);
}

TEST(Lifecycle, PhaseReadersSeeOnlyPhasesTheWritersWentThrough) {
  auto life = Lifecycle::make();
  std::atomic<bool> done{false};
  std::atomic<std::uint32_t> seen{0};
  std::thread reader([&] {
    while (!done.load()) {
      const auto phase = life.phase();
      seen.fetch_or(1u << static_cast<unsigned>(phase));
    }
  });
  std::thread requester([&] {
    for (int i = 0; i < 500; ++i) (void)life.request_close(Intent::Window);
  });
  std::thread allower([&] {
    for (int i = 0; i < 500; ++i)
      if (const auto request = life.close_request()) (void)life.save_failed(*request, Phase::Preparing);
  });
  std::thread decider([&] {
    for (int i = 0; i < 500; ++i) (void)life.decide(i % 2 ? CloseChoice::Retry : CloseChoice::KeepOpen);
  });
  requester.join();
  allower.join();
  decider.join();
  done.store(true);
  reader.join();
  // The mask is 22, from bits 1, 2 and 4. No thread flushes, allows or discards, so a phase
  // outside it is one the writers never entered.
  constexpr std::uint32_t allowed = (1u << 1) | (1u << 2) | (1u << 4);
  EXPECT_EQ(seen.load() & ~allowed, 0u);
  EXPECT_FALSE(closing(life.phase()));
  EXPECT_FALSE(life.discarded());
}

}  // namespace
