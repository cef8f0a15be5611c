// Live plans on the audio thread.
#include "audio-render/src/lib/renderer.h"

namespace vorn_audio_render {

Applied Renderer::custom_start(const VoiceCommand&) noexcept { return Applied::Stale; }

std::optional<std::size_t> Renderer::plan_bus(std::uint64_t, std::uint64_t) const noexcept { return std::nullopt; }

void Renderer::install_plan(PlanBox plan) noexcept { retire(Retired(std::move(plan))); }

void Renderer::remove_plan(std::uint64_t plan_slot) noexcept {
  acknowledge(ack::Plan{custom::Removed{}, custom::PlanKey{plan_slot, 0}, frame()});
}

void Renderer::live(const packet::Live&) noexcept {}
void Renderer::legato(const packet::Legato&) noexcept {}
void Renderer::poll_plans() noexcept {}
void Renderer::sync_drawbars() noexcept {}

}  // namespace vorn_audio_render
