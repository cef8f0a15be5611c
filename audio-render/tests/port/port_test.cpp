/*
 * Checks the pieces the host shares with the renderer: the command port, the stored fault and tine
 * levels, and the one-time build of the built-ins. A send to a full port has to fail and give the
 * sender something to act on, so FullPort fills a ring that nothing drains. The build tests count
 * calls through one atomic counter, which is zeroed before each use. The last test sends from one
 * thread and drains on another, and checks that packets arrive complete and in order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audio-render/src/port/port.h"
#include "audio-render/src/renderer/once_build.h"
#include "audio-render/src/renderer/shared.h"
#include "audio-render/tests/renderer/renderer_support.h"

namespace vorn_audio_render {
namespace {

// rings has to come before port, because members are initialised in declaration order and port
// takes its sender from rings. Keeping rings also keeps the receiving end in existence, and since
// nobody reads from it all 4096 places stay taken.
struct FullPort {
  Rings rings = make_rings();
  CommandPort port{std::move(rings.host.commands)};
  FullPort() {
    for (std::size_t i = 0; i < command_capacity; ++i) EXPECT_TRUE(port.sustain(true).has_value());
  }
};

TEST(CommandPort, AFullRingGivesEachSenderWhatItNeedsToRetry) {
  FullPort full;
  CommandPort& port = full.port;
  EXPECT_EQ(port.available(), 0u);
  EXPECT_EQ(port.pending(), 4096u);

  voice::Release command;
  command.voice = {7, 99};
  command.time = 1.5;
  const auto pushed = port.push(command);
  ASSERT_FALSE(pushed.has_value());
  const auto* refused = std::get_if<voice::Release>(&pushed.error());
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->voice.slot, 7u);
  EXPECT_EQ(refused->voice.owner, 99u);
  EXPECT_EQ(refused->time, 1.5);

  // The refused program is freed here, on the host (ASan reports a leak otherwise).
  EXPECT_FALSE(port.volume_program(std::make_unique<vorn_dsp::mixer::VolumeProgram>()));

  auto chain = testing::gain_chain();
  const vorn_dsp::chain::Chain* address = chain.get();
  TrackSound sound;
  sound.chain = std::move(chain);
  sound.chain_id = 5;
  const auto back = port.set_track_sound(vorn_base::TrackIndex{2}, std::move(sound));
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().get(), address) << "exactly the record's chain comes back";

  auto env = port.set_environment(1, testing::gain_chain());
  EXPECT_FALSE(env.has_value());
  EXPECT_NE(env.error(), nullptr);
  auto rack = port.set_rack(vorn_dsp::mixer::RackPlace::on_track(1), 3, testing::gain_chain());
  EXPECT_FALSE(rack.has_value());
  EXPECT_NE(rack.error(), nullptr);
  EXPECT_EQ(port.remove_plan(4).error(), 4u);
  EXPECT_FALSE(port.sustain(false).error());
  EXPECT_EQ(port.available() + port.pending(), command_capacity);
}

TEST(Shared, TheFirstFaultStaysAndUnusedCodesReadAsNone) {
  Shared shared;
  EXPECT_EQ(shared.fault(), 0u);
  shared.fail(2);
  shared.fail(3);
  EXPECT_EQ(shared.fault(), 2u);

  const std::uint32_t reported[] = {0, 1, 2, 3, 0, 5, 0, 7, 8, 0, 0};
  // Each code gets a new Shared because the first fault would hide the later ones. The table is
  // indexed by code: 4, 6, 9 and 10 read as 0.
  for (std::uint32_t code = 1; code <= 10; ++code) {
    Shared s;
    s.fail(code);
    EXPECT_EQ(s.fault(), reported[code]) << "stored code " << code;
  }
  EXPECT_EQ(fault::message(7), "The click route refused a command it had accepted.");
  EXPECT_EQ(fault::message(3), "The renderer acknowledgment queue filled.");
  EXPECT_EQ(fault::message(4), "");
}

TEST(Shared, TineLevelsAnswerOnlyTheirOwner) {
  Shared shared;
  shared.store_rhodes(12, 77, 0.25f);
  EXPECT_EQ(shared.rhodes_output_value(12, 77), 0.25f);
  EXPECT_EQ(shared.rhodes_output_value(12, 78), std::nullopt);
  EXPECT_EQ(shared.rhodes_output_value(12, 0), std::nullopt);
  EXPECT_EQ(shared.rhodes_output_value(0, 77), std::nullopt);
  EXPECT_EQ(shared.rhodes_output_value(97, 77), std::nullopt);
}

std::atomic<int> builds{0};
detail::OnceBuild::Result counted() {
  builds.fetch_add(1);
  // The sleep holds the first build open, so the second thread is likely to ask while it is still
  // running.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return Builtins{};
}
detail::OnceBuild::Result failing() {
  builds.fetch_add(1);
  return std::unexpected(std::string("instrument 'organ': bad"));
}

TEST(Instruments, BuiltOnceForConcurrentCallersAndAFailureIsKept) {
  builds = 0;
  detail::OnceBuild once;
  const Builtins* seen[2] = {nullptr, nullptr};
  std::thread a([&] { seen[0] = &once.get(&counted)->get(); });
  std::thread b([&] { seen[1] = &once.get(&counted)->get(); });
  a.join();
  b.join();
  EXPECT_EQ(builds.load(), 1);
  // Equal addresses show that both callers got the same object. seen is read only after both
  // joins, so the threads' writes are complete.
  EXPECT_EQ(seen[0], seen[1]);

  builds = 0;
  detail::OnceBuild broken;
  EXPECT_EQ(broken.get(&failing).error(), "instrument 'organ': bad");
  EXPECT_EQ(broken.get(&failing).error(), "instrument 'organ': bad");
  EXPECT_EQ(builds.load(), 1) << "a failed build is not retried";
}

// Run under ThreadSanitizer too: the host sends on one thread while the
// audio side drains on another.
TEST(CommandPort, HostAndAudioThreadsShareOnlyTheRing) {
  Rings rings = make_rings();
  CommandPort port(std::move(rings.host.commands));
  ring::CommandReceiver& audio = rings.render.commands;
  constexpr std::uint32_t count = 20'000;
  std::thread host([&port] {
    // i advances only after a successful send, so a full ring makes the thread try the same number
    // again. Even numbers travel as a slot and odd ones as a chain id, which lets the reader check
    // the order.
    for (std::uint32_t i = 0; i < count;) {
      if (i % 2 == 0) {
        voice::Release c;
        c.voice.slot = i;
        if (port.push(c)) ++i;
      } else if (port.set_environment(i, testing::gain_chain())) {
        ++i;
      }
    }
  });
  std::uint32_t next = 0;
  bool in_order = true;
  while (next < count) {
    queued::Packet* p = audio.front();
    if (p == nullptr) continue;
    if (const auto* v = std::get_if<queued::Voice>(p)) {
      // The voice packet refers to its command through the receiver, so the command is looked up
      // before drop_front gives the place up.
      in_order = in_order && voice::address_of(audio.command(v->command)).slot == next;
    } else if (auto* e = std::get_if<packet::Environment>(p)) {
      in_order = in_order && e->chain_id == next && e->chain != nullptr;
    }
    audio.drop_front();
    ++next;
  }
  host.join();
  EXPECT_TRUE(in_order);
}

}  // namespace
}  // namespace vorn_audio_render
