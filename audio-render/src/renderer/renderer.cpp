#include "audio-render/src/renderer/renderer.h"

#include <cmath>
#include <limits>

#include "audio-render/src/output/guard_stage.h"
#include "audio-render/src/output/mix_stage.h"
#include "base/src/saturate.h"
#include "dsp/engine/src/engine.h"

namespace vorn_audio_render {

Renderer::Renderer(RendererParts parts) noexcept
    : engine_(std::move(parts.engine)),
      mixer_(std::move(parts.mixer)),
      builtins_(parts.builtins),
      rings_(std::move(parts.rings)),
      shared_(std::move(parts.shared)),
      plans_(std::make_unique<vorn_audio_render::live::Plans>(engine_ ? engine_->spec() : vorn_base::ProcessSpec{0.0})) {
  // Blocks are mixed a block at a time with or without helper threads, a
  // lone sounding bus too: the engine then hands it each voice's block in one
  // span instead of a call per voice per frame, which on one bus of 96 voices
  // was a fifth of the callback, all of it on the audio thread.
  if (mixer_ && !mixer_->block_mix()) mixer_->enable_block_mix();
  if (mixer_) mixer_->set_block_mix_lone_bus(true);
}

Renderer::Renderer(Renderer&&) noexcept = default;
Renderer& Renderer::operator=(Renderer&&) noexcept = default;

std::uint64_t Renderer::frame() const noexcept { return engine_->clock(); }

Renderer::~Renderer() {
  if (!shared_) return;
  shared_->alive.store(false, std::memory_order_release);
  shared_->active_voices.store(0, std::memory_order_release);
  shared_->metering.store(false, std::memory_order_release);
  shared_->peak_reduction.store(0, std::memory_order_release);
  shared_->tail_frames.store(0, std::memory_order_release);
}

void Renderer::acknowledge(Ack ack) noexcept {
  if (!rings_.acks.push(ack)) fail(fault::full);
}

void Renderer::retire(Retired item) noexcept {
  if (rings_.retired.push(item)) return;
  fail(fault::full);
  shared_->abandoned.fetch_add(1, std::memory_order_relaxed);
  // Freeing here would free on the audio thread: the item is kept, or at
  // worst given up.
  for (auto& place : kept_) {
    if (!place) {
      place.emplace(std::move(item));
      return;
    }
  }
  std::visit([](auto& owned) { abandon(owned); }, item.item);
}

void Renderer::retire_chain(vorn_dsp::mixer::ChainPtr chain) noexcept {
  if (chain) retire(retired_chain(std::move(chain)));
}

bool Renderer::push_returned(vorn_dsp::piano::resources::PreparedSample& sample) noexcept {
  return rings_.returned.push(sample);
}

std::uint64_t Renderer::start_frame(double seconds) const noexcept {
  const double frames = std::ceil(std::round(seconds * engine_->rate() * 1024.0) / 1024.0);
  return vorn_base::to_u64(frames);
}

void Renderer::retired() noexcept {
  bool room = true;
  if (pending_returned_) {
    if (push_returned(*pending_returned_)) {
      pending_returned_.reset();
    } else {
      room = false;
    }
  }
  for (int n = 0; room && n < 8; ++n) {
    if (!rings_.returned.has_room()) break;
    auto sample = engine_->take_retired_piano_sample();
    if (!sample) break;
    if (!push_returned(*sample)) {
      pending_returned_.emplace(std::move(*sample));
      break;
    }
  }
  engine_->finish_routed_block();

  // Voice status: what the engine holds per voice slot.
  std::uint64_t live = 0;
  std::array<bool, vorn_dsp::topology::slots> present{};
  std::array<bool, vorn_dsp::topology::slots> finished{};
  std::array<bool, vorn_dsp::topology::slots> sounds{};
  std::array<std::optional<float>, vorn_dsp::topology::slots> tine{};
  const std::uint64_t now = engine_->clock();
  for (std::size_t s = 0; s < vorn_dsp::topology::slots; ++s) {
    if (!engine_->occupied(s)) continue;
    const std::uint32_t id = engine_->voice_id(s);
    const vorn_dsp::ModalVoice& v = engine_->voice(s);
    if (!v.ended()) ++live;
    if (id < 1 || id > vorn_dsp::topology::slots) continue;
    // An ended voice may still hold an engine slot under the id that a new
    // voice now carries: the id has finished only when all of its voices have.
    finished[id - 1] = (present[id - 1] ? finished[id - 1] : true) && v.ended();
    present[id - 1] = true;
    sounds[id - 1] = sounds[id - 1] || (!v.ended() && now >= v.onset_frame);
    if (v.tine != nullptr && !v.ended()) tine[id - 1] = v.tine->state.last_envelope;
  }
  for (std::size_t i = 0; i < voices_.size(); ++i) {
    VoiceEntry& entry = voices_[i];
    if (!entry.started()) continue;
    if (!present[i] || finished[i]) {
      entry.state = VoiceEntry::State::Free;
      acknowledge(ack::Ended{entry.slot, entry.owner, now});
      continue;
    }
    if (tine[i]) shared_->store_rhodes(entry.slot, entry.owner, *tine[i]);
    if (sounds[i] && !sounding_[i]) {
      sounding_[i] = true;
      acknowledge(ack::Sounding{entry.slot, entry.owner, now});
    }
  }
  shared_->active_voices.store(live, std::memory_order_release);
}

void Renderer::collect_drained() noexcept {
  while (rings_.retired.available() >= 90) {
    auto chain = mixer_->take_drained();
    if (!chain) break;
    retire_chain(std::move(chain));
  }
  shared_->draining.store(mixer_->draining(), std::memory_order_release);
  shared_->key_cycles.store(mixer_->dropped_keys(), std::memory_order_release);
}

void Renderer::service() noexcept {
  if (shared_->failed()) return;
  commands();
  poll_plans();
  collect_drained();
  sync_drawbars();
}

void Renderer::started_route(std::size_t index, const voice::Command& command) noexcept {
  CustomRecord& record = custom_[index];
  if (const auto* c = std::get_if<voice::StartCustom>(&command)) {
    record = CustomRecord{true, c->plan_slot, c->plan_id, c->note.note, c->note, c->controls, c->track};
  } else {
    record.custom = false;
  }
  const vorn_base::TrackIndex track = voice::track_of(command);
  note_routes_[index] = track.value < tracks && track_flags_[track.value].note_feed ? 1.0f : 0.0f;
}

}  // namespace vorn_audio_render
