// Impulse files of a render's chains, read from the instrument's folder as
// its other recordings are (inside the folder, no link followed). Blocking
// file I/O on the render's thread, never real-time code.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "instrument/src/chain/compiled.h"

namespace vorn_instrument_lab::render {

class ImpulseFolder final : public vorn_instrument::chain::ImpulseResolver {
 public:
  explicit ImpulseFolder(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}
  std::expected<vorn_dsp::chain::ImpulseData, std::string> load(std::string_view path) override;

 private:
  std::optional<std::filesystem::path> folder_;
};

}  // namespace vorn_instrument_lab::render
