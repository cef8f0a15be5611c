// Loop, note, drum, click, scene, recall and load commands with any numbers (NaN, huge, stale
// times) between renders, the renderer's queue sometimes left full. Whatever
// the input nothing crashes, and once the loop is stopped and some ticks ran
// no loop voice waits and no click lease is held.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/fuzz/input.h"
#include "native-audio/src/control/host.h"
#include "test-support/src/host/rig.h"

namespace {

using vorn_core::fuzz::Bytes;
using vorn_core::fuzz::require;

namespace lp = vorn_core::looper;
namespace lf = vorn_core::loop_format;
namespace dm = vorn_core::drum_machine;
namespace cc = vorn_core::click_controller;
namespace click_host = vorn_native_audio::control::click_host;

lf::LoopData loop_with(Bytes& in) {
  lf::LoopData loop;
  loop.version = 4;
  loop.length = 4;
  lf::Layer layer;
  for (int i = 0, n = in.next() % 8; i < n; ++i)
    layer.notes.push_back(lf::LoopNote{static_cast<double>(i + 1), static_cast<double>(in.next() % 16) / 4.0, 0.5,
                                       static_cast<double>(36 + in.next() % 60), 0.5, std::nullopt});
  loop.layers.push_back(std::move(layer));
  loop.muted.assign(6, false);
  loop.soloed.assign(6, false);
  loop.quantize.assign(6, 0.0);
  loop.instruments.assign(6, std::nullopt);
  loop.kinds.assign(6, lf::TrackKind::Midi);
  dm::DrumMachine machine;
  auto pattern = dm::Pattern::make(0);
  for (std::uint8_t lane = 0; lane < 12; ++lane)
    if (in.next() % 2) {
      dm::Step step;
      step.at = static_cast<std::uint8_t>(in.next() % 16);
      pattern.lanes[lane].steps.push_back(step);
    }
  machine.store(pattern);
  loop.drums = std::move(machine);
  return loop;
}

}  // namespace

// The first host made in a process builds the tables every later one shares,
// which costs several inputs' time; made here, before any input, it counts
// against no input's hang limit.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto rig = vorn_test::host::make();
  require(rig.has_value(), "the rig");
  rig->render();
  (void)rig->host->pump(rig->host->now());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto rig = vorn_test::host::make();
  require(rig.has_value(), "the rig");
  auto& host = *rig->host;
  Bytes in{data, size};
  (void)host.loop_command(lp::Command::Load{lp::Document(loop_with(in)), {}});
  for (int step = 0; !in.done() && step < 64; ++step) {
    switch (in.next() % 19) {
      case 0: (void)host.loop_command(lp::Command::Play{}); break;
      case 1: (void)host.loop_command(lp::Command::Stop{}); break;
      case 2: (void)host.loop_command(lp::Command::Record{}); break;
      case 3: (void)host.loop_command(lp::Command::Locate{in.number()}); break;
      case 4: (void)host.loop_command(lp::Command::Mute{in.number(), in.next() % 2 == 0}); break;
      case 5: (void)host.capture_loop(in.next() % 2 == 0, in.number(), in.number()); break;
      case 6:
        (void)host.drum_hit(in.next(), static_cast<dm::Quantize>(in.next() % 4), in.next() % 5 == 0, in.number(),
                            in.number());
        break;
      case 7: {
        const double now = host.now();
        const std::vector<lp::Effect::DrumHit> hits{
            {{}, static_cast<std::size_t>(in.next() % 12), in.number(), now + in.number(), 0,
             static_cast<std::uint8_t>(36 + in.next() % 21), 0}};
        (void)host.loop_effect(lp::Effect::DrumHits{hits});
        break;
      }
      case 8:
        (void)host.loop_effect(lp::Effect::NoteOn{in.number(), in.number(), in.number(), vorn_base::TrackIndex{in.next()}});
        break;
      case 9: (void)host.click_command(cc::command::Tap{}); break;
      case 10: (void)host.click_command(cc::command::Set{in.next() % 2 == 0}); break;
      case 11: (void)host.click_at(host.now() + in.number(), in.next() % 2 == 0, click_host::ClickScope::Loop); break;
      case 12: {
        // Fill the renderer's queue: later commands meet a full ring.
        for (int i = 0; i < 4096; ++i) (void)host.set_mixer(0, 0, i % 2 == 0 ? -6.0 : -3.0);
        break;
      }
      case 13: {
        vorn_base::json::Value scene = vorn_base::json::Value::object();
        scene["n"] = in.number();
        (void)host.set_song_scene(in.next() % 4 == 0 ? vorn_base::json::Value(in.number()) : scene);
        break;
      }
      case 14: {
        using A = vorn_core::recall::RecallAction;
        const std::uint32_t token = host.recall_state().token + (in.next() % 3 == 0 ? 1 : 0);
        const A actions[] = {A{A::Open{}}, A{A::Listen{token}}, A{A::Stop{token}}, A{A::Keep{token}},
                             A{A::Select{token, vorn_core::recall::RecallRange::Minute}}, A{A::Forget{}}};
        (void)host.recall(actions[in.next() % 6]);
        break;
      }
      case 15: {
        const auto& snapshot = host.loop()->snapshot;
        const std::uint64_t revision = (snapshot ? snapshot->revision : 0) + in.next() % 2;
        const std::uint64_t settings = host.settings_revision() + in.next() % 2;
        (void)host.replace_loop_document(lp::Document(loop_with(in)), revision, settings, in.number());
        break;
      }
      case 16: {
        const std::uint64_t revision = host.loop()->snapshot ? host.loop()->snapshot->revision : 0;
        using N = vorn_core::timeline_notes::commands::NoteAction;
        std::vector<lp::ClipNote> notes;
        for (int i = 0, n = in.next() % 4; i < n; ++i) notes.push_back({in.number(), in.number(), in.number(), in.number()});
        (void)host.apply_note_action(revision, N{N::Place{static_cast<std::uint64_t>(in.next() % 8), in.number(), std::move(notes), std::nullopt}});
        break;
      }
      case 17: (void)host.pump_recall(); break;
      default: {
        rig->render(1 + in.next() % 8);
        (void)host.pump(host.now());
        break;
      }
    }
  }
  // Stopped, and left to play out, nothing of the loop or its clicks stays.
  // The input also plays the looper's own effects straight in, notes at any
  // time among them, which a looper that is not playing never gives; so the
  // cancel a playing looper gives on stopping is given here as well.
  (void)host.loop_command(lp::Command::Stop{});
  (void)host.loop_effect(lp::Effect::Cancel{std::nan("")});
  (void)host.click_command(cc::command::Set{false});
  (void)host.cancel_clicks(click_host::all_scopes, std::nullopt);
  const auto loop_note_waits = [&] {
    for (const auto& [id, pending] : host.scheduled()) {
      const auto* press = std::get_if<vorn_native_audio::control::pending::PressLater>(&pending);
      if (press != nullptr && press->owner.kind == vorn_core::note_bus::Owner::Kind::Loop) return true;
    }
    return false;
  };
  // Rendering is most of an input's cost under the fuzzer's instrumentation,
  // so the play-out ends as soon as both hold, after enough ticks that a loop
  // still running would have scheduled its next notes; 200 blocks is a second.
  for (int i = 0; i < 200 && (i < 16 || loop_note_waits() || host.click_host().leased() != 0); ++i) {
    rig->render();
    (void)host.pump(host.now());
  }
  require(!loop_note_waits(), "a loop note still waits");
  require(host.click_host().leased() == 0, "a click lease is still held");
  return 0;
}
