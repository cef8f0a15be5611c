/*
 * Runs instrument selection as a dialogue: a Selection starts an Operation, which hands out one
 * effect at a time and waits for the reply before going on. Host plays the other side, answering
 * from preset fields and logging the effects, so tests can compare their exact order. Catalog
 * questions are answered by the Selection itself and the rest by Host. Several hosts may share one
 * Selection, which is how a later command overtakes an earlier one still under way.
 */
#include "core/src/instrument_selection/selection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/src/instrument_catalog/instrument_catalog.h"

namespace {

using namespace vorn_core::instrument_selection;
using Names = std::vector<std::string>;

// Takes the policies from the real catalog and names glass as the fallback for unknown ids.
// by_id() is dereferenced unchecked, so the ids listed here must exist.
Catalog native_catalog() {
  Catalog c;
  for (const char* id : {"glass", "wurlitzer", "vibraphone", "waves", "ice", "rhodes", "organ", "piano", "lofi"})
    c.policies.push_back(vorn_core::instrument_catalog::by_id(id)->selection_policy());
  c.fallback = "glass";
  return c;
}

FieldValue number(double v) { return FieldValue(v); }

// Answers as the native host does with fixed load answers, and logs every effect.
struct Host {
  explicit Host(Selection& s) : selection(s) {}
  // Held by reference, so the Selection must outlive the host. Pending state, generation and the
  // follow flag live there and are shared by hosts built on it.
  Selection& selection;
  std::string current = "glass";
  bool looper = true;
  double armed = 2;
  // Keyed by track number. A MaybeText entry may hold an id, an empty text or no text, and the
  // code under test tells these apart.
  std::map<int, Reply> track_instruments;  // absent: Nothing
  FieldValue base = number(0);
  bool load_ok = true;
  std::vector<Effect> log;
  // May run a whole second command on the same Selection while the first waits for this answer.
  std::function<void(const Effect&)> before;  // runs before the answer

  Reply answer(const Effect& e) {
    // Logged before the hook runs, so the effect that triggered a nested command is already in the
    // list.
    log.push_back(e);
    if (before) before(e);
    // The catalog goes first: names, known ids and sample use have no branch below and would
    // otherwise get a plain Unit.
    if (auto r = selection.catalog_reply(e)) return *r;
    if (std::holds_alternative<AskLooper>(e)) return reply::Bool{looper};
    if (std::holds_alternative<AskArmedTrack>(e)) return reply::Value{number(armed)};
    if (auto* t = std::get_if<AskTrackInstrument>(&e)) {
      const double* n = t->track.as_number();
      // A track that is not a number finds no entry and is answered with Nothing.
      auto it = n ? track_instruments.find(static_cast<int>(*n)) : track_instruments.end();
      return it == track_instruments.end() ? Reply{reply::Nothing{}} : it->second;
    }
    if (std::holds_alternative<AskCurrent>(e) || std::holds_alternative<AskActive>(e)) return reply::Text{current};
    // Later AskCurrent and AskActive replies must name the new instrument, so the choice is stored
    // before the Unit reply at the end.
    if (auto* c = std::get_if<Choose>(&e)) current = c->id;
    if (auto* s = std::get_if<AskSound>(&e)) return reply::Value{number(static_cast<double>(s->kind))};
    // Incoming sounds are offset by 10 so that a test can tell them from outgoing ones: Reverb,
    // kind 3, is 3 going out and 13 coming in.
    if (auto* s = std::get_if<AskIncomingSound>(&e)) return reply::Value{number(10.0 + static_cast<double>(s->kind))};
    // No stored sound, which sends the operation on to LoadDefaultSound.
    if (std::holds_alternative<AskStoredSound>(e)) return reply::Bool{false};
    if (std::holds_alternative<AskLoadRange>(e)) return reply::Range{number(0), number(127)};
    if (std::holds_alternative<AskLoadBase>(e)) return reply::Value{base};
    if (std::holds_alternative<StartLoading>(e)) return reply::Bool{true};
    if (std::holds_alternative<LoadRange>(e)) return reply::Bool{load_ok};
    return reply::Unit{};
  }

  // The first advance carries no reply because nothing has been asked yet; after that, the answer
  // to one effect fetches the next. The loop ends on any other kind of step, so a failure is
  // returned as well as a finish.
  Step run(Command command) {
    Operation op = selection.start(std::move(command));
    Step step = op.advance(std::nullopt);
    while (step.kind == Step::Kind::Effect) step = op.advance(answer(*step.effect));
    return step;
  }

