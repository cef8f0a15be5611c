// The looper as a host drives it: operations, the dispatcher, disposal and
// the basic requests.
#include <gtest/gtest.h>

#include <cmath>

#include "core/tests/looper/host.h"

namespace {

using namespace looper_test;
using E = lp::Effect;
using R = lp::Response;

// Steps operations by hand or through Host::run. An Operation is first advanced without a reply,
// then once with the answer to each effect it yields, until it finishes or fails. Because it can
// stay suspended at an effect, another command may change the looper in between, which the timer
// case relies on. The remaining cases fix how replies of the wrong kind, host errors and refused
// requests come back to the caller.
TEST(LooperOperation, ZeroTracksBecomeSixAndAreWrittenBack) {
  lp::Settings s;
  s.tracks = 0;
  s.growing_tracks = false;
  const lp::Looper looper = lp::Looper::create(s);
  // create writes the corrected count into the caller's own settings, so s itself changes.
  EXPECT_EQ(s.tracks, 6u);
  EXPECT_EQ(looper.state().use()->tracks_in_use(), 6u);
  EXPECT_EQ(looper.state().use()->muted.size(), 6u);
}

// Once finished, an operation ignores further advances, with or without a reply, and does not
// finish a second time.
TEST(LooperOperation, AnswersWaitingAfterItsEnd) {
  Host host;
  const lp::Looper looper = make_looper();
  lp::Operation op = looper.begin_at(lp::Command::Snapshot{});
  EXPECT_TRUE(std::holds_alternative<lp::Outcome::Finished>(op.advance(std::nullopt).kind));
  EXPECT_TRUE(std::holds_alternative<lp::Outcome::Waiting>(op.advance(std::nullopt).kind));
  EXPECT_TRUE(std::holds_alternative<lp::Outcome::Waiting>(op.advance(lp::Reply::Done{}).kind));
}

// These commands ask the host for nothing, so no Host is needed and no reply is ever given.
TEST(LooperOperation, SynchronousCommandsFinishOnTheFirstAdvance) {
  const lp::Looper looper = make_looper();
  for (lp::Command c : {lp::Command(lp::Command::Snapshot{}), lp::Command(lp::Command::TrackInfo{}),
                        lp::Command(lp::Command::Takes{0}), lp::Command(lp::Command::BatchBegin{})}) {
    lp::Operation op = looper.begin_at(std::move(c));
    EXPECT_TRUE(std::holds_alternative<lp::Outcome::Finished>(op.advance(std::nullopt).kind));
  }
}

TEST(LooperOperation, DisposedLooperRefusesEveryCommandButDispose) {
  Host host;
  const lp::Looper looper = make_looper();
  ASSERT_TRUE(host.run(looper, lp::Command::Dispose{}));
  for (lp::Command c : {lp::Command(lp::Command::Play{}), lp::Command(lp::Command::Snapshot{}),
                        lp::Command(lp::Command::Query{lp::Query{lp::Query::Kind::Length, 0}})}) {
    auto r = host.run(looper, std::move(c));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), lp::HostError::disposed());
  }
  // Clearing removes what the first Dispose sent. The second one must succeed and send nothing.
  host.log.clear();
  EXPECT_TRUE(host.run(looper, lp::Command::Dispose{}));
  EXPECT_TRUE(host.log.empty());
}

TEST(LooperOperation, TimerStartedForADisposedLooperIsCancelledOnce) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(4, {note(1, 0)}));
  lp::Operation play = looper.begin_at(lp::Command::Play{});
  lp::Outcome o = play.advance(std::nullopt);
  // Carry the play up to its timer request, then dispose before answering.
  while (const lp::Effect* e = o.effect()) {
    // Leaving before the answer keeps the play suspended with its timer request still open.
    if (std::holds_alternative<E::StartTimer>(e->kind)) break;
    o = play.advance(host.answer(*e));
  }
  ASSERT_TRUE(o.effect() && std::holds_alternative<E::StartTimer>(o.effect()->kind));
  ASSERT_TRUE(host.run(looper, lp::Command::Dispose{}));
  // The host has already started timer 7 when the reply comes in, so the play asks for its
  // cancellation before it fails. Without that, the timer would keep running for a disposed
  // looper.
  lp::Outcome refused = play.advance(lp::Reply::Timer{7});
  ASSERT_TRUE(refused.effect());
  EXPECT_EQ(std::get<E::CancelTimer>(refused.effect()->kind).id, 7u);
  // The answer to the cancel ends the operation with the disposed error, and no second cancel
  // follows.
  lp::Outcome failed = play.advance(lp::Reply::Done{});
  ASSERT_TRUE(std::holds_alternative<lp::Outcome::Failed>(failed.kind));
  EXPECT_EQ(std::get<lp::Outcome::Failed>(failed.kind).error, lp::HostError::disposed());
}

