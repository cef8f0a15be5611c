/*
 * Applies a changed organ setting, sending the renderer one command for rotary and chorus together
 * and none when only the registration differs.
 */
#include "native-audio/src/control/organ_host.h"

#include <string>

#include "audio-render/src/renderer/instruments.h"
#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

namespace ar = vorn_audio_render;

Result<> Host::set_organ(const vorn_core::music_settings::Organ& organ) {
  if (stopped()) return std::unexpected(std::string(session_closed));
  if (!organ.valid()) return std::unexpected(std::string(organ_host::invalid_organ));
  if (organ == organ_) return {};
  // Looked up before the comparison, so missing tables refuse a registration-only change too.
  const auto tables = ar::instruments();
  if (!tables) return std::unexpected(tables.error());
  const bool rotary = organ.rotary != organ_.rotary;
  const bool chorus = organ.chorus != organ_.chorus;
  if (rotary || chorus) {
    ar::OrganSettings settings;
    settings.time = now();
    // Only the changed half is filled in.
    if (rotary) settings.speed = ar::organ_speed(tables->get(), organ.rotary);
    if (chorus) settings.chorus = ar::organ_chorus(tables->get(), organ.chorus);
    if (!port_.commands().organ(settings)) return std::unexpected(std::string(organ_host::organ_queue_full));
    ++commands_sent_;
    sent(settings);
  }
  // Reached only once any needed command is queued, so a refused change leaves the old settings to
  // compare against.
  organ_ = organ;
  return raise_settings_revision();
}

}  // namespace vorn_native_audio::control