  Names names() const {
    Names out;
    for (const auto& e : log) out.emplace_back(name(e));
    return out;
  }
  // Copies the logged effects of one type, in the order they came.
  template <class E>
  std::vector<E> all() const {
    std::vector<E> out;
    for (const auto& e : log)
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
  }
};

bool finished_with(const Step& s, const Outcome& o) {
  return s.kind == Step::Kind::Finished && s.outcome && *s.outcome == o;
}

TEST(InstrumentSelection, CatalogReplies) {
  Selection s(0, native_catalog());
  // A count of 0 still gives one track.
  EXPECT_EQ(s.tracks(), 1u);
  auto name_reply = s.catalog_reply(AskName{"nothing-here"});
  ASSERT_TRUE(name_reply);
  // An unknown id takes the fallback's name, whereas AskKnown below still says false for it.
  EXPECT_EQ(std::get<reply::Text>(*name_reply).value, "Glass");
  EXPECT_TRUE(std::get<reply::Bool>(*s.catalog_reply(AskUsesSamples{"piano"})).value);
  EXPECT_FALSE(std::get<reply::Bool>(*s.catalog_reply(AskKnown{"nothing-here"})).value);
  EXPECT_FALSE(s.catalog_reply(AskCurrent{}));
  Selection empty(1, Catalog{});
  // Without a matching policy or fallback there is no name to give, so the question stays
  // unanswered, yet AskKnown can still be answered with false.
  EXPECT_FALSE(empty.catalog_reply(AskName{"glass"}));
  EXPECT_FALSE(std::get<reply::Bool>(*empty.catalog_reply(AskKnown{"glass"})).value);

  // Pins the number of effects and the position of the last one, so inserting or reordering
  // alternatives shows up here.
  static_assert(std::variant_size_v<Effect> == 32);
  EXPECT_EQ(Effect(FollowPending{}).index(), 31u);
}

TEST(InstrumentSelection, SelectingTheCurrentInstrumentGoesStraightToChoose) {
  Selection s(6, native_catalog());
  Host host(s);
  // The armed track, 2, already has glass, which is why the list below has no SetTrackInstrument.
  // ReleasePlayer and the handover are also absent because the player's instrument does not
  // change.
  host.track_instruments[2] = reply::MaybeText{"glass"};
  const Step step = host.run(Select{"glass"});
  EXPECT_TRUE(finished_with(step, outcome::Bool{true}));
  EXPECT_EQ(host.names(), (Names{"AskLooper", "Refresh", "AskCurrent", "Choose", "AskArmedTrack", "AskTrackInstrument",
                                 "AskName", "ShowName", "ApplyMixer", "ApplyMinimumRelease", "SettingsChanged",
                                 "ChoiceApplied", "TracksChanged", "AskActive", "AskUsesSamples", "ShowStatus"}));
  EXPECT_EQ(host.all<ShowName>().front().name, "Glass");
  EXPECT_EQ(host.all<ShowStatus>().front().text, "");
  EXPECT_FALSE(s.state().use()->pending);
}

TEST(InstrumentSelection, SelectingASampledInstrumentHandsOverAndLoads) {
  Selection s(2, native_catalog());
  Host host(s);
  host.armed = 1;
  const Step step = host.run(Select{"piano"});
  EXPECT_TRUE(finished_with(step, outcome::Bool{true}));
  // The order carries meaning: old sounds are read and saved while glass is still chosen, and the
  // incoming ones are applied before Choose. Loading comes last, after the tracks and the display
  // have been updated.
  EXPECT_EQ(host.names(),
            (Names{"AskLooper", "Refresh", "AskCurrent", "ReleasePlayer", "AskCurrent",
                   // keep the old instrument on track 0 (track 1 is armed)
                   "AskLooper", "AskArmedTrack", "AskTrackInstrument", "SetTrackInstrument", "AskArmedTrack",
                   "Refresh", "HandoverBegin", "HandoverReady", "AskSound", "AskSound", "AskSound", "AskSound",
                   "SaveSound", "AskStoredSound", "LoadDefaultSound", "AskIncomingSound", "ApplySound",
                   "AskIncomingSound", "ApplySound", "AskIncomingSound", "ApplySound", "AskIncomingSound",
                   "ApplySound", "Choose", "AskArmedTrack", "AskTrackInstrument", "AskArmedTrack",
                   "SetTrackInstrument", "AskName", "ShowName", "ApplyMixer", "ApplyMinimumRelease",
                   "SettingsChanged", "ChoiceApplied", "TracksChanged", "AskActive", "AskUsesSamples", "ShowStatus",
                   "AskLoadRange", "AskLoadBase", "StartLoading", "LoadRange", "ShowStatus"}));
  // Track 0 has no instrument of its own and would follow the player to piano, so glass is written
  // to it first. The armed track gets piano only after the choice.
  EXPECT_EQ(host.all<SetTrackInstrument>().front(), (SetTrackInstrument{"glass", number(0)}));
  EXPECT_EQ(host.all<SetTrackInstrument>().back(), (SetTrackInstrument{"piano", number(1)}));
  EXPECT_EQ(host.all<SaveSound>().front(), (SaveSound{number(0), number(1), number(2), number(3)}));
  EXPECT_EQ(host.all<ApplySound>().back(), (ApplySound{number(13), SoundKind::Reverb}));
  EXPECT_EQ(host.all<LoadRange>().front(), (LoadRange{number(0), number(127)}));
  const auto statuses = host.all<ShowStatus>();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].text, "Loading piano…");
  EXPECT_EQ(statuses[1].text, "");
}

