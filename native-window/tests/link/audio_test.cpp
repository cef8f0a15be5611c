// Link Audio on the scripted library: switching the send, one sink per
// instance at a time, packets placed on the Link timeline by their age, the
// sink's refusals, the report's counters, and the mix of the real audio tap
// sent frame for frame without allocating.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "native-audio/src/audio_input/clock.h"
#include "native-audio/tests/render/device_rig.h"
#include "native-window/src/link/audio.h"
#include "native-window/src/link/fake_backend.h"
#include "native-window/src/link/link.h"
#include "native-window/src/session/link_hooks.h"
#include "native-window/tests/link/scripted_looper.h"
#include "native-window/tests/session/session_fixture.h"
#include "test-support/src/alloc_guard.h"

namespace vorn_native_window::link {
namespace {

using namespace std::chrono_literals;
using sdk::FakeBackend;
using vorn_native_audio::audio_input::clock::mono_ns;
using vorn_native_audio::lifecycle::Lifecycle;
using vorn_test::session::eventually;

// The Link timeline's beat at `micros`, quantum 4, as a sink's capture sees it.
double timeline_beat(FakeBackend& fake, std::int64_t micros) {
  const auto state = fake.create_session_state();
  fake.capture_app_session_state({}, state);
  const double beat = fake.beat_at_time(state, micros, 4);
  fake.destroy_session_state(state);
  return beat;
}

// The send's clock where a test does not set it: packets stamped with it are
// sent however late the loaded machine runs the send.
constexpr std::uint64_t send_clock = 10'000'000'000;

struct SendFixture {
  SendFixture() { looper.script->now = send_clock; }
  std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();
  std::optional<Link> link{std::in_place, fake};
  ScriptedLooper looper;
  Lifecycle lifecycle = Lifecycle::make();

  ~SendFixture() {
    link.reset();
    // The send thread lets the instance go last of all it holds.
    EXPECT_TRUE(eventually([&] { return fake->alive() == 0; })) << "a send thread outlived its session";
  }
  void turn_on() { ASSERT_TRUE(link->settings(looper, lifecycle, true, false).has_value()); }
  void audio(bool on) {
    const auto r = link->set_audio(looper, on);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  vorn_base::json::Value report() { return link->report(looper); }
  void await_sent(std::uint64_t n) {
    ASSERT_TRUE(eventually([&] { return fake->sent_count() >= n; })) << fake->sent_count() << " of " << n;
  }
};

TEST(LinkAudio, SwitchingNeedsLinkOnAndStartsOneSendUntilSwitchedOff) {
  SendFixture f;
  EXPECT_EQ(f.link->set_audio(f.looper, true).error(), "Turn on Link before sharing audio.");
  f.audio(false);
  EXPECT_EQ(f.looper.taps_enabled + f.looper.taps_disabled, 0) << "nothing happens while Link is off";

  f.turn_on();
  f.audio(true);
  const audio::Counters* counters = f.link->session()->audio.get();
  ASSERT_NE(counters, nullptr);
  EXPECT_TRUE(f.fake->audio());
  EXPECT_EQ(f.report()["audioEnabled"], true);
  EXPECT_EQ(f.report()["audioSending"], false) << "nothing sent yet";
  f.audio(true);
  EXPECT_EQ(f.link->session()->audio.get(), counters) << "on twice is one send";
  EXPECT_EQ(f.looper.taps_enabled, 1);

  f.looper.script->feed(packet(send_clock));
  f.await_sent(1);
  const auto made = f.fake->sinks_made();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].name, "Mix");
  EXPECT_EQ(made[0].max_samples, 512u);
  EXPECT_EQ(made[0].thread, "vorn-send-mix");
  // The peer may hold the buffer a moment before the send counts it.
  EXPECT_TRUE(eventually([&] { return f.report()["audioFrames"] == 256; }));

  f.audio(false);
  EXPECT_EQ(f.looper.taps_disabled, 1);
  EXPECT_EQ(f.report()["audioEnabled"], false);
  EXPECT_EQ(f.report()["audioFrames"], 0);
  EXPECT_TRUE(eventually([&] { return f.fake->sinks_alive() == 0; })) << "the send ends by itself";
  EXPECT_EQ(f.fake->sinks_made().size(), 1u) << "one thread made one sink";
  EXPECT_TRUE(f.link->on());
  EXPECT_EQ(f.fake->alive(), 1) << "Link itself goes on";
  f.audio(false);
  EXPECT_EQ(f.looper.taps_disabled, 1) << "off while off does nothing";

