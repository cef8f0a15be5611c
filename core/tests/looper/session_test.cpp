// A whole session against the scripted host, read back by mido: an 8-beat
// drum loop overdubbed for two laps with three keys, a pattern switch asked
// for at 5.3, then played on. Each key sounds once a pass on the beat, each
// drum step once a pass on channel 10, the new pattern from beat 8.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "core/tests/looper/host.h"
#include "core/tests/support.h"

namespace {

using namespace looper_test;
namespace dm = vorn_core::drum_machine;
using C = lp::Command;



TEST(LooperSession, TheLoggedSessionReadsBackAsAMidiFileOnTheBeat) {
  lf::LoopData loop = loop_of(8, {});
  loop.layers.clear();
  loop.version = 4;
  dm::DrumMachine drums;
  for (const std::uint16_t slot : {std::uint16_t{0}, std::uint16_t{1}}) {
    auto p = dm::Pattern::make(slot);
    p.length = 32;
    p.lanes[0].steps = {step_at(0), step_at(16)};  // kick, beats 0 and 4 in both
    p.lanes[slot == 0 ? 2 : 3].steps = {step_at(6)};  // snare or clap at 1.5
    drums.store(p);
  }
  loop.drums = drums;
  lp::Settings settings;
  settings.takes = false;
  Host host;
  const lp::Looper looper = loaded(host, loop, settings);
  const double restart = host.now;
  ASSERT_TRUE(host.run(looper, C::Play{}));
  ASSERT_TRUE(host.run(looper, C::Record{}));
  for (const auto& [beat, midi] : {std::pair{1.0, 60.0}, std::pair{3.0, 64.0}, std::pair{5.0, 67.0}}) {
    ASSERT_TRUE(run_to(host, looper, beat));
    ASSERT_TRUE(host.run(looper, C::Capture{true, midi, 0.8, host.now}));
    ASSERT_TRUE(run_to(host, looper, beat + 0.5));
    ASSERT_TRUE(host.run(looper, C::Capture{false, midi, 0, host.now}));
  }
  ASSERT_TRUE(run_to(host, looper, 5.3));
  ASSERT_TRUE(host.run(looper, C::Drum{dm::DrumEdit{dm::DrumEdit::Select{1}}, std::nullopt}, host.now));
  ASSERT_TRUE(run_to(host, looper, 16.1));
  ASSERT_TRUE(host.run(looper, C::Finish{}));
  ASSERT_TRUE(run_to(host, looper, 47.5));
  ASSERT_TRUE(host.run(looper, C::Stop{}));

  vorn_core_test::TempFolder dir;
  const auto path = dir.path / "session.mid";
  std::ofstream(path, std::ios::binary) << midi_file(host, restart);
  const auto script = dir.path / "check.py";
  std::ofstream(script) << R"(import sys, mido
mid = mido.MidiFile(sys.argv[1])
t, held, keys, pads = 0.0, {}, {}, {}
for m in mid:
    t += m.time
    if m.type not in ('note_on', 'note_off'):
        continue
    k = (m.channel, m.note)
    if m.type == 'note_on' and m.velocity > 0:
        assert k not in held, 'started twice: %r at %f' % (k, t)
        held[k] = t
        (pads if m.channel == 9 else keys).setdefault(m.note, []).append(t)
    else:
        assert k in held, 'ended unstarted: %r at %f' % (k, t)
        del held[k]
assert not held, 'left hanging: %r' % held

def beats(times):
    return [(x - 0.012) / 0.5 for x in times]

def on_grid(times, at, passes):
    got = beats(times)
    want = [at + 8 * p for p in passes]
    assert len(got) == len(want), (at, got)
    for g, w in zip(got, want):
        assert abs(g - w) * 0.5 < 1e-6, (at, g, w)

later = range(1, 6)  # from the lap after the one played
for note, at in ((60, 1), (64, 3), (67, 5)):
    on_grid(keys[note], at, later)
kick = beats(pads[36])
assert len(kick) == 12, kick
for i, b in enumerate(kick):
    assert abs(b - 4 * i) * 0.5 < 1e-6, kick
on_grid(pads[38], 1.5, [0])
on_grid(pads[39], 1.5, range(1, 6))
print('ok')
)";
  const auto [status, output] = run_command("/usr/bin/python3 " + script.string() + " " + path.string());
  EXPECT_EQ(status, 0) << output;
}

}  // namespace