TEST(InstrumentSelection, LoadBaseWidensTheRange) {
  struct Case {
    FieldValue base;
    double high;
  };
  // Base 60 widens the upper end from 127 to 141; NaN and the text "60" are not usable numbers and
  // leave it at 127.
  const Case cases[] = {{number(60), 141}, {number(std::nan("")), 127}, {FieldValue::text("60"), 127}};
  for (const auto& c : cases) {
    Selection s(1, native_catalog());
    Host host(s);
    // Starting on piano skips the handover, but the samples are still loaded.
    host.current = "piano";
    host.base = c.base;
    host.run(Select{"piano"});
    EXPECT_EQ(host.all<LoadRange>().front(), (LoadRange{number(0), number(c.high)})) << c.high;
  }
}

TEST(InstrumentSelection, AFailedLoadAsksForARetry) {
  Selection s(1, native_catalog());
  Host host(s);
  host.current = "piano";
  host.load_ok = false;
  EXPECT_TRUE(finished_with(host.run(Select{"piano"}), outcome::Bool{false}));
  // The choice itself stands; it is the load result that turns the outcome to false and produces
  // this text.
  EXPECT_EQ(host.all<ShowStatus>().back().text, "Piano could not load. Select it again to retry.");
}

TEST(InstrumentSelection, ASupersededSelectStopsAtItsNextCheck) {
  {
    Selection s(1, native_catalog());
    Host host(s);
    Host inner(s);
    // Starts a second Select on the shared Selection just as the first is about to release the
    // player. The inner host has no hook, so this nests once.
    host.before = [&](const Effect& e) {
      if (std::holds_alternative<ReleasePlayer>(e)) {
        EXPECT_TRUE(finished_with(inner.run(Select{"glass"}), outcome::Bool{true}));
      }
    };
    const Step step = host.run(Select{"organ"});
    EXPECT_TRUE(finished_with(step, outcome::Bool{false}));
    // The outer operation gets as far as Choose and then finds it has been overtaken, so it
    // updates no tracks or display and finishes with false.
    EXPECT_EQ(host.names().back(), "Choose");
    EXPECT_FALSE(s.state().use()->pending);
    // Two Select commands were started, and the generation counts both.
    EXPECT_EQ(s.state().use()->generation, 2u);
  }
  {
    Selection s(1, native_catalog());
    Host host(s);
    host.current = "piano";
    Host inner(s);
    inner.current = "piano";
    host.before = [&](const Effect& e) {
      if (std::holds_alternative<StartLoading>(e)) inner.run(Select{"piano"});
    };
    // Overtaken during loading, the outer command still reports the load's own result, true, but
    // leaves out the closing status so that it cannot overwrite the newer one's.
    EXPECT_TRUE(finished_with(host.run(Select{"piano"}), outcome::Bool{true}));
    EXPECT_EQ(host.names().back(), "LoadRange");
    EXPECT_EQ(host.all<ShowStatus>().size(), 1u);  // only "Loading piano…"
  }
}

TEST(InstrumentSelection, KeepLeavesTheArmedTrackAndOwnedTracksAlone) {
  Selection s(6, native_catalog());
  Host host(s);
  host.track_instruments[1] = reply::MaybeText{std::nullopt};
  host.track_instruments[3] = reply::MaybeText{""};
  host.track_instruments[4] = reply::MaybeText{"organ"};
  EXPECT_TRUE(finished_with(host.run(Keep{"vorn-glass"}), outcome::Done{}));
  // The armed track is asked for again for each of the six tracks, so a change of arming in the
  // middle of the run would be noticed.
  EXPECT_EQ(host.all<AskArmedTrack>().size(), 6u);
  std::vector<double> asked, set;
  for (const auto& a : host.all<AskTrackInstrument>()) asked.push_back(*a.track.as_number());
  for (const auto& a : host.all<SetTrackInstrument>()) set.push_back(*a.track.as_number());
  EXPECT_EQ(asked, (std::vector<double>{0, 1, 3, 4, 5}));
  // Tracks 0 and 5 have no entry and 1 has no text, so they are set. Track 3 is left alone: for
  // Keep an empty text counts as already set, unlike in the Track command below.
  EXPECT_EQ(set, (std::vector<double>{0, 1, 5}));

  // An empty text is no instrument of one's own when asking what a track plays.
  Host tracker(s);
  tracker.track_instruments[3] = reply::MaybeText{""};
  EXPECT_TRUE(finished_with(tracker.run(Track{number(3)}), outcome::Text{"glass"}));
  tracker.track_instruments[3] = reply::MaybeText{"organ"};
  EXPECT_TRUE(finished_with(tracker.run(Track{number(3)}), outcome::Text{"organ"}));
}

