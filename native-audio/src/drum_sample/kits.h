// The player's own drum kits: each one small JSON file "user-N.json" in the
// data folder's "drum-kits", deleted ones moved unchanged into its "trash".
// `Kits` is a handle on the folder and holds no cache: every operation reads
// the folder afresh. Shipped kits are no files of this folder, and every id a
// caller passes must be a user kit id ("user-" and one to nine digits), so no
// id can name a file outside the folder.
//
// Readers and writers meet only through files: every write is an atomic
// replace and every delete a rename, so a reader on another thread sees a
// whole old file, a whole new one, or none. Blocking file work; no locks.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/drum_machine/model.h"

namespace vorn_native_audio::drum_sample {

inline constexpr std::string_view kit_format = "vorn-drum-kit";

struct UserKit {
  std::string id;
  std::string name;  // cleaned: 1 to 24 characters
  vorn_core::drum_machine::KitSound sound;

  friend bool operator==(const UserKit&, const UserKit&) = default;
};

struct Adopted {
  UserKit kit;
  bool existing = false;  // an equal kit was there already; nothing was written
};

// "user-" followed by 1 to 9 ASCII digits.
bool is_user_kit_id(std::string_view id) noexcept;

// The file's text: the indented document, without a final line feed.
std::string kit_file_text(const UserKit& kit);

class Kits {
 public:
  explicit Kits(std::filesystem::path folder) : folder_(std::move(folder)) {}

  const std::filesystem::path& folder() const noexcept { return folder_; }

  // Nothing for an id that is not a user kit id, or a missing or damaged file.
  std::optional<UserKit> get(std::string_view id) const;
  std::optional<UserKit> read(std::string_view id) const;
  // Every readable kit, in kit number order (user-2 before user-10).
  std::vector<UserKit> list() const;

  std::expected<UserKit, std::string> save(std::string_view name, const vorn_core::drum_machine::KitSound& sound) const;
  std::expected<Adopted, std::string> adopt(std::string_view name, const vorn_core::drum_machine::KitSound& sound) const;
  std::expected<void, std::string> write(const UserKit& kit) const;
  std::expected<void, std::string> remove(std::string_view id) const;
  std::expected<UserKit, std::string> rename(std::string_view id, std::string_view name) const;
  std::expected<UserKit, std::string> update(std::string_view id, const vorn_core::drum_machine::KitSound& sound) const;

 private:
  std::filesystem::path file_of(std::string_view id) const { return folder_ / (std::string(id) + ".json"); }

  std::filesystem::path folder_;
};

}  // namespace vorn_native_audio::drum_sample