  f.looper.refuse_tap = "Audio send needs a live output device.";
  EXPECT_EQ(f.link->set_audio(f.looper, true).error(), "Audio send needs a live output device.");
  EXPECT_EQ(f.report()["audioEnabled"], false);
}

TEST(LinkAudio, OffAndOnAgainQuicklySendsOnlyOnceTheOldSinkIsGone) {
  SendFixture f;
  f.fake->set_sink_destroy_delay(100ms);
  f.turn_on();
  f.audio(true);
  f.looper.script->feed(packet(send_clock, 1));
  f.await_sent(1);
  f.audio(false);
  // Each send its own packets, so the old one can take none of the new.
  f.looper.script = std::make_shared<Script>();
  f.looper.script->now = send_clock;
  f.audio(true);
  f.looper.script->feed(packet(send_clock, 2));
  f.await_sent(2);
  const auto sent = f.fake->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].sink, 2u);
  EXPECT_EQ(sent[1].samples[0], 2);
  EXPECT_EQ(sent[1].destroyed_before, 1u) << "the old sink was destroyed first";
  EXPECT_EQ(f.fake->max_sinks_alive(), 1);
}

TEST(LinkAudio, PacketsArePlacedOnTheLinkTimelineByTheirAge) {
  constexpr std::uint64_t now = 10'000'000'000;
  struct Row {
    std::int64_t age_ns;
    std::optional<std::int64_t> at_us;  // from the Link clock; none when dropped
    std::uint32_t rate = 48'000;
  };
  const std::vector<Row> rows{
      {40'000'000, -40'000},      {40'000'999, -40'000}, {50'000'000, -50'000}, {50'000'001, {}},
      {60'000'000, {}},           {-400'000'000, 400'000}, {-400'000'999, 400'000}, {-500'000'000, 500'000},
      {-500'000'001, {}},         {-600'000'000, {}},
      {0, {}, 0},  // rate 0: neither sent nor dropped
  };
  auto fake = std::make_shared<FakeBackend>();
  auto instance = std::make_shared<sdk::AblLink>(fake, fake->create(120));
  auto script = std::make_shared<Script>();
  script->now = now;
  script->dropped = 7;
  std::uint64_t sent = 0;
  std::uint64_t dropped = 7;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    script->feed(packet(static_cast<std::uint64_t>(static_cast<std::int64_t>(now) - rows[i].age_ns),
                        static_cast<std::int16_t>(100 * (i + 1)), 256, rows[i].rate));
    if (rows[i].rate == 0) continue;
    if (rows[i].at_us)
      ++sent;
    else
      dropped += 256;
  }
  auto counters = audio::SendMix::start(instance, std::make_unique<ScriptedSource>(script), 4);
  ASSERT_TRUE(counters.has_value()) << counters.error();
  auto& c = **counters;
  ASSERT_TRUE(eventually([&] { return fake->sent_count() == sent && c.dropped.load() == dropped; }))
      << fake->sent_count() << " sent, " << c.dropped.load() << " dropped";
  EXPECT_EQ(c.frames.load(), 256 * sent);
  EXPECT_EQ(c.last_sent.load(), now);
  const auto records = fake->sent();
  std::size_t r = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].at_us || rows[i].rate == 0) continue;
    ASSERT_LT(r, records.size());
    EXPECT_EQ(records[r].samples[0], static_cast<std::int16_t>(100 * (i + 1))) << "in order";
    EXPECT_DOUBLE_EQ(records[r].beat, timeline_beat(*fake, fake->clock() + *rows[i].at_us)) << "age " << rows[i].age_ns;
    EXPECT_EQ(records[r].quantum, 4.0);
    ++r;
  }
  c.stop = true;

  // A Link time past 64 bits drops the packet the same way.
  for (const auto& [clock, age] : {std::pair{std::numeric_limits<std::int64_t>::min() + 1000, 40'000'000LL},
                                   {std::numeric_limits<std::int64_t>::max() - 1000, -400'000'000LL}}) {
    auto edge = std::make_shared<FakeBackend>();
    edge->set_clock(clock);
    auto s = std::make_shared<Script>();
    s->now = now;
    s->feed(packet(static_cast<std::uint64_t>(static_cast<std::int64_t>(now) - age)));
    auto counted = audio::SendMix::start(std::make_shared<sdk::AblLink>(edge, edge->create(120)),
                                         std::make_unique<ScriptedSource>(s), 4);
    ASSERT_TRUE(counted.has_value());
    EXPECT_TRUE(eventually([&] { return (*counted)->dropped.load() == 256; })) << clock;
    EXPECT_EQ(edge->sent_count(), 0u);
    (*counted)->stop = true;
    EXPECT_TRUE(eventually([&] { return edge->alive() == 0; }));
  }
  instance.reset();
  EXPECT_TRUE(eventually([&] { return fake->alive() == 0; }));
}