TEST(LooperOperation, NumberRefusesDoneAndAFailingBarEndsKeepPhraseBeforeItPastes) {
  const lp::Looper looper = make_looper();
  lp::Command keep = lp::Command::KeepPhrase{{}, 0, 0, lp::instrument_id("piano")};
  {
    Host host;
    // Done carries no number, so the meter request turns it into invalid_reply.
    host.answer_with<E::Meter>(lp::Reply::Done{});
    auto r = host.run(looper, keep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), lp::HostError::invalid_reply());
    EXPECT_EQ(host.log.size(), 1u);
  }
  {
    Host host;
    // A host failure is passed on unchanged as host(1). The log of one entry shows that the
    // command stopped at the meter request in both cases.
    host.fail<E::Meter>();
    auto r = host.run(looper, keep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), lp::HostError::host(1));
    EXPECT_EQ(host.log.size(), 1u);
  }
}

TEST(LooperOperation, UnitTakesAnyReplyAsSuccess) {
  // A Changed notice answered with a number still succeeds.
  Host host;
  // Changed needs no value back, so the kind of reply does not matter, unlike the meter request
  // above.
  host.answer_with<E::Changed>(lp::Reply::Number{1});
  const lp::Looper looper = make_looper();
  EXPECT_TRUE(host.run(looper, lp::Command::Load{lp::Document(loop_of(4, {note(1, 0)})), {}}));
}

TEST(LooperOperation, RefusedEditsAnswerNeutralValuesAndSendNothing) {
  Host host;
  const lp::Looper looper = make_looper();
  // On an empty looper these edits have nothing to act on. They answer false, 0 and no indexes as
  // successful results, not as errors.
  auto flag = host.run(looper, lp::Command::RemoveTrack{});
  ASSERT_TRUE(flag);
  EXPECT_FALSE(std::get<R::Flag>(flag->kind).value);
  auto number = host.run(looper, lp::Command::DeleteNotes{{1, 2}});
  ASSERT_TRUE(number);
  EXPECT_EQ(std::get<R::Number>(number->kind).value, 0);
  auto pasted = host.run(looper, lp::Command::RegionsPaste{});
  ASSERT_TRUE(pasted);
  EXPECT_FALSE(std::get<R::Pasted>(pasted->kind).indexes);
  EXPECT_TRUE(host.log.empty());
}

TEST(LooperOperation, QueriesCheckTrackNumbers) {
  Host host;
  const lp::Looper looper = make_looper();
  // The flags are set directly in the state, which keeps the log empty for the last check.
  looper.state().use()->muted[2] = true;
  looper.state().use()->quantize[2] = 0.25;
  const auto ask = [&](lp::Query::Kind k, double n) { return *host.run(looper, lp::Command::Query{lp::Query{k, n}}); };
  EXPECT_TRUE(std::get<R::Flag>(ask(lp::Query::Kind::Muted, 2).kind).value);
  // Track 2 is muted and quantized, so 2.5 would answer true and 0.25 if it were cut down to 2.
  // 6.0 is one past the last track.
  for (const double bad : {2.5, -1.0, std::nan(""), 6.0}) {
    EXPECT_FALSE(std::get<R::Flag>(ask(lp::Query::Kind::Muted, bad).kind).value) << bad;
    EXPECT_EQ(std::get<R::Number>(ask(lp::Query::Kind::Quantized, bad).kind).value, 0) << bad;
    EXPECT_FALSE(std::get<R::Instrument>(ask(lp::Query::Kind::Instrument, bad).kind).id) << bad;
  }
  const auto cycle = std::get<R::Range>(ask(lp::Query::Kind::Cycle, 0).kind);
  EXPECT_EQ(cycle.start, 0);
  EXPECT_EQ(cycle.end, 0);
  // Without a loop the beat is absent, not 0, while the cycle is an empty range.
  EXPECT_FALSE(std::get<R::MaybeNumber>(ask(lp::Query::Kind::Beat, 0).kind).value);
  EXPECT_TRUE(host.log.empty());
}

}  // namespace