TEST(InstrumentSelection, SetTrack) {
  Selection s(6, native_catalog());
  Host host(s);
  // For the armed track nothing is written; the outcome hands the id back as a Switch for the
  // caller to carry out.
  EXPECT_TRUE(finished_with(host.run(SetTrack{"organ", number(2)}), outcome::Switch{"organ"}));
  EXPECT_TRUE(host.all<SetTrackInstrument>().empty());

  Host unknown(s);
  EXPECT_TRUE(finished_with(unknown.run(SetTrack{"nothing-here", number(0)}), outcome::Bool{false}));
  EXPECT_EQ(unknown.names(), (Names{"AskLooper", "AskKnown"}));

  Host other(s);
  EXPECT_TRUE(finished_with(other.run(SetTrack{"organ", number(0)}), outcome::Bool{true}));
  // An unarmed track is written directly, and its load asks for no base and shows no status.
  EXPECT_EQ(other.names(), (Names{"AskLooper", "AskKnown", "AskArmedTrack", "SetTrackInstrument", "TracksChanged",
                                  "AskLoadRange", "StartLoading", "LoadRange"}));
}

TEST(InstrumentSelection, FollowAndSettle) {
  Selection s(6, native_catalog());
  Host host(s);
  EXPECT_TRUE(finished_with(host.run(Follow{}), outcome::Done{}));
  // While the follow flag is set, a second Follow finishes without another FollowPending.
  EXPECT_TRUE(finished_with(host.run(Follow{}), outcome::Done{}));
  EXPECT_EQ(host.names(), (Names{"FollowPending"}));
  EXPECT_TRUE(s.state().use()->follow);

  EXPECT_TRUE(finished_with(host.run(Settle{}), outcome::Done{}));  // the armed track has none of its own
  // Settle clears the flag even when there is nothing to switch to.
  EXPECT_FALSE(s.state().use()->follow);
  host.track_instruments[2] = reply::MaybeText{"glass"};
  EXPECT_TRUE(finished_with(host.run(Settle{}), outcome::Done{}));  // the same as the player's
  host.track_instruments[2] = reply::MaybeText{"organ"};
  // A Switch comes out only when the armed track has its own instrument and it differs from the
  // player's.
  EXPECT_TRUE(finished_with(host.run(Settle{}), outcome::Switch{"organ"}));
}

TEST(InstrumentSelection, DisposeWrongRepliesAndWaiting) {
  Selection s(6, native_catalog());
  Operation op = s.start(Select{"organ"});
  Step step = op.advance(std::nullopt);
  ASSERT_EQ(step.kind, Step::Kind::Effect);
  // Advancing without a reply is harmless: the operation stays where it is and asks nothing twice.
  EXPECT_EQ(op.advance(std::nullopt).kind, Step::Kind::Idle);  // still waiting for its reply
  s.dispose();
  step = op.advance(reply::Bool{true});
  // Disposal is noticed at the next reply, even a valid one. After that failure the operation
  // stays Idle, and new operations fail on their first advance.
  EXPECT_EQ(step.kind, Step::Kind::Failed);
  EXPECT_EQ(step.failure, Failure::Disposed);
  EXPECT_EQ(op.advance(std::nullopt).kind, Step::Kind::Idle);
  EXPECT_EQ(s.start(Follow{}).advance(std::nullopt).failure, Failure::Disposed);

  Selection fresh(1, native_catalog());
  Operation wrong = fresh.start(Select{"organ"});
  wrong.advance(std::nullopt);
  step = wrong.advance(reply::Text{"yes"});  // AskLooper wants a Bool
  EXPECT_EQ(step.kind, Step::Kind::Failed);
  EXPECT_EQ(step.failure, Failure::InvalidReply);
  EXPECT_STREQ(text_form(*step.failure), "InvalidReply");
  // A reply of the wrong type ends the operation and leaves no selection pending.
  EXPECT_FALSE(fresh.state().use()->pending);
}

}  // namespace
