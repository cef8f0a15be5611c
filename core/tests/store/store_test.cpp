/*
 * Drives the session store through its requests and checks three things: the host effects it asks
 * for, the state it leaves and the failures it returns. The store does no host work itself. It
 * hands out an effect, the host answers with a reply, and the host's log holds a text for each
 * effect, so the assertions compare log slices. Changes gather as path and revision pairs in the
 * store's state until a delivery matches them against the subscriptions and clears them.
 * NativeSessionStore pairs a store with the native host, while Scripted lets a test replace single
 * replies.
 */
#include "core/src/store/store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/tests/store/native_host.h"

namespace st = vorn_core::store;
using vorn_core::take::FieldValue;
using vorn_core::take::HostReference;
using vorn_core_test::store::NativeObjects;
using vorn_core_test::store::NativeSessionStore;

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Copies the log entries from index `from` on. Callers take the log's size just before a request,
// so the result is that request's effects alone; `from` must not exceed the log's size.
std::vector<std::string> tail(const std::vector<std::string>& log, std::size_t from) {
  return {log.begin() + static_cast<std::ptrdiff_t>(from), log.end()};
}

// The native host with some effects answered by the test.
struct Scripted : NativeObjects {
  // Returning nullopt, or leaving this empty, passes the effect on to the native host.
  std::function<std::optional<st::Reply>(const st::Effect&)> answer;
  st::Reply effect(st::Effect e) override {
    if (answer)
      if (auto r = answer(e)) {
        // A scripted reply bypasses the base class, so the effect is logged here; otherwise
        // assertions on the log would miss it.
        log.push_back(vorn_core_test::store::describe(e));
        return *r;
      }
    // The effect is moved from only here, after the script has looked at it by reference.
    return NativeObjects::effect(std::move(e));
  }
};

// Returns a copy of the recorded paths, each with the revision of its latest change, in the order
// they are kept.
std::vector<std::pair<std::string, double>> changes(const st::Store& s) { return s.state().use()->changes; }

TEST(SessionStore, TheScriptedHostAnswersTheSharedEffectTable) {
  // Forwards the shared table's two hooks to a real native host. The factory passed below builds a
  // new adapter per call, so one call's objects cannot leak into the next.
  struct Adapter : vorn_test::store::Objects {
    NativeSessionStore s = NativeSessionStore::make({}).value();
    FieldValue make(vorn_test::store::Members members, bool array) override {
      return s.host.make(std::move(members), array);
    }
    st::Reply answer(st::Effect effect) override { return s.host.effect(std::move(effect)); }
  };
  vorn_test::store::expect_effect_table([] { return std::make_unique<Adapter>(); });
}

TEST(SessionStore, NewSubscribesToTheSessionAndKeepsNoSnapshot) {
  auto s = NativeSessionStore::make({{"a", FieldValue(1.0)}}).value();
  // The subscription is added and marked as having seen revision 0 before its path list is read.
  // The single HasIndex and GetIndex pair shows a list of one element.
  EXPECT_EQ(s.host.log, (std::vector<std::string>{"AddKeysSubscription(1)", "SetSeen(1, 0)", "SubscriptionKind",
                                                   "SubscriptionKeys", "Length", "HasIndex", "GetIndex"}));
  auto state = s.store.state().use();
  EXPECT_EQ(state->subscriptions, std::vector<std::uint32_t>{1});
  EXPECT_FALSE(state->snapshot);
}

TEST(SessionStore, APatchRecordsEachChangedMemberThenTheSessionAndNotifiesOnce) {
  auto s = NativeSessionStore::make({{"a", FieldValue(1.0)}, {"b", FieldValue::text("x")}}).value();
  ASSERT_TRUE(s.update({{"a", FieldValue(2.0)}, {"b", FieldValue::text("y")}}));
  // Each changed member takes its own revision, a gets 1 and b gets 2, and the closing "session"
  // record takes the last one, 2, without raising it further.
  EXPECT_EQ(changes(s.store), (std::vector<std::pair<std::string, double>>{
                                  {"session.a", 1}, {"session.b", 2}, {"session", 2}}));
  EXPECT_EQ(s.store.state().use()->revision, 2);
  // Three records lead to a single queued delivery.
  EXPECT_EQ(std::count(s.host.log.begin(), s.host.log.end(), "Queue"), 1);
  EXPECT_EQ(s.host.pending, 1u);

  auto snapshots = s.flush_notifications().value();
  // The recorded paths go out together in one notification, in the order they were recorded.
  EXPECT_EQ(s.host.log.back(), R"(Notify(1, ["session.a","session.b","session"]))");
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(*snapshots[0].as_object(),
            (FieldValue::Object{{"a", FieldValue(2.0)}, {"b", FieldValue::text("y")}}));
  // A finished delivery clears the records and returns to Idle, so the next change can queue
  // again.
  EXPECT_TRUE(changes(s.store).empty());
  EXPECT_EQ(s.store.state().use()->delivery, st::Delivery::Idle);
}

