/*
 * Drives a click renderer from the host's side: commands go into one ring, blocks are rendered,
 * and acknowledgements are popped from the other and compared. Each test builds its own rig, whose
 * frame position and sequence number move on by themselves, so a test changes a command's fields
 * only to provoke a refusal or a late start. Shared counters and the fault code are read between
 * blocks, on the same thread that renders.
 */
#include "audio-render/src/click/click.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "test-support/src/alloc_guard.h"

namespace ck = vorn_audio_render::click;
namespace route = vorn_dsp::click_route;
using vorn_audio_render::Shared;

namespace {

constexpr std::uint64_t start_prepared = 0;
constexpr std::uint64_t start_now = 1;
constexpr std::uint64_t cancel = 2;

// One click renderer at 48 kHz with its host half, rendering block by block.
struct Rig {
  explicit Rig(std::pair<ck::ClickRenderer, ck::ClickPort> made)
      : click(std::move(made.first)), port(std::move(made.second)) {}

  ck::ClickRenderer click;
  ck::ClickPort port;
  Shared shared;
  std::uint64_t frame = 0;
  std::uint64_t sequence = 0;
  std::array<float, 256> left{};
  std::array<float, 256> right{};

  static Rig make() { return Rig(ck::ClickRenderer::make({48000.0}, 0).value()); }

  // Each call takes the next sequence number, even if the command is changed or never sent, and
  // stamps the frame at which the next block begins.
  route::Command command(std::uint64_t kind, std::uint32_t id, std::uint32_t token, double time = 0.0) {
    route::Command c;
    c.kind = kind;
    c.time = time;
    c.sequence = ++sequence;
    c.id = id;
    c.token = token;
    c.call_frame = frame;
    return c;
  }
  void send(const route::Command& c) {
    route::Command copy = c;
    // A fatal assertion in a helper returns from `send` alone; the test is marked failed but goes
    // on.
    ASSERT_TRUE(port.commands.push(copy));
  }
  // Renders one block; true when it held a nonzero sample.
  bool block(std::size_t frames = 256) {
    // Filled with ones so that silence has to be written: a block the renderer left untouched
    // would count as sounding.
    left.fill(1.0f);
    right.fill(1.0f);
    VORN_EXPECT_NO_ALLOC(click.process(shared, frame, std::span(left).first(frames), std::span(right).first(frames)));
    frame += frames;
    return std::any_of(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(frames), [](float x) { return x != 0.0f; });
  }
  // Popping empties the ring, so a second call returns just what has arrived since the first.
  std::vector<ck::ClickAck> acks() {
    std::vector<ck::ClickAck> out;
    while (auto a = port.acks.pop()) out.push_back(*a);
    return out;
  }
};

// Keeps the order of the ring and skips reports, so a test can compare the whole list at once.
std::vector<route::IngressError> refusals(const std::vector<ck::ClickAck>& acks) {
  std::vector<route::IngressError> out;
  for (const auto& a : acks)
    if (const auto* r = std::get_if<ck::ClickRejection>(&a)) out.push_back(r->refusal);
  return out;
}

std::vector<std::uint64_t> report_kinds(const std::vector<ck::ClickAck>& acks) {
  std::vector<std::uint64_t> out;
  for (const auto& a : acks)
    if (const auto* r = std::get_if<route::Report>(&a)) out.push_back(r->kind);
  return out;
}

}  // namespace

