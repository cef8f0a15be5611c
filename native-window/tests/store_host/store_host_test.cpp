/*
 * Drives a native session store through update, flush and dispose, and checks the object graph
 * behind it. The tests build a store with fresh(), then use objects() to read the roots, the arena
 * and the queue directly. A patch that changes something replaces the session and state roots and
 * queues a delivery, which flush_notifications() hands back as a SessionSnapshot. The fixed ids
 * and object counts tie the tests to what creation allocates and to the collection of unreachable
 * objects.
 */
#include "native-window/src/store_host/session_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test-support/src/store/effect_table.h"

namespace vorn_native_window::store_host {
namespace {

using vorn_core::take::HostReference;

NativeSessionStore fresh() {
  auto made = NativeSessionStore::create();
  // EXPECT, because gtest's ASSERT returns void and cannot be used in a function that returns a
  // store.
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  return std::move(*made);
}

std::vector<std::string> keys_of(NativeObjects& o, const FieldValue& target) {
  return std::get<st::reply::Keys>(o.effect(st::effect::OwnKeys{target})).keys;
}

std::uint32_t id_of(const FieldValue& v) { return v.as_reference()->id; }

// Key and sound are fixed, so expected snapshots repeat "Chromatic" and "Glass"; only tempo and
// note vary.
ReadoutPatch readout(std::optional<double> bpm, std::string note) {
  return ReadoutPatch{bpm, std::move(note), "Chromatic", "Glass"};
}

TEST(NativeStoreHost, AnswersTheSharedEffectTable) {
  // Binds the shared table to this host: make() allocates in the store's own arena and answer()
  // runs the effect on the same objects, so references from one are valid in the other. The
  // factory below gives out a new store each time it is called.
  struct Adapter : vorn_test::store::Objects {
    NativeSessionStore s = fresh();
    FieldValue make(vorn_test::store::Members members, bool array) override {
      return s.objects().arena.allocate(std::move(members), array);
    }
    st::Reply answer(st::Effect effect) override { return s.objects().effect(std::move(effect)); }
  };
  vorn_test::store::expect_effect_table([] { return std::make_unique<Adapter>(); });
}

TEST(NativeStoreHost, ANewStoreHoldsTheSessionGraphAndItsSubscription) {
  auto s = fresh();
  auto& o = s.objects();
  // The ids follow allocation order, so an allocation added ahead of these roots during creation
  // shifts all three numbers.
  EXPECT_EQ(id_of(o.settings_root), 4u);
  EXPECT_EQ(id_of(o.session_root), 5u);
  EXPECT_EQ(id_of(o.state_root), 6u);
  // Vectors are compared, so the order of the keys counts as well as their names.
  EXPECT_EQ(keys_of(o, o.session_root),
            (std::vector<std::string>{"scene", "look", "readout", "mute", "metronomeOn", "recording", "midi", "panel",
                                      "inputReady", "loading", "played", "recordStatus"}));
  EXPECT_EQ(keys_of(o, o.get(o.session_root, "readout")), (std::vector<std::string>{"note", "bpm", "key", "sound"}));
  EXPECT_EQ(keys_of(o, o.state_root), (std::vector<std::string>{"settings", "session"}));
  EXPECT_EQ(o.subscriptions.size(), 1u);
  EXPECT_EQ(o.snapshot(), SessionSnapshot{});
  // The six and the subscription's path list; nothing else survived.
  EXPECT_EQ(o.arena.objects().size(), 7u);
}

TEST(NativeStoreHost, PatchesWriteWhatTheyCarryAndEachChangeIsDeliveredOnce) {
  auto s = fresh();
  // A nullopt member leaves the stored value alone: the second and fifth are absent here, so the
  // record status stays empty and played stays false.
  ASSERT_TRUE(s.update({readout(120.0, "A4"), std::nullopt, false, true, std::nullopt}));
  SessionSnapshot expected{120.0, "A4", "Chromatic", "Glass", "", false, true, false};
  EXPECT_EQ(s.objects().snapshot(), expected);
  auto delivered = s.flush_notifications();
  ASSERT_TRUE(delivered) << delivered.error();
  EXPECT_EQ(*delivered, std::vector<SessionSnapshot>{expected});
  // The first flush emptied the queue, so a second one succeeds with an empty list.
  EXPECT_EQ(s.flush_notifications().value(), std::vector<SessionSnapshot>{});

  // Only `played`; a readout without a tempo writes null.
  ASSERT_TRUE(s.update({std::nullopt, std::nullopt, std::nullopt, std::nullopt, true}));
  expected.played = true;
  EXPECT_EQ(s.objects().snapshot(), expected);
  ASSERT_TRUE(s.update({readout(std::nullopt, ""), "Draining", std::nullopt, std::nullopt, std::nullopt}));
  expected.bpm.reset();
  expected.note_name.clear();
  expected.record_status = "Draining";
  EXPECT_EQ(s.objects().snapshot(), expected);
  // Two patches before a flush: the store queues one delivery for both.
  EXPECT_EQ(s.flush_notifications().value(), std::vector<SessionSnapshot>{expected});

  // The same patch again changes nothing and tells no one.
  ASSERT_TRUE(s.update({readout(std::nullopt, ""), "Draining", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(s.objects().queued, 0u);
}

TEST(NativeStoreHost, AnUpdateReplacesTheSessionAndStateAndCollectsWhatNoRootReaches) {
  auto s = fresh();
  auto& o = s.objects();
  // The ids are copied as numbers because updates replace the roots that o exposes.
  const auto session = id_of(o.session_root);
  const auto state = id_of(o.state_root);
  for (int i = 0; i < 50; ++i) {
    // The tempo differs on each turn, so no update is a repeat that changes nothing. The last turn
    // has i = 49 and writes 60 + 49 = 109, the value checked at the end.
    ASSERT_TRUE(s.update({readout(60.0 + i, "C4"), std::nullopt, i % 2 == 0, std::nullopt, std::nullopt}));
    ASSERT_TRUE(s.flush_notifications());
  }
  EXPECT_GT(id_of(o.session_root), session);
  // The state refers to the session, and its higher id shows it was allocated after the session it
  // holds.
  EXPECT_GT(id_of(o.state_root), id_of(o.session_root));
  EXPECT_FALSE(o.arena.objects().contains(session));
  EXPECT_FALSE(o.arena.objects().contains(state));
  EXPECT_EQ(o.arena.objects().size(), 7u) << "the roots' graph and the path list only";
  EXPECT_EQ(o.snapshot().bpm, 109.0);
}

TEST(NativeStoreHost, ReadoutsThatAreNoObjectOrHoldBrokenTextReadSafely) {
  auto s = fresh();
  auto& o = s.objects();
  // Three wrong values at once: a lone high surrogate in the note, text where the tempo should be
  // a number, and a number where the key should be text.
  const FieldValue broken = o.arena.allocate({{"note", FieldValue(FieldValue::Text{0xD800, u'a'})},
                                              {"bpm", FieldValue::text("fast")},
                                              {"key", FieldValue(1.0)}});
  const FieldValue patch = o.arena.allocate({{"readout", broken}, {"loading", FieldValue(1.0)}});
  // The effect is sent directly because the typed patch of update() has no way to carry values of
  // the wrong type.
  ASSERT_TRUE(std::holds_alternative<st::reply::Unit>(o.effect(st::effect::MergeSession{patch})));
  const auto read = o.snapshot();
  // The lone surrogate reads as U+FFFD, three bytes in UTF-8. The literal is split because "a" is
  // a hex digit and would otherwise join the last escape.
  EXPECT_EQ(read.note_name, "\xEF\xBF\xBD" "a");
  EXPECT_FALSE(read.bpm);
  EXPECT_EQ(read.key, "");
  // The stored 1.0 is not taken as true; only the type decides here.
  EXPECT_FALSE(read.loading);

  const FieldValue flat = o.arena.allocate({{"readout", FieldValue(3.0)}});
  (void)o.effect(st::effect::MergeSession{flat});
  EXPECT_EQ(o.snapshot().note_name, "");
  EXPECT_FALSE(o.snapshot().bpm);
}

TEST(NativeStoreHost, StoreFailuresAndDisposalAreTold) {
  auto s = fresh();
  auto committed = s.execute(st::request::Commit{FieldValue(1.0)});
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error(),
            "Native application store: Host(" +
                vorn_core::take::text_form(FieldValue::text(
                    "Unsupported native session host effect: persistence is not part of this native session host")) +
                ")");
  s.dispose();
  EXPECT_TRUE(s.disposed());
  // After disposal, update and execute return an error, while a flush still succeeds with nothing
  // to deliver.
  EXPECT_EQ(s.update({}).error(), "Native session store has been disposed");
  EXPECT_EQ(s.execute(st::request::Deliver{}).error(), "Native session store has been disposed");
  EXPECT_EQ(s.flush_notifications().value(), std::vector<SessionSnapshot>{});
  // A second dispose must be harmless, and the arena stays empty after it.
  s.dispose();
  EXPECT_TRUE(s.objects().arena.objects().empty());
}

}  // namespace
}  // namespace vorn_native_window::store_host