TEST(SessionStore, AnUnchangedPatchOnlyReads) {
  auto s = NativeSessionStore::make({{"a", FieldValue(1.0)}}).value();
  // Building the store has already logged effects, so the position is remembered to leave them
  // out.
  const std::size_t before = s.host.log.size();
  ASSERT_TRUE(s.update({{"a", FieldValue(1.0)}}));
  // The member is read twice, once for each side of the comparison. Equal numbers need no further
  // question, and neither a merge nor a queue follows.
  EXPECT_EQ(tail(s.host.log, before), (std::vector<std::string>{"OwnKeys", "Root(1)", "Get(a)", "Get(a)"}));
  EXPECT_TRUE(changes(s.store).empty());
  EXPECT_EQ(s.host.pending, 0u);
}

// One member from `old` to `now`: is it a change, and which host effects did
// the comparison need?
// Enough paths to regrow the record index several times and make its
// probes collide: one record per path, first-change order, the latest
// revision for `change` and the larger one for `owe`, and a clean start
// after the records are forgotten.
TEST(SessionStore, ChangeRecordsStayOnePerPathInFirstChangeOrder) {
  // The state is used on its own here, since recording changes needs no host.
  st::State s;
  std::vector<std::pair<std::string, double>> expected;
  for (int i = 0; i < 300; ++i) {
    s.change("session.m" + std::to_string(i), i);
    expected.emplace_back("session.m" + std::to_string(i), i);
  }
  // Changing every third path again must update its record in place: "session.m3" stays at index 3
  // while its revision goes from 3 to 1003.
  for (int i = 0; i < 300; i += 3) {
    s.change("session.m" + std::to_string(i), 1000 + i);
    expected[static_cast<std::size_t>(i)].second = 1000 + i;
  }
  // "session.m1" held 1 and rises to 5000, "session.m2" keeps 2 because -1 is lower, and "session"
  // has no record yet, so it is appended at the end.
  s.owe({{"session.m1", 5000}, {"session.m2", -1}, {"session", 7}});
  expected[1].second = 5000;
  expected.emplace_back("session", 7);
  EXPECT_EQ(s.changes, expected);
  // Forgetting must clear the lookup along with the list, or "session.m7" would still resolve to
  // its old position. Its second change then updates the first record to 3 instead of moving it
  // behind "session".
  s.forget_changes();
  s.change("session.m7", 1);
  s.change("session", 2);
  s.change("session.m7", 3);
  EXPECT_EQ(s.changes, (std::vector<std::pair<std::string, double>>{{"session.m7", 3}, {"session", 2}}));
}

