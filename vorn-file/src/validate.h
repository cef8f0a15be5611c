// The library's own check, run on an instrument or character that is not (or
// not yet) in the library: the files come from a caller's reader (staged
// files of an import, or the data folder while packing), and every refusal
// names the file by its path inside a document file. Nothing is written;
// what the check compiles is dropped.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "instrument/src/library/check.h"
#include "vorn-file/src/error.h"

namespace vorn_file::validate {

inline constexpr std::uint64_t sample_budget = vorn_instrument::library::check::maker_budget;
inline constexpr std::uint32_t budget_rate = vorn_instrument::library::check::least_limit_rate;

// A file of one instrument's folder by its relative name; absent when missing.
using Reader = std::function<Result<std::optional<std::string>>(std::string_view name)>;

// The check's files, read through a reader.
class Through final : public vorn_instrument::library::check::Files {
 public:
  explicit Through(Reader reader) : reader_(std::move(reader)) {}
  std::expected<std::string, std::string> bytes(std::string_view path) const;
  std::expected<vorn_instrument::library::check::WavInfo, vorn_instrument::library::check::WavError> info(
      std::string_view relative) const override;
  std::expected<vorn_instrument::library::check::Wav, vorn_instrument::library::check::WavError> read(
      std::string_view relative) const override;

 private:
  Reader reader_;
};

Result<> instrument(std::string_view id, const Reader& reader);
Result<> character(std::string_view id, std::string_view bytes);
// One file of the instrument as UTF-8 text.
Result<std::optional<std::string>> text(const Reader& reader, std::string_view name, std::string_view id);

}  // namespace vorn_file::validate
