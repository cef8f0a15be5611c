// The MIDI keyboard on the in-process bus with the real host: listing,
// following a keyboard that leaves and returns, the back-off, the packet
// bounds and overflow, generations, packet times and observe-only.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "native-audio/src/control/host.h"
#include "native-window/src/midi/midi.h"
#include "platform/src/midi/bus.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_window::midi {
namespace {

namespace json = vorn_base::json;
using vorn_native_audio::control::Host;
using vorn_platform::midi::Bus;
using vorn_test::host::Rig;

// Declaration order matters here: midi is built from bus, so bus must come first. Destruction runs
// the other way, so midi goes before the bus and the rig whose host it was used with.
struct Fixture {
  explicit Fixture(Rig r) : rig(std::move(r)) {}
  Rig rig;
  Bus bus;
  Midi midi{bus};
  Host& host() { return *rig.host; }
  // One control tick at `seconds` of control time, then the input's pump.
  void tick(double seconds, bool observe = false) {
    // The host gets the time first, because midi.pump is given no time of its own; the refresh and
    // back-off tests rely on this order. A failed ASSERT leaves only this helper, not the test
    // that called it.
    ASSERT_TRUE(host().pump(seconds).has_value());
    const auto pumped = midi.pump(host(), observe);
    ASSERT_TRUE(pumped.has_value()) << pumped.error();
  }
  // Flushes after the send so that the packet has passed through the bus before the test goes on.
  // It is then only queued; a later tick plays it, which is how several tests slip a select, reset
  // or panic in between.
  void send(std::uint32_t id, std::vector<std::uint8_t> bytes) {
    ASSERT_TRUE(bus.send(id, std::move(bytes)));
    bus.flush();
  }
  // Counts over the host's whole event list, so the result is a running total. It does not fall
  // when a note is released: the observe-only test goes from 1 to 2 after its first note has
  // ended.
  std::size_t voice_ons() const {
    std::size_t n = 0;
    for (const auto& row : rig.host->events().rows)
      if (json::find_str(row, "kind") == "voice-on") ++n;
    return n;
  }
};

// The caller owns the returned pointer; each test wraps it in a unique_ptr at once.
Fixture* make_fixture() {
  auto made = vorn_test::host::make();
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  return new Fixture(std::move(*made));
}

// Both strings are placed inside single quotes of a shell command, so neither may contain a single
// quote. If the pipe does not open or jq prints nothing, the result is empty and the caller's
// comparison fails.
std::string jq(const std::string& document, const std::string& filter) {
  FILE* pipe = ::popen(("printf '%s' '" + document + "' | jq -c '" + filter + "'").c_str(), "r");
  std::string out;
  char buffer[1024];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (pipe) ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(Midi, ANewValueShowsTheWelcomeAndItsThirteenKeysInOrder) {
  std::unique_ptr<Fixture> f(make_fixture());
  const auto state = f->midi.snapshot();
  EXPECT_FALSE(state.enabled);
  EXPECT_FALSE(state.input);
  EXPECT_FALSE(state.chosen);
  EXPECT_TRUE(state.devices.empty());
  EXPECT_EQ(state.status, "Your MIDI keyboard plays the selected instrument.");
  EXPECT_EQ(state.overflows, 0u);
  EXPECT_FALSE(state.error);
  const std::string text = vorn_core::midi_input::to_json(state);
  // keys_unsorted gives the keys in document order, where jq's plain keys would sort them and hide
  // a change of order.
  EXPECT_EQ(jq(text, "keys_unsorted"),
            R"(["enabled","input","chosen","devices","configuration","status","held","pedalled","sustain","wheel",)"
            R"("messages","overflows","error"])");
}

TEST(Midi, ConnectOpensTheFirstListedKeyboardButNeverOurOwnOutput) {
  std::unique_ptr<Fixture> f(make_fixture());
  // These three sources must all be passed over: two under our own name and one whose name cannot
  // be read. The device list below therefore starts with Keys, although it was plugged fourth.
  f->bus.plug("VORN");
  f->bus.plug("VORN VORN");
  f->bus.plug(std::nullopt);  // a display name that cannot be read
  const auto keys = f->bus.plug("Keys");
  const auto other = f->bus.plug("Other");
  // The preferred device is not on the bus, so connect falls back to the first listed one. The
  // opened keyboard then takes the place of the preference as the chosen one.
  ASSERT_TRUE(f->midi.connect(f->host(), NativeDevice{"4242", "Gone"}).has_value());
  auto state = f->midi.snapshot();
  EXPECT_EQ(state.devices, (std::vector<NativeDevice>{{std::to_string(keys), "Keys"}, {std::to_string(other), "Other"}}));
  ASSERT_TRUE(state.input);
  EXPECT_EQ(*state.input, (NativeDevice{std::to_string(keys), "Keys"}));
  EXPECT_EQ(state.chosen, state.input) << "the opened keyboard becomes the chosen one";
  EXPECT_EQ(state.status, "Connected · Keys");
  EXPECT_TRUE(state.enabled);
  // An open input holds two bus clients. Both must go on disconnect, which a later test checks by
  // expecting an empty list.
  EXPECT_EQ(f->bus.client_names(), (std::vector<std::string>{"VORN devices", "VORN keyboard"}));

  f->send(keys, {0x90, 60, 100});
  f->tick(0.01);
  EXPECT_EQ(f->voice_ons(), 1u);
  EXPECT_EQ(f->midi.snapshot().held.size(), 1u);
}

TEST(Midi, AStruckNoteLiftsAnOutputCutMadeBeforeIt) {
  std::unique_ptr<Fixture> f(make_fixture());
  auto lifecycle = vorn_native_audio::lifecycle::Lifecycle::make();
  f->midi.set_lifecycle(lifecycle);
  const auto keys = f->bus.plug("Keys");
  ASSERT_TRUE(f->midi.connect(f->host(), std::nullopt).has_value());
  lifecycle.cut_output();
  // cut_at is nonzero while a cut is in force and 0 once it is lifted. The object given to
  // set_lifecycle shares its state with this local one, so the lift made inside the pump can be
  // read here.
  ASSERT_NE(lifecycle.cut_at(), 0u);
  f->send(keys, {0xB0, 1, 10});
  f->tick(0.01);
  EXPECT_NE(lifecycle.cut_at(), 0u) << "a controller strikes no note";
  f->send(keys, {0x90, 60, 100});
  f->tick(0.02);
  EXPECT_EQ(lifecycle.cut_at(), 0u);
}

TEST(Midi, APacketOfTwoHundredFiftySixBytesPlaysAndOneMoreIsAnOverflow) {
  std::unique_ptr<Fixture> f(make_fixture());
  const auto keys = f->bus.plug("Keys");
  ASSERT_TRUE(f->midi.connect(f->host(), std::nullopt).has_value());
  std::vector<std::uint8_t> full;
  // 85 messages of 3 bytes make 255, and the clock byte after them fills the packet to 256.
  // Velocity 0 makes every note-on a release, so the packet is counted without leaving notes held,
  // and i % 40 keeps the keys between 40 and 79.
  for (int i = 0; i < 85; ++i) full.insert(full.end(), {0x90, static_cast<std::uint8_t>(40 + i % 40), 0});
  full.push_back(0xF8);
  ASSERT_EQ(full.size(), 256u);
  f->send(keys, full);
  f->tick(0.01);
  const auto played = f->midi.snapshot().messages;
  EXPECT_EQ(played, 85u) << "every note message of it; the clock byte is not counted";
  EXPECT_EQ(f->midi.snapshot().overflows, 0u);

  // The 257th byte condemns the whole packet: it is not cut to length and played in part, so
  // messages stays at 85 while overflows goes to 1.
  full.push_back(0xF8);
  f->send(keys, full);
  f->tick(0.02);
  const auto state = f->midi.snapshot();
  EXPECT_EQ(state.messages, played) << "nothing of the long packet was played";
  EXPECT_EQ(state.overflows, 1u);
  EXPECT_EQ(state.error, "MIDI input was too busy. Held MIDI notes were released; playback continues.");
}

TEST(Midi, AFullChannelReleasesHeldNotesAndKeepsTheStatus) {
  std::unique_ptr<Fixture> f(make_fixture());
  const auto keys = f->bus.plug("K");
  ASSERT_TRUE(f->midi.connect(f->host(), std::nullopt).has_value());
  f->send(keys, {0x90, 64, 100});
  f->tick(0.01);
  ASSERT_EQ(f->midi.player().held().size(), 1u);
  // No tick comes between these sends, so nothing empties the channel: the first channel_capacity
  // packets fill it and the last one finds no room.
  for (std::size_t i = 0; i < channel_capacity + 1; ++i) ASSERT_TRUE(f->bus.send(keys, {0xF8}));
  f->bus.flush();
  const auto before = f->midi.snapshot().messages;
  f->tick(0.02);
  const auto state = f->midi.snapshot();
  // The lost packet is reported once, at the pump that finds the overflow. The error text changes
  // but the status does not, because the keyboard is still connected.
  EXPECT_EQ(state.overflows, 1u);
  EXPECT_EQ(state.error, busy_text);
  EXPECT_EQ(state.status, "Connected · K");
  EXPECT_TRUE(state.held.empty());
  EXPECT_EQ(state.messages, before) << "the queued packets were discarded, not played";
  f->send(keys, {0x90, 65, 100});
  f->tick(0.03);
  EXPECT_EQ(f->midi.snapshot().overflows, 1u);
  EXPECT_EQ(f->midi.player().held().size(), 1u) << "input flows again";
}

TEST(Midi, PacketsTheOldKeyboardQueuedAreNotPlayedAfterSelect) {
  std::unique_ptr<Fixture> f(make_fixture());
  const auto a = f->bus.plug("A");
  const auto b = f->bus.plug("B");
  ASSERT_TRUE(f->midi.connect(f->host(), std::nullopt).has_value());
  // This note is queued from A but not yet pumped when the choice moves to B.
  f->send(a, {0x90, 60, 100});
  ASSERT_TRUE(f->midi.select(f->host(), std::to_string(b)).has_value());
  // Packets carry a generation number, so one queued before the select can be told from those that
  // B sends after it.
  EXPECT_EQ(f->midi.generation(), 1u);
  f->tick(0.01);
  EXPECT_EQ(f->voice_ons(), 0u);
  EXPECT_EQ(f->midi.snapshot().status, "Connected · B");
  EXPECT_EQ(f->bus.open_connections(), 1u);

  // Choosing an id that is not listed is no failure. The choice is kept with an empty name, B's
  // connection is closed, and the input waits for the new keyboard.
  ASSERT_TRUE(f->midi.select(f->host(), "77").has_value());
  auto state = f->midi.snapshot();
  EXPECT_EQ(state.status, "That MIDI keyboard is not connected. Waiting for it.");
  EXPECT_EQ(state.chosen, (NativeDevice{"77", ""}));
  EXPECT_FALSE(state.input);
  EXPECT_EQ(f->bus.open_connections(), 0u);
}

TEST(Midi, AnUnpluggedKeyboardIsAwaitedAndReturnsUnderANewId) {
  std::unique_ptr<Fixture> f(make_fixture());
  const auto k = f->bus.plug("K");
  // Sets control time to 0 before connecting, so that the next refresh is due at 0.5 and the tick
  // at 0.4 comes too early to notice the unplugging.
  f->tick(0.0);
  ASSERT_TRUE(f->midi.connect(f->host(), std::nullopt).has_value());
  f->bus.unplug(k);
  f->tick(0.4);
  EXPECT_EQ(f->midi.snapshot().status, "Connected · K") << "no refresh before 0.5 s";
  f->tick(0.5);
  auto state = f->midi.snapshot();
  EXPECT_EQ(state.status, "K disconnected. Waiting for it to return.");
  EXPECT_FALSE(state.input);
  const auto back = f->bus.plug("K");
  // The last refresh was at 0.5, so at 0.9 the returned keyboard is still unseen; the refresh at
  // 1.0 finds it.
  f->tick(0.9);
  EXPECT_FALSE(f->midi.snapshot().input);
  f->tick(1.0);
  state = f->midi.snapshot();
  ASSERT_TRUE(state.input);
  // The returned keyboard has a new id, so the input cannot find it by the id it had opened
  // before.
  EXPECT_EQ(state.input->id, std::to_string(back));
  EXPECT_EQ(state.status, "Connected · K");
  f->send(back, {0x90, 62, 90});
  f->tick(1.01);
  EXPECT_EQ(f->voice_ons(), 1u);
}

TEST(Midi, FailedOpeningsBackOffUpToEightSeconds) {
  EXPECT_EQ(retry_delay(1), 0.5);
  // The highest possible failure count must still give the 8 second cap, so the doubling may not
  // overflow on the way there.
  EXPECT_EQ(retry_delay(0xFFFFFFFFu), 8.0);
  std::unique_ptr<Fixture> f(make_fixture());
  f->bus.plug("K");
  f->bus.fail_connects("error connecting MIDI input port: Operation not permitted");
  ASSERT_TRUE(f->midi.connect(f->host(), std::nullopt).has_value());
  double now = 0.0;
  // Each round ticks exactly at retry_at, which makes one more attempt that fails. The retry times
  // are 0.5, 1.5, 3.5, 7.5, 15.5 and 23.5, and the step stays at 8 once it gets there.
  for (const double delay : {0.5, 1.0, 2.0, 4.0, 8.0, 8.0}) {
    const auto* waiting = f->midi.connection().as<Link::Waiting>();
    ASSERT_NE(waiting, nullptr);
    EXPECT_DOUBLE_EQ(waiting->retry_at, now + delay);
    const auto state = f->midi.snapshot();
    EXPECT_EQ(state.status, "Could not connect the MIDI keyboard. Try again.");
    EXPECT_EQ(state.error, "error connecting MIDI input port: Operation not permitted");
    now += delay;
    f->tick(now);
  }
  f->bus.fail_connects(std::nullopt);
  // The last failed attempt was at 23.5, so the next is due at 31.5. That one succeeds, and the
  // error text of the earlier failures goes with it.
  f->tick(now + 8.0);
  EXPECT_NE(f->midi.connection().as<Link::Open>(), nullptr);
  EXPECT_FALSE(f->midi.snapshot().error);
}

TEST(Midi, AnUnavailableLayerIsRetriedAtTheNextRefresh) {
  std::unique_ptr<Fixture> f(make_fixture());
  f->bus.plug("K");
  f->bus.fail_clients("MIDI support could not be initialized: No such file or directory");
  ASSERT_TRUE(f->midi.connect(f->host(), std::nullopt).has_value());
  auto state = f->midi.snapshot();
  EXPECT_EQ(state.status, "MIDI is unavailable. Try connecting again.");
  EXPECT_EQ(state.error, "MIDI support could not be initialized: No such file or directory");
  f->bus.fail_clients(std::nullopt);
  // Here no client could be made, so no keyboard was even tried. The ordinary refresh at 0.5
  // starts over, without the growing delay of a failed opening.
  f->tick(0.5);
  EXPECT_EQ(f->midi.snapshot().status, "Connected · K");
}

TEST(Midi, StampsArePulledToTheArrivalWhenStaleOrLate) {
  const std::uint64_t arrival = 10'000'000'000;
  struct Case {
    std::int64_t stamp_from_arrival_ms;
    std::uint64_t expected;
  };
  // A stamp 250 ms old is still believed, one 300 ms old is not, and one later than the arrival is
  // never used. A rejected stamp becomes the arrival itself, not the nearest allowed time.
  for (const Case c : {Case{-300, arrival}, Case{-100, arrival - 100'000'000}, Case{-250, arrival - 250'000'000},
                       Case{50, arrival}, Case{0, arrival}}) {
    // Stamps are in microseconds, arrivals and results in nanoseconds. For -100 ms the stamp is
    // 10,000,000 - 100,000 = 9,900,000 us, which comes back as 9,900,000,000 ns. The sum is signed
    // because the difference can be negative.
    const std::uint64_t stamp_us = static_cast<std::uint64_t>(static_cast<std::int64_t>(arrival / 1000) +
                                                              c.stamp_from_arrival_ms * 1000);
    EXPECT_EQ(packet_time(stamp_us, arrival, 0, false), c.expected) << c.stamp_from_arrival_ms << " ms";
  }
  EXPECT_EQ(packet_time(1, 300'000'000, -400'000'000, false), 300'000'000u) << "stale after the offset";
  // Stamp 0 with the offset gives -50 ms. That is recent enough against an arrival at 100 ms, so
  // it is kept, but the unsigned result has to stop at 0 instead of wrapping.
  EXPECT_EQ(packet_time(0, 100'000'000, -50'000'000, false), 0u) << "never below zero";
  EXPECT_EQ(packet_time(123, 77, 0, true), 77u) << "a clock that reads 0 gives the arrival";
}

TEST(Midi, ObserveOnlyReleasesTheSoundingNotesOnSwitchingAndSoundsNothing) {
  std::unique_ptr<Fixture> f(make_fixture());
  const auto k = f->bus.plug("K");
  ASSERT_TRUE(f->midi.connect(f->host(), std::nullopt).has_value());
  f->send(k, {0x90, 60, 100});
  f->tick(0.01);
  ASSERT_EQ(f->voice_ons(), 1u);
  ASSERT_EQ(f->midi.player().held().size(), 1u);
  f->tick(0.02, true);
  EXPECT_TRUE(f->midi.player().held().empty()) << "switching on released the sounding notes";
  // One packet with two messages: a note-on, and controller 64, the sustain pedal, pressed to 127.
  // While observing, the note must stay silent but the pedal state must still follow the keyboard.
  f->send(k, {0x90, 62, 100, 0xB0, 64, 127});
  f->tick(0.03, true);
  EXPECT_EQ(f->voice_ons(), 1u) << "nothing sounds";
  EXPECT_TRUE(f->midi.player().sustain()) << "the pedal is tracked";
  f->tick(0.04, false);
  f->send(k, {0x90, 64, 100});
  f->tick(0.05, false);
  EXPECT_EQ(f->voice_ons(), 2u);
  // Observing was switched off in between, so this is a second switch on with note 64 held. It
  // shows that the release belongs to each change from off to on, not just to the first.
  f->tick(0.06, true);
  EXPECT_TRUE(f->midi.player().held().empty()) << "each switch on releases again";
}

TEST(Midi, ResetAndPanicPlayNothingThatWasQueued) {
  std::unique_ptr<Fixture> f(make_fixture());
  const auto k = f->bus.plug("K");
  ASSERT_TRUE(f->midi.connect(f->host(), std::nullopt).has_value());
  f->send(k, {0x90, 61, 100});
  // Reset has to drop note 61, and panic below has to drop 63, both still waiting in the channel.
  // Note 65 then shows that neither call stops later input.
  ASSERT_TRUE(f->midi.reset(f->host()).has_value());
  f->send(k, {0x90, 63, 100});
  ASSERT_TRUE(f->midi.panic(f->host()).has_value());
  f->tick(0.01);
  EXPECT_EQ(f->voice_ons(), 0u);
  f->send(k, {0x90, 65, 100});
  f->tick(0.02);
  EXPECT_EQ(f->voice_ons(), 1u);
}

TEST(Midi, DisconnectClosesEverythingAndAnExhaustedGenerationRefuses) {
  std::unique_ptr<Fixture> f(make_fixture());
  f->bus.plug("K");
  ASSERT_TRUE(f->midi.connect(f->host(), std::nullopt).has_value());
  ASSERT_TRUE(f->midi.disconnect(f->host()).has_value());
  auto state = f->midi.snapshot();
  EXPECT_FALSE(state.enabled);
  EXPECT_TRUE(state.devices.empty());
  EXPECT_EQ(state.status, "MIDI disconnected.");
  EXPECT_EQ(f->bus.open_connections(), 0u);
  EXPECT_TRUE(f->bus.client_names().empty());

  ASSERT_TRUE(f->midi.connect(f->host(), std::nullopt).has_value());
  // Disconnect needs a new generation, and at the maximum there is none: one more would wrap to 0,
  // a number that earlier packets may carry. The refusal must come before anything is closed, so
  // the connection stays open.
  f->midi.set_generation_for_test(std::numeric_limits<std::uint64_t>::max());
  const auto refused = f->midi.disconnect(f->host());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Native MIDI generation exhausted.");
  EXPECT_NE(f->midi.connection().as<Link::Open>(), nullptr) << "nothing else changed";
}

TEST(Midi, TheCallbackQueuesWithoutAllocatingAndOverflowsWhenFull) {
  Inbox inbox;
  WakeSlot wake;
  auto sleeper = std::make_shared<vorn_platform::Wake>();
  // A wake can be installed once. The second attempt is refused and leaves the first in place,
  // which is why sleeper is the one found woken below.
  ASSERT_TRUE(wake.install(sleeper));
  EXPECT_FALSE(wake.install(std::make_shared<vorn_platform::Wake>())) << "set once";
  const std::vector<std::uint8_t> note{0x90, 60, 100};
  // The note bytes are built before the guarded loop, so any allocation counted is deliver's own.
  // The loop fills the channel to exactly its capacity, which is not yet an overflow.
  VORN_EXPECT_NO_ALLOC(for (std::size_t i = 0; i < channel_capacity; ++i) deliver(inbox, wake, 3, 7, note, 9));
  EXPECT_FALSE(inbox.overflow.load());
  EXPECT_TRUE(sleeper->poll()) << "the session was woken";
  // With the channel full, deliver neither waits nor grows it; it sets the overflow flag for the
  // session to find.
  deliver(inbox, wake, 3, 7, note, 9);
  EXPECT_TRUE(inbox.overflow.load());
  const auto first = inbox.channel.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->generation, 3u);
  EXPECT_EQ(first->len, 3u);
  EXPECT_EQ(first->stamp, 7u);
  EXPECT_EQ(first->received, 9u);
  EXPECT_EQ(first->data[3], 0) << "zero after the bytes";
}

}  // namespace
}  // namespace vorn_native_window::midi