TEST(LinkAudio, TheSinkCommitsOnlyWholeStereoBuffersItCanHold) {
  using Fault = FakeBackend::BufferFault;
  struct Row {
    std::size_t samples;
    std::uint32_t rate;
    Fault fault;
    bool committed;
  };
  auto fake = std::make_shared<FakeBackend>();
  auto instance = std::make_shared<sdk::AblLink>(fake, fake->create(120));
  std::atomic<bool> stop{false};
  auto sink = sdk::Sink::create(instance, stop);
  ASSERT_NE(sink, nullptr);
  const auto p = packet(0);
  const std::int64_t at = fake->clock() - 1234;
  std::uint64_t sent = 0;
  for (const Row row : {Row{512, 48'000, Fault::none, true}, Row{2, 44'100, Fault::none, true},
                        Row{0, 48'000, Fault::none, false}, Row{3, 48'000, Fault::none, false},
                        Row{511, 48'000, Fault::none, false}, Row{512, 0, Fault::none, false},
                        Row{512, 48'000, Fault::invalid, false}, Row{512, 48'000, Fault::no_memory, false},
                        Row{512, 48'000, Fault::too_small, false}, Row{512, 48'000, Fault::commit_fails, false}}) {
    fake->set_buffer_fault(row.fault);
    EXPECT_EQ(sink->send(std::span(p.samples.data(), row.samples), row.rate, at, 4), row.committed)
        << row.samples << " samples at " << row.rate << ", fault " << static_cast<int>(row.fault);
    if (!row.committed) continue;
    const auto records = fake->sent();
    ASSERT_EQ(records.size(), ++sent);
    const auto& b = records.back();
    EXPECT_EQ(b.frames, row.samples / 2);
    EXPECT_EQ(b.channels, 2u);
    EXPECT_EQ(b.rate, row.rate);
    EXPECT_EQ(b.quantum, 4.0);
    EXPECT_DOUBLE_EQ(b.beat, timeline_beat(*fake, at));
    EXPECT_TRUE(std::equal(p.samples.begin(), p.samples.begin() + static_cast<std::ptrdiff_t>(row.samples),
                           b.samples.begin()));
  }
  fake->set_buffer_fault(Fault::none);
  stop = true;
  EXPECT_FALSE(sink->send(std::span(p.samples), 48'000, at, 4)) << "nothing once stopped";
  bool free = true;
  std::thread([&] {
    free = instance->lock.try_lock();
    if (free) instance->lock.unlock();
  }).join();
  EXPECT_FALSE(free) << "the sink holds the instance's lock";
  sink.reset();
  EXPECT_EQ(fake->sinks_alive(), 0);
  // Stopped before it began: no sink, and the lock is given back.
  EXPECT_EQ(sdk::Sink::create(instance, stop), nullptr);
  EXPECT_EQ(fake->sinks_made().size(), 1u);
  EXPECT_TRUE(instance->lock.try_lock());
  instance->lock.unlock();
}

TEST(LinkAudio, TheReportCallsTheSendLiveUntil300msAfterItsLastBuffer) {
  audio::Counters c;
  const std::uint64_t t = 5'000'000'000;
  EXPECT_FALSE(audio::sending(c, t)) << "never sent";
  for (const auto& [last, live] : {std::pair{t - 299'999'999, true}, {t - 300'000'000, false}, {t + 10, true}}) {
    c.last_sent = last;
    EXPECT_EQ(audio::sending(c, t), live) << t - last;
  }

  SendFixture f;
  f.turn_on();
  f.audio(true);
  f.looper.script->dropped = 5;
  // Sent "from the future", the report sees a buffer just gone out.
  f.looper.script->now = mono_ns() + 10'000'000'000;
  f.looper.script->feed(packet(f.looper.script->now.load()));
  f.await_sent(1);
  // The peer may hold the buffer a moment before the send counts it.
  EXPECT_TRUE(eventually([&] { return f.report()["audioFrames"] == 256; }));
  EXPECT_EQ(f.report()["audioSending"], true);
  EXPECT_TRUE(eventually([&] { return f.report()["audioDropped"] == 5; }));
  // On the clock, the report turns false once 0.3 s have passed, not before.
  // Stamped 400 ms ahead, the packet stays young however late the send runs.
  f.looper.script->now = 0;
  f.looper.script->feed(packet(mono_ns() + 400'000'000, 1, 100));
  const audio::Counters& counters = *f.link->session()->audio;
  ASSERT_TRUE(eventually([&] { return counters.frames.load(std::memory_order_acquire) == 356; }));
  const std::uint64_t last = counters.last_sent.load();
  EXPECT_TRUE(eventually([&] {
    const std::uint64_t before = mono_ns();
    const bool live = f.report()["audioSending"] == true;
    const std::uint64_t after = mono_ns();
    if (live)
      EXPECT_LT(before - last, 300'000'000u);
    else
      EXPECT_GE(after - last, 300'000'000u);
    return !live;
  }));
}

TEST(LinkAudio, SwitchingLinkOffOrDroppingItStopsTheSend) {
  {
    SendFixture f;
    f.turn_on();
    f.audio(true);
    f.looper.script->feed(packet(send_clock));
    f.await_sent(1);
    const auto off = f.link->settings(f.looper, f.lifecycle, false, false);
    ASSERT_TRUE(off.has_value());
    EXPECT_EQ((*off)["audioEnabled"], false);
    EXPECT_EQ(f.looper.taps_disabled, 1);
    EXPECT_FALSE(f.fake->audio()) << "Link Audio is switched off with Link";
    EXPECT_TRUE(eventually([&] { return f.fake->alive() == 0; })) << "the send let the instance go";
  }
  {
    SendFixture f;  // its end drops the session while the send runs
    f.turn_on();
    f.audio(true);
    f.looper.script->feed(packet(send_clock));
    f.await_sent(1);
  }
}

TEST(LinkAudio, TheSendAllocatesNothingPerPacket) {
  SendFixture f;
  f.fake->reserve_sent(128);
  f.turn_on();
  f.audio(true);
  ASSERT_TRUE(eventually([&] { return f.fake->sinks_alive() == 1; }));
  {
    vorn_test::NoAllocScope guard;
    for (int i = 0; i < 100; ++i) f.looper.script->feed(packet(send_clock, static_cast<std::int16_t>(i)));
    EXPECT_TRUE(eventually([&] { return f.fake->sent_count() == 100; }));
  }
}

// The real audio tap, fed by the device render as the output callback and
// the control tick feed it: what peers get is the mix the listener heard.
TEST(LinkAudio, TheMixTheTapCopiedIsSentFrameForFrame) {
  namespace dt = vorn_native_audio::device_test;
  dt::Rig rig;
  ASSERT_TRUE(rig);
  rig.sound_on();
  for (std::size_t i = 0; i < 6; ++i) ASSERT_TRUE(rig.start(i));
  rig.attach_tap();
  auto fake = std::make_shared<FakeBackend>();
  fake->reserve_sent(64);
  Lifecycle lifecycle = Lifecycle::make();
  session::LoopHooks hooks(*rig.host);
  {
    Link link(fake);
    ASSERT_TRUE(link.settings(hooks, lifecycle, true, false).has_value());
    const auto on = link.set_audio(hooks, true);
    ASSERT_TRUE(on.has_value()) << on.error();
    constexpr std::size_t buffers = 48;
    std::vector<float> buffer(2 * 256);
    std::vector<std::int16_t> heard;  // the mix the tap copied
    heard.reserve(buffers * buffer.size());
    {
      vorn_test::NoAllocScope guard;
      for (std::size_t b = 0; b < buffers; ++b) {
        // A device that plays 490 ms after its callback: the packets stay
        // young for the send however late the loaded machine lets it run.
        const std::uint64_t t = mono_ns();
        rig.callback(std::span(buffer), 2, 0, 0, vorn_native_audio::render::Timing{t + 490'000'000, t});
        while (auto block = rig.ports().capture().pop()) {
          // The mix block as the tap copies it: left then right, to 16 bits.
          for (std::size_t i = 0; i < block->frames; ++i)
            for (const float s : {block->samples[i], block->samples[256 + i]})
              heard.push_back(static_cast<std::int16_t>(std::lround(static_cast<double>(s) * 32767.0)));
          rig.host->audio_send()->push(*block);
        }
        // The tap's ring holds 32 packets: let the send keep up.
        if (b % 8 == 7) {
          EXPECT_TRUE(eventually([&] { return fake->sent_count() == b + 1; }));
        }
      }
    }
    const auto report = link.report(hooks);
    EXPECT_EQ(report["audioFrames"], static_cast<int>(buffers * 256));
    EXPECT_EQ(report["audioDropped"], 0);
    const auto sent = fake->sent();
    ASSERT_EQ(sent.size(), buffers);
    std::size_t sounding = 0;
    for (std::size_t b = 0; b < buffers; ++b) {
      ASSERT_EQ(sent[b].frames, 256u);
      for (std::size_t i = 0; i < 512; ++i) {
        sounding += sent[b].samples[i] != 0;
        ASSERT_EQ(sent[b].samples[i], heard[b * 512 + i]) << "buffer " << b << " sample " << i;
      }
    }
    EXPECT_GT(sounding, 1000u) << "the phrase was heard";
    ASSERT_TRUE(link.set_audio(hooks, false).has_value());
  }
  EXPECT_TRUE(eventually([&] { return fake->alive() == 0; }));
}

}  // namespace
}  // namespace vorn_native_window::link
