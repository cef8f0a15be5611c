/*
 * Reads the impulse recording a chain names from the instrument's folder and hands its first two
 * planes on as left and right, at the recording's own sample rate.
 */
#include "instrument-lab/src/render/impulse_folder.h"

#include "instrument-lab/src/render/files.h"

namespace vorn_instrument_lab::render {

using Error = std::unexpected<std::string>;

std::expected<vorn_dsp::chain::ImpulseData, std::string> ImpulseFolder::load(std::string_view path) {
  if (!folder_) return Error("no instrument folder was given (Options::folder)");
  auto recording = library_recording(*folder_, path);
  if (!recording) return Error(recording.error());
  auto planes = recording->planes();
  vorn_dsp::chain::ImpulseData data;
  // A recording with one plane leaves right as it was constructed; planes past the second are
  // dropped.
  if (!planes.empty()) data.left = std::move(planes[0]);
  if (planes.size() > 1) data.right = std::move(planes[1]);
  data.rate = recording->sample_rate;
  return data;
}

}  // namespace vorn_instrument_lab::render
