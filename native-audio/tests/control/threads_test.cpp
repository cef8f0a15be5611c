// Host parts that meet another thread: the visual events' reader, and an
// offline render copying the custom set while the host installs into it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>
#include <thread>
#include <utility>

#include "instrument/tests/definition_text.h"
#include "native-audio/src/control/custom_set.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/control/visuals.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_audio::control {
namespace {

using Owner = vorn_core::note_bus::Owner;

// What a reader draws: the voices and lights it was told of.
struct Drawn {
  // Keyed by id, so a repeated on overwrites its entry and an off for an unknown id erases
  // nothing.
  std::map<std::uint32_t, double> voices;  // voice id to pitch
  std::map<std::uint32_t, double> lights;  // light id to pitch
};

// This thread publishes 100000 random events into a channel of 4096 while the reader pauses often
// enough to let it fill. Once an event is refused, the publisher owes the reader a Reset followed
// by the voices and lights that are on. The reader clears its drawing at each Reset and builds it
// up again from what follows, so at the end it must match the publisher's own maps, however many
// events were lost between.
TEST(VisualChannel, AReaderThatFallsBehindRedrawsTheWholeStateWithoutAGap) {
  constexpr std::size_t capacity = 4096;
  constexpr int events = 100000;
  auto [sender, receiver] = visuals::channel(capacity);
  VisualPublisher publisher(std::move(sender), 48000);
  std::atomic<bool> settled{false};
  Drawn drawn;
  // These plain variables are written by the reader alone and read here only after join, which
  // makes the writes visible. The sequence starts at 0 because the first event has number 1.
  std::uint64_t last_sequence = 0, last_dropped = 0, resets = 0;
  bool ordered = true, cumulative = true;

  std::thread reader([&] {
    std::minstd_rand random(7);
    auto take = [&] {
      // The bound ends a turn even while the publisher keeps refilling the channel, so the pauses
      // that make the reader fall behind do come.
      for (std::size_t n = 0; n < capacity; ++n) {
        auto event = receiver.try_recv();
        if (!event) return;
        // This holds across a Reset too: a refused event uses up no number, so losses show in the
        // dropped count and not as a gap.
        ordered = ordered && event->sequence == last_sequence + 1;
        last_sequence = event->sequence;
        if (const auto* reset = std::get_if<visual::Reset>(&event->kind)) {
          // The count is cumulative and each Reset follows at least one new loss, so it must
          // strictly grow.
          cumulative = cumulative && reset->dropped > last_dropped;
          last_dropped = reset->dropped;
          ++resets;
          drawn = {};
        } else if (const auto* on = std::get_if<visual::VoiceOn>(&event->kind)) {
          drawn.voices[on->voice] = on->midi;
        } else if (const auto* off = std::get_if<visual::VoiceOff>(&event->kind)) {
          drawn.voices.erase(off->voice);
        } else if (const auto* light = std::get_if<visual::LightOn>(&event->kind)) {
          drawn.lights[light->light] = light->midi;
        } else if (const auto* dark = std::get_if<visual::LightOff>(&event->kind)) {
          drawn.lights.erase(dark->light);
        }
      }
    };
    // A late start, then pauses at random, now and then a long one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Acquire pairs with the release store made once the publisher has nothing left to send.
    while (!settled.load(std::memory_order_acquire)) {
      take();
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 8 == 0 ? 3000 : random() % 400));
    }
    // Events sent after the last turn may still be queued. The publisher is done by now and the
    // channel holds at most its capacity, so a single turn empties it.
    take();
  });

  std::minstd_rand random(11);
  for (int i = 0; i < events; ++i) {
    // Only 128 ids, so events often meet a voice or light that is already on or already off. The
    // pitch depends on the id alone: ids 5 and 65 both get 35.
    const auto id = static_cast<std::uint32_t>(random() % 128);
    const double pitch = 30.0 + id % 60;
    switch (random() % 4) {
      case 0: publisher.publish(visual::VoiceOn{pitch, Owner::player(), id, 0.5}, i, 0); break;
      case 1: publisher.publish(visual::VoiceOff{pitch, Owner::player(), id, vorn_core::note_bus::Retrigger{}}, i, 0); break;
      case 2:
        // The publisher notes sounding voices itself, but its lights are kept by the caller. The
        // map is changed before the publish, since that very call may replay the state and has to
        // find the new light in it.
        publisher.lights().insert_or_assign(id, VisualLight{Owner::drums(), pitch, 0.5, 0.5, 0.4, false});
        publisher.publish(visual::LightOn{id, pitch, Owner::drums(), 0.5, 0.5, 0.4, false}, i, 0);
        break;
      default:
        // An off is sent only for a light that was in the map.
        if (publisher.lights().erase(id) > 0) publisher.publish(visual::LightOff{id, pitch}, i, 0);
        break;
    }
  }
  // The ticks go on flushing until the reader has caught up.
  while (publisher.reset_pending()) {
    // With no further events to set off a retry, only flush can still deliver the Reset and the
    // replay that are owed.
    publisher.flush(events, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  settled.store(true, std::memory_order_release);
  reader.join();

  EXPECT_TRUE(ordered);
  EXPECT_TRUE(cumulative);
  EXPECT_EQ(last_sequence, publisher.published());
  // Without a single Reset the checks above would pass and prove nothing about falling behind.
  EXPECT_GT(resets, 0u) << "the reader never fell behind";
  EXPECT_EQ(last_dropped, publisher.dropped());
  std::map<std::uint32_t, double> voices, lights;
  for (const auto& [id, on] : publisher.sounding()) voices[id] = on.midi;
  for (const auto& [id, light] : publisher.lights()) lights[id] = light.midi;
  EXPECT_EQ(drawn.voices, voices);
  EXPECT_EQ(drawn.lights, lights);
}

// The copier keeps taking copies and emptying them while this thread installs and removes through
// the host. Were anything shared, a removal on one side would take an instrument from the other,
// and that side's own remove would fail.
TEST(CustomSet, ACopyDetachedMidInstallSharesNothingWithTheSet) {
  const auto live = custom_host::Instruments::create();
  // The rig is given this set, so the host installs into the one the copier thread reads.
  auto rig = vorn_test::host::make({true, false, 0.0, live});
  ASSERT_TRUE(rig.has_value());
  std::atomic<bool> done{false};
  bool whole = true;
  std::thread copier([&] {
    while (!done.load(std::memory_order_acquire)) {
      auto copy = live.detached_with([](const vorn_instrument::set::Custom& c) { return c.loaded(); });
      // The copy is a set of its own: emptying it leaves the live one be.
      const auto ids = copy.read([](const auto& set) {
        // The ids are gathered before any removal, because removing while walking customs() would
        // change the list being walked.
        std::vector<std::string> out;
        for (const auto& c : set.customs()) out.push_back(c.id);
        return out;
      });
      for (const auto& id : ids) {
        // The lock is taken for one removal at a time and let go at the end of each pass, before
        // the copy is read again.
        auto held = copy.lock();
        whole = whole && held.set().remove(id).has_value();
      }
      whole = whole && copy.read([](const auto& set) { return set.customs().empty(); });
    }
  });
  // Three rounds with the same twelve ids, so that an id also comes back after its removal.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 12; ++i) {
      const std::string id = "custom-" + std::to_string(i);
      ASSERT_TRUE(rig->host->put_instrument(id, vorn_instrument::test::sine_definition(id)).has_value());
      rig->render();
      rig->acknowledge_plans();
    }
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(rig->host->remove_instrument("custom-" + std::to_string(i)).has_value());
    rig->render();
    rig->acknowledge_plans();
  }
  done.store(true, std::memory_order_release);
  copier.join();
  EXPECT_TRUE(whole);
  EXPECT_TRUE(live.read([](const auto& set) { return set.customs().empty(); }));
}

}  // namespace
}  // namespace vorn_native_audio::control