TEST(SessionStore, SameValueCases) {
  struct Case {
    const char* what;
    // These are functions because an object value has to be made in the host of the case's own
    // store, which does not exist until the loop runs.
    std::function<FieldValue(NativeObjects&)> old_value, new_value;
    bool changed;
    std::vector<std::string> asked;  // effects after the two reads
  };
  auto v = [](FieldValue x) { return [x](NativeObjects&) { return x; }; };
  auto object = [](bool array) {
    return [array](NativeObjects& h) { return h.make({{"k", FieldValue(1.0)}}, array); };
  };
  // Two plain objects with equal members need the longest comparison: both are tested for being
  // objects and arrays, both key lists are read, and then k is looked up and read on each side.
  const std::vector<std::string> objects{"IsObject", "IsObject", "IsArray", "IsArray", "OwnKeys", "OwnKeys",
                                         "Has",      "Get(k)",   "Get(k)"};
  // Numbers compare so that NaN equals itself and the two zeros differ. References with the same
  // id are equal whatever their second field holds, without asking the host. Two arrays count as
  // changed even with equal members, and the questions stop at the first IsArray; two differing
  // texts stop at the first IsObject.
  const std::vector<Case> cases = {
      {"+0 to -0", v(FieldValue(0.0)), v(FieldValue(-0.0)), true, {}},
      {"NaN to NaN", v(FieldValue(nan)), v(FieldValue(nan)), false, {}},
      {"same reference id", v(FieldValue(HostReference{7, true})), v(FieldValue(HostReference{7, false})), false, {}},
      {"undefined to object", v(FieldValue()), object(false), true, {}},
      {"equal objects", object(false), object(false), false, objects},
      {"arrays", object(true), object(true), true, {"IsObject", "IsObject", "IsArray"}},
      {"two texts", v(FieldValue::text("a")), v(FieldValue::text("b")), true, {"IsObject"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = NativeSessionStore::make({}).value();
    FieldValue old_value = c.old_value(s.host);
    // The old value is put straight into the session root, so that no patch records a change
    // before the one under test.
    s.host.roots[1] = s.host.make({{"m", old_value}});
    s.host.rebuild_state();
    FieldValue patch = s.host.make({{"m", c.new_value(s.host)}});
    const std::size_t before = s.host.log.size();
    ASSERT_TRUE(s.execute(st::request::SetSession{patch}));
    auto log = tail(s.host.log, before);
    // Guards the iterator arithmetic below, which would run past the end of a shorter log.
    ASSERT_GE(log.size(), 4u);
    // An unchanged case never merges, so the search then yields the end of the log and the slice
    // runs to there.
    const auto end = std::find(log.begin(), log.end(), "MergeSession");
    // The four skipped entries are OwnKeys, Root(1) and the two reads of m; what remains up to the
    // merge is the comparison's own work.
    EXPECT_EQ(std::vector<std::string>(log.begin() + 4, end), c.asked);
    EXPECT_EQ(!changes(s.store).empty(), c.changed);
  }
}

TEST(SessionStore, PathListsMatchWholePartsAndReadTheirLengthDown) {
  struct Case {
    // The length is a host value, not a count, so that fractions, NaN and undefined can be tried.
    FieldValue length;
    std::vector<std::string> paths;
    const char* changed;
    bool told;
  };
  // A path matches itself and whatever lies below it at a dot: "session" covers "session.a" but
  // not "sessions", and "settings.bpm" is not told of "settings". A length of 2.7 is cut to 2,
  // which hides the "session" at index 2. With NaN, -1, infinity or undefined the subscription
  // stays untold although element 0 would match.
  const std::vector<Case> cases = {
      {FieldValue(1.0), {"session"}, "session.a", true},
      {FieldValue(1.0), {"session"}, "sessions", false},
      {FieldValue(1.0), {"settings"}, "settings.bpm", true},
      {FieldValue(1.0), {"settings.bpm"}, "settings", false},
      {FieldValue(2.7), {"x", "y", "session"}, "session", false},  // read as two elements
      {FieldValue(3.0), {"x", "y", "session"}, "session", true},
      {FieldValue(nan), {"session"}, "session", false},
      {FieldValue(-1.0), {"session"}, "session", false},
      {FieldValue(std::numeric_limits<double>::infinity()), {"session"}, "session", false},
      {FieldValue(), {"session"}, "session", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.changed) + " against " + c.paths.back() + ", length " +
                 vorn_core::take::text_form(c.length));
    auto s = NativeSessionStore::make({}).value();
    std::vector<std::pair<std::string, FieldValue>> members;
    // Builds an array the way the host holds one: elements under their decimal index as key,
    // followed by a length member that need not agree with them.
    for (std::size_t i = 0; i < c.paths.size(); ++i) members.emplace_back(std::to_string(i), FieldValue::text(c.paths[i]));
    members.emplace_back("length", c.length);
    s.host.subscriptions[1].paths = s.host.make(std::move(members), true);
    // Recording directly allows paths that no session patch would produce. Revision 1 is above the
    // 0 the subscription has seen, so the path match alone decides.
    s.store.state().use()->change(c.changed, 1);
    s.host.log.clear();
    ASSERT_TRUE(s.execute(st::request::Deliver{}));
    // The empty check must come first, because back() on an empty log is undefined behaviour.
    EXPECT_EQ(!s.host.log.empty() && s.host.log.back().starts_with("Notify"), c.told);
  }
}

TEST(SessionStore, SubscriptionsSeeOnlyLaterRevisionsAndIdsAreNeverReused) {
  auto s = NativeSessionStore::make({{"a", FieldValue(1.0)}}).value();
  ASSERT_TRUE(s.update({{"a", FieldValue(2.0)}}));  // revision 1, before the second subscription
  auto second = s.execute(st::request::SubscribeKeys{}).value();
  EXPECT_EQ(std::get<st::outcome::Subscribed>(second).id, 2u);
  // Id 2 is free again after this, yet the next subscription gets 3, because ids come from a
  // counter that does not go back.
  ASSERT_TRUE(s.execute(st::request::Unsubscribe{2}));
  EXPECT_EQ(std::get<st::outcome::Subscribed>(s.execute(st::request::SubscribeKeys{}).value()).id, 3u);
  s.host.log.clear();
  ASSERT_TRUE(s.flush_notifications());
  // Subscription 1 saw revision 0 and is told; 3 saw revision 1 and is not.
  EXPECT_EQ(std::count_if(s.host.log.begin(), s.host.log.end(), [](auto& l) { return l.starts_with("Notify(1"); }), 1);
  EXPECT_EQ(std::count_if(s.host.log.begin(), s.host.log.end(), [](auto& l) { return l.starts_with("Notify(3"); }), 0);
  // With nothing recorded, a delivery sends nothing at all.
  s.host.log.clear();
  ASSERT_TRUE(s.execute(st::request::Deliver{}));
  EXPECT_TRUE(s.host.log.empty());
  // Unsubscribing an id that is not subscribed still asks the host.
  s.host.log.clear();
  ASSERT_TRUE(s.execute(st::request::Unsubscribe{9}));
  EXPECT_EQ(s.host.log.front(), "RemoveSubscription");
}

TEST(SessionStore, RestoreWithSettingsIsRefusedByTheNativeHost) {
  auto s = NativeSessionStore::make({}).value();
  // The null session brings no merge, which leaves the settings as the part that is assigned and
  // then persisted.
  FieldValue value = s.host.make({{"session", FieldValue::null()}, {"settings", s.host.make({})}});
  s.host.log.clear();
  auto r = s.execute(st::request::Restore{value});
  ASSERT_FALSE(r);
  std::string units;
  // The failure prints a host text as a list of UTF-16 code units in decimal, so the expected
  // message is spelled out unit by unit.
  for (char16_t u : std::u16string(u"Unsupported native session host effect: persistence is not part of this native session host"))
    units += (units.empty() ? "" : ", ") + std::to_string(static_cast<int>(u));
  EXPECT_EQ(r.error(), "Native application store: Host(Text([" + units + "]))");
  EXPECT_EQ(std::count(s.host.log.begin(), s.host.log.end(), "MergeSession"), 0);
  EXPECT_EQ(std::count(s.host.log.begin(), s.host.log.end(), "Assign"), 1);
  // The refused Persist is the last effect: the request ends there, with the settings already
  // assigned and not rolled back.
  EXPECT_EQ(s.host.log.back(), "Persist(Bool(false))");
  // The commit counted before it asked.
  EXPECT_TRUE(s.store.state().use()->settings_changed);
}

TEST(SessionStore, TheArenaKeepsOnlyWhatRootsOutcomeAndPathListsReach) {
  auto s = NativeSessionStore::make({{"a", FieldValue(1.0)}}).value();
  EXPECT_EQ(s.host.arena.size(), 4u);  // settings, session, state, the path list
  // Each update makes a patch object and a new session object. The size staying at 4 shows that
  // the replaced ones are collected after each request.
  for (double x : {2.0, 3.0, 4.0}) ASSERT_TRUE(s.update({{"a", FieldValue(x)}}));
  EXPECT_EQ(s.host.arena.size(), 4u);
  auto state = s.execute(st::request::ReadState{}).value();
  // A value handed back as an outcome must outlive its request, or the caller would hold a dead
  // reference.
  EXPECT_TRUE(s.host.live(std::get<st::outcome::Value>(state).value));
  s.dispose();
  EXPECT_TRUE(s.host.arena.empty());
  EXPECT_EQ(s.execute(st::request::ReadState{}).error(), "Native session store has been disposed");
}

TEST(SessionStore, SettingsChangesWithAndWithoutASnapshot) {
  // Without a snapshot a settings change is the one path "settings".
  {
    auto s = NativeSessionStore::make({}).value();
    s.host.subscriptions[1].paths = s.host.make({{"0", FieldValue::text("settings")}, {"length", FieldValue(1.0)}}, true);
    FieldValue next = s.host.make({{"bpm", FieldValue(90.0)}});
    ASSERT_TRUE(s.execute(st::request::ReplaceSettings{next}));
    ASSERT_TRUE(s.flush_notifications());
    EXPECT_EQ(s.host.log.back(), R"(Notify(1, ["settings"]))");
  }
  // A subscription to one settings member makes the store keep a snapshot,
  // and each changed, added or removed member is its own path; a NaN member
  // counts as changed at every delivery.
  Scripted h;
  h.roots[0] = h.make({{"bpm", FieldValue(nan)}, {"gone", FieldValue(1.0)}});
  h.roots[1] = h.make({});
  h.rebuild_state();
  // The native host would supply its own path list, so this script stores one for "settings.bpm"
  // before it replies. The list has to be in place by then, since the store reads it right after
  // adding the subscription.
  h.answer = [&](const st::Effect& e) -> std::optional<st::Reply> {
    if (auto* a = std::get_if<st::effect::AddKeysSubscription>(&e)) {
      h.subscriptions[a->id] = {h.make({{"0", FieldValue::text("settings.bpm")}, {"length", FieldValue(1.0)}}, true), 0};
      return st::reply::Keys{};
    }
    return std::nullopt;
  };
  st::Store store;
  ASSERT_TRUE(st::run(store, st::request::SubscribeKeys{}, h));
  ASSERT_TRUE(store.state().use()->snapshot);
  // The root is swapped without a request, so only a comparison with the snapshot can find what
  // differs.
  h.roots[0] = h.make({{"bpm", FieldValue(nan)}, {"new", FieldValue(2.0)}});
  // The native host refuses to persist, so a Host failure is expected here. The commit still
  // counts as a settings change, and that gives the next delivery something to send.
  ASSERT_TRUE(st::run(store, st::request::Commit{FieldValue(true)}, h).error().kind == st::Failure::Kind::Host);
  ASSERT_TRUE(st::run(store, st::request::Deliver{}, h));
  // Members of the new settings come first in their own order, then removed ones, then "settings"
  // itself. The subscription names just "settings.bpm" but receives the full list.
  EXPECT_EQ(h.log.back(), R"(Notify(1, ["settings.bpm","settings.new","settings.gone","settings"]))");
  // Removing the last such subscription drops the snapshot.
  ASSERT_TRUE(st::run(store, st::request::Unsubscribe{1}, h));
  EXPECT_FALSE(store.state().use()->snapshot);
}

TEST(SessionStore, RefusalsAndWrongRepliesEndTheRequest) {
  Scripted h;
  h.roots[0] = h.make({});
  h.answer = [](const st::Effect& e) -> std::optional<st::Reply> {
    // Root needs a value in reply, so Unit is the wrong kind and ends the request as an invalid
    // reply.
    if (std::holds_alternative<st::effect::Root>(e)) return st::reply::Unit{};
    return std::nullopt;
  };
  st::Store store;
  EXPECT_EQ(st::run(store, st::request::ReadState{}, h).error(), st::Failure::invalid_reply());
  h.answer = [](const st::Effect&) -> std::optional<st::Reply> { return st::reply::Thrown{FieldValue::text("no")}; };
  auto thrown = st::run(store, st::request::ReadState{}, h);
  // The thrown text is carried inside the failure: n and o are the units 110 and 111.
  EXPECT_EQ(st::text_form(thrown.error()), "Host(Text([110, 111]))");

  // A delivery whose notification is refused reports it, and a refused
  // report owes every record back.
  store.state().use()->subscriptions = {1, 2};
  store.state().use()->change("session", 1);
  int reports = 0;
  h.answer = [&](const st::Effect& e) -> std::optional<st::Reply> {
    if (std::holds_alternative<st::effect::Visit>(e)) return st::reply::Thrown{FieldValue(1.0)};
    // The first report is accepted, so the delivery goes on to subscription 2; the second is
    // refused. The casts give both branches of the conditional one type.
    if (std::holds_alternative<st::effect::Report>(e)) return ++reports == 1 ? st::Reply(st::reply::Unit{}) : st::Reply(st::reply::Thrown{FieldValue(2.0)});
    return std::nullopt;
  };
  auto delivered = st::run(store, st::request::Deliver{}, h);
  // The value comes from the refused report, 2.0, not from the refused visit, 1.0.
  EXPECT_EQ(st::text_form(delivered.error()), "Host(Number(2.0))");
  EXPECT_EQ(reports, 2);
  // The record returns with its old revision and the delivery is Idle again, so a later delivery
  // can still send it.
  EXPECT_EQ(changes(store), (std::vector<std::pair<std::string, double>>{{"session", 1}}));
  EXPECT_EQ(store.state().use()->delivery, st::Delivery::Idle);
}

TEST(SessionStore, OperationsAndDisposal) {
  st::Store store;
  // A finished operation stalls and drops what it is given.
  auto op = store.start(st::request::DefaultState{});
  auto done = op.advance(std::nullopt);
  ASSERT_TRUE(std::holds_alternative<st::step::Done>(done));
  EXPECT_EQ(std::get<st::outcome::State>(*std::get<st::step::Done>(done).result).state->status, "idle");
  EXPECT_TRUE(std::holds_alternative<st::step::Stalled>(op.advance(st::reply::Unit{})));
  // Waiting for a reply that is not given stalls without losing the effect.
  auto reading = store.start(st::request::ReadState{});
  EXPECT_TRUE(std::holds_alternative<st::Effect>(reading.advance(std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<st::step::Stalled>(reading.advance(std::nullopt)));
  // Disposing fails the request in the middle at its next effect, and every
  // later request before it sends anything; ids stay used.
  store.state().use()->last_subscription = 4;
  // The second call checks that disposing twice does no harm.
  store.dispose();
  store.dispose();
  // The awaited reply is supplied, but the store was disposed in between, so the operation
  // finishes with that failure instead of using it.
  auto step = reading.advance(st::reply::Value{FieldValue()});
  EXPECT_EQ(std::get<st::step::Done>(step).result.error(), st::Failure::disposed());
  NativeObjects h;
  EXPECT_EQ(st::run(store, st::request::SubscribeKeys{}, h).error(), st::Failure::disposed());
  EXPECT_TRUE(h.log.empty());
  EXPECT_EQ(store.state().use()->last_subscription, 4u);
}

TEST(SessionStore, TwoCommitsQueueOneDelivery) {
  st::Store store;
  Scripted s;
  s.answer = [](const st::Effect& e) -> std::optional<st::Reply> {
    // Accepts what the native host refuses, so that both commits succeed.
    if (std::holds_alternative<st::effect::Persist>(e)) return st::reply::Unit{};
    return std::nullopt;
  };
  ASSERT_TRUE(st::run(store, st::request::Commit{FieldValue(1.0)}, s));
  ASSERT_TRUE(st::run(store, st::request::Commit{FieldValue(2.0)}, s));
  // The second commit finds a delivery already queued and adds none, though both revision counters
  // step once per commit.
  EXPECT_EQ(s.pending, 1u);
  EXPECT_EQ(store.state().use()->revision, 2);
  EXPECT_EQ(store.state().use()->settings_revision, 2);
  // Replacing the settings with their own reference only reads the root.
  s.roots[0] = s.make({});
  s.log.clear();
  auto same = st::run(store, st::request::ReplaceSettings{s.roots[0]}, s).value();
  EXPECT_TRUE(std::holds_alternative<st::outcome::Value>(same));
  EXPECT_EQ(s.log, std::vector<std::string>{"Root(0)"});
}

}  // namespace
