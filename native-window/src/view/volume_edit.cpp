/*
 * Hands an agent's action to the audio engine's automation edit in two steps, reading it and then
 * preparing it against the song, and marks a failure with the step that gave it.
 */
#include "native-window/src/view/volume_edit.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "native-audio/src/automation/edit.h"

namespace vorn_native_window::view {

namespace automation = vorn_native_audio::automation;
// `lanes` is passed on to `prepare` as it came, so both headers have to name the same map type.
static_assert(std::is_same_v<VolumeLanes, automation::Lanes>);

std::expected<VolumeEdit, VolumeRefusal> volume_edit(const vorn_base::json::Value& action, const VolumeLanes* lanes,
                                                     std::size_t tracks, double length) {
  auto edit = automation::Edit::read(action);
  if (!edit) return std::unexpected(VolumeRefusal{true, std::move(edit).error()});
  auto prepared = std::move(*edit).prepare(lanes, tracks, length);
  // False here: the record was read, but `prepare` refused it for these lanes, tracks or length.
  if (!prepared) return std::unexpected(VolumeRefusal{false, std::move(prepared).error()});
  return VolumeEdit{std::move(prepared->strip), std::move(prepared->points)};
}

bool volume_edit_kind(std::string_view kind) {
  return std::find(automation::Edit::kinds.begin(), automation::Edit::kinds.end(), kind) !=
         automation::Edit::kinds.end();
}

}  // namespace vorn_native_window::view