TEST(ClickRenderer, MakeRefusesRateZero) {
  const auto refused = ck::ClickRenderer::make({0.0}, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Click route: Configuration");
  EXPECT_TRUE(ck::ClickRenderer::make({48000.0}, 1000));
}

// One command sounds across several blocks and then ends by itself. The click must be over within
// 14 blocks of 256 frames, 3584 frames or about 75 ms at 48 kHz, as the fifteenth has to be
// silent.
TEST(ClickRenderer, RendersScheduledClicksWithoutFurtherCommands) {
  Rig rig = Rig::make();
  rig.send(rig.command(start_now, 1, 1, 0.0));
  EXPECT_TRUE(rig.block());
  EXPECT_EQ(rig.shared.click_voices.load(), 1u);
  EXPECT_EQ(rig.shared.click_completions.load(), 1u);
  EXPECT_EQ(rig.left, rig.right);
  EXPECT_TRUE(rig.block());  // no command in this block
  EXPECT_EQ(rig.shared.click_voices.load(), 1u);
  for (int i = 0; i < 12; ++i) rig.block();
  EXPECT_FALSE(rig.block());
  EXPECT_EQ(rig.shared.click_voices.load(), 0u);
  EXPECT_EQ(report_kinds(rig.acks()), (std::vector<std::uint64_t>{4, 5, 7}));  // clock, done, ended
  EXPECT_EQ(rig.shared.fault(), 0u);
}

TEST(ClickRenderer, AFullCommandRingEmptiesInOneBlock) {
  Rig rig = Rig::make();
  // These 64 starts and the 192 cancels below make 256 commands, which leaves no room in the ring.
  // The starts lie far enough ahead that all 64 are still held as voices after the block.
  for (std::uint32_t id = 1; id <= 64; ++id) rig.send(rig.command(start_prepared, id, 1, 0.5));
  // Cancels of clicks that are not sounding: refused, and no fault.
  for (int i = 0; i < 192; ++i) rig.send(rig.command(cancel, 1, 9));
  EXPECT_EQ(rig.port.commands.available(), 0u);
  rig.block();
  EXPECT_EQ(rig.port.commands.pending(), 0u);
  const auto acks = rig.acks();
  EXPECT_EQ(refusals(acks), std::vector<route::IngressError>(192, route::IngressError::StaleToken));
  EXPECT_EQ(rig.shared.click_completions.load(), 64u);
  EXPECT_EQ(rig.shared.click_voices.load(), 64u);
  EXPECT_EQ(rig.shared.fault(), 0u);
}

TEST(ClickRenderer, RefusedCommandsComeBackAndMostAreFaults) {
  struct Case {
    const char* what;
    route::IngressError refusal;
  };
  for (const Case& c : {Case{"repeated sequence", route::IngressError::Sequence},
                        Case{"second start while sounding", route::IngressError::StaleOrOccupied},
                        Case{"token zero", route::IngressError::Token}}) {
    // A new rig for each case, because the fault is sticky and would carry over from the case
    // before.
    Rig rig = Rig::make();
    const route::Command first = rig.command(start_now, 3, 1);
    rig.send(first);
    rig.block();
    // Left as it is, this start meets id 3 still sounding from the block before, which is the
    // occupied case. The other two cases spoil one field each, so the same command is refused for
    // a different reason.
    route::Command bad = rig.command(start_now, 3, 2);
    if (c.refusal == route::IngressError::Sequence) bad.sequence = first.sequence;
    if (c.refusal == route::IngressError::Token) bad.token = 0;
    rig.send(bad);
    rig.block();
    const auto acks = rig.acks();
    EXPECT_EQ(refusals(acks), std::vector{c.refusal}) << c.what;
    // The refusal is the newest acknowledgement and carries the refused command, which lets the
    // host match it by sequence number.
    const auto* rejection = std::get_if<ck::ClickRejection>(&acks.back());
    ASSERT_NE(rejection, nullptr) << c.what;
    EXPECT_EQ(rejection->command.sequence, bad.sequence) << c.what;
    EXPECT_EQ(rig.shared.fault(), 7u) << c.what;
    // Sticky: a fault of another kind afterwards does not replace it.
    rig.shared.fail(2);
    EXPECT_EQ(rig.shared.fault(), 7u) << c.what;
  }
}

TEST(ClickRenderer, ALateClickIsReportedWithoutAFault) {
  Rig rig = Rig::make();
  for (int i = 0; i < 10; ++i) rig.block();
  route::Command late = rig.command(start_prepared, 5, 1, 0.01);
  // Ten blocks have moved the renderer to frame 2560, while this start counts its time from frame
  // 0, so its moment has already passed.
  late.call_frame = 0;
  rig.send(late);
  EXPECT_FALSE(rig.block());
  const auto acks = rig.acks();
  EXPECT_EQ(report_kinds(acks), (std::vector<std::uint64_t>{4, 0, 7}));  // clock, rejected start, ended
  const auto& rejected = std::get<route::Report>(acks[1]);
  EXPECT_EQ(rejected.rejection.error, vorn_dsp::click::Error::MissedRenderDeadline);
  EXPECT_EQ(rig.shared.fault(), 0u);

  // The click route goes on: the next click sounds.
  rig.send(rig.command(start_now, 5, 2, 0.0));
  // The same id with a new token is accepted, so the rejected start did not leave the id occupied.
  EXPECT_TRUE(rig.block());
  EXPECT_EQ(rig.shared.fault(), 0u);
}

TEST(ClickRenderer, AFullAckRingStopsTheBlockBeforeAnyCommand) {
  Rig rig = Rig::make();
  // 1 clock report and 1023 rejections fill the 1024 places exactly.
  for (int block = 0; block < 4; ++block) {
    // The first block sends 255 cancels, as its clock report takes one place; the next three send
    // 256 each, and 255 + 768 gives 1023.
    for (int i = block == 0 ? 1 : 0; i < 256; ++i) rig.send(rig.command(cancel, 1, 1));
    rig.block();
  }
  ASSERT_EQ(rig.port.acks.size(), 1024u);
  // Filling the last place is no fault in itself; the fault comes with the next block, which finds
  // no room.
  ASSERT_EQ(rig.shared.fault(), 0u);
  rig.send(rig.command(start_now, 1, 1, 0.0));
  EXPECT_FALSE(rig.block());
  EXPECT_EQ(rig.shared.fault(), 7u);
  // The start is still in the command ring, so the block stopped before taking it and nothing was
  // lost without an acknowledgement.
  EXPECT_EQ(rig.port.commands.pending(), 1u);
}
