/*
 * Keeps each user kit as a JSON file in one folder, with the kit's number in the file name and its
 * id taken from that name. The other operations reach a stored kit through `read` and put one on
 * disk through `write`. `save` picks a fresh number, `adopt` looks for an equal sound or a free
 * name before it saves, `rename` and `update` read, change and rewrite, and `remove` moves the
 * file to a trash folder.
 */
#include "native-audio/src/drum_sample/kits.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "base/src/bounded_read.h"
#include "base/src/json.h"
#include "base/src/os_error.h"
#include "base/src/unicode.h"
#include "core/src/drum_machine/document.h"
#include "core/src/drum_machine/kit.h"
#include "instrument/src/library/write.h"
#include "native-audio/src/saved_instrument/install.h"

namespace vorn_native_audio::drum_sample {
namespace {

namespace json = vorn_base::json;
namespace fs = std::filesystem;

constexpr std::string_view prefix = "user-";
constexpr std::string_view extension = ".json";
constexpr std::size_t name_limit = 24;
// A kit file is a few kilobytes; anything much larger is not one.
constexpr std::uint64_t max_kit_bytes = 1 << 20;

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The number of a "user-<digits>.json" file name that fits in 64 bits.
std::optional<std::uint64_t> file_number(std::string_view name) {
  // The length test keeps the subtraction below from wrapping. "user-7.json" has 11 bytes, less 5
  // for each end, which leaves the one digit "7"; "user-.json" leaves an empty text and so has no
  // number.
  if (name.size() < prefix.size() + extension.size() || !name.starts_with(prefix) || !name.ends_with(extension)) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - extension.size());
  if (!all_digits(digits)) return std::nullopt;
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

std::uint64_t largest_number(const fs::path& folder) {
  std::uint64_t largest = 0;
  std::error_code ec;
  // A folder that is missing or can't be opened sets `ec` and gives 0, so the first kit saved
  // becomes user-1. A failure partway keeps the largest number found so far.
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (const auto number = file_number(it->path().filename().string())) largest = std::max(largest, *number);
  }
  return largest;
}

std::optional<std::string> clean(std::string_view name) { return vorn_core::drum_machine::sanitize_name(name); }

std::string saved_failure(int error) { return "The kit could not be saved (" + vorn_base::os_error_text(error) + ")."; }
std::string deleted_failure(int error) {
  return "The kit could not be deleted (" + vorn_base::os_error_text(error) + ").";
}

const std::string gone = "That kit is gone.";
const std::string no_name = "Give the kit a name.";

}  // namespace

bool is_user_kit_id(std::string_view id) noexcept {
  // One to nine digits after the prefix. Since only digits may follow, an accepted id holds no
  // separator or dot and names a file directly in the folder.
  return id.size() >= 6 && id.size() <= 14 && id.starts_with(prefix) && all_digits(id.substr(prefix.size()));
}

// The id is not written: the file name alone carries it, and `read` takes it from its caller.
std::string kit_file_text(const UserKit& kit) {
  json::Value document = json::Value::object();
  json::set(document, "format", std::string(kit_format));
  json::set(document, "version", 1);
  json::set(document, "name", kit.name);
  json::set(document, "sound", vorn_core::drum_machine::to_value(kit.sound));
  return json::dump_pretty(document);
}

std::optional<UserKit> Kits::get(std::string_view id) const { return read(id); }

std::optional<UserKit> Kits::read(std::string_view id) const {
  // Every caller passes ids of the rule; holding to it here keeps any later
  // caller from reading a file outside the folder.
  if (!is_user_kit_id(id)) return std::nullopt;
  const auto text = vorn_base::read_bounded(file_of(id), max_kit_bytes, vorn_base::Links::follow);
  if (!text || !vorn_base::unicode::is_valid_utf8(*text)) return std::nullopt;
  const auto document = json::parse(*text);
  // A document without a "format" text fails this comparison too. The version is not looked at.
  if (!document || json::find_str(*document, "format") != kit_format) return std::nullopt;
  // A missing or unusable name does not lose the kit; it gets this one instead.
  std::string name = "Kit";
  if (const auto given = json::find_str(*document, "name")) {
    if (auto cleaned = clean(*given)) name = std::move(*cleaned);
  }
  const json::Value* sound_value = json::find(*document, "sound");
  auto sound = vorn_core::drum_machine::KitSound::read(sound_value ? *sound_value : json::Value());
  if (!sound) return std::nullopt;
  return UserKit{std::string(id), std::move(name), std::move(*sound)};
}

std::vector<UserKit> Kits::list() const {
  std::vector<std::pair<std::uint64_t, std::string>> found;
  std::error_code ec;
  fs::directory_iterator it(folder_, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // 11 to 19 bytes are the ids of 6 to 14 bytes plus ".json", so longer numbers that `read`
    // would refuse are left out here, and the trash folder with them.
    if (!vorn_base::unicode::is_valid_utf8(name) || name.size() < 11 || name.size() > 19) continue;
    if (const auto number = file_number(name)) found.emplace_back(*number, name.substr(0, name.size() - 5));
  }
  // Pairs sort by number first, which puts user-2 before user-10 as plain text order would not.
  std::stable_sort(found.begin(), found.end());
  std::vector<UserKit> kits;
  for (const auto& entry : found) {
    if (auto kit = read(entry.second)) kits.push_back(std::move(*kit));
  }
  return kits;
}

std::expected<UserKit, std::string> Kits::save(std::string_view name,
                                               const vorn_core::drum_machine::KitSound& sound) const {
  auto cleaned = clean(name);
  if (!cleaned) return std::unexpected(no_name);
  // Deleted kits keep their numbers while their files stay in the trash.
  const std::uint64_t largest = std::max(largest_number(folder_), largest_number(folder_ / "trash"));
  // With user-3 as the largest in the folder and user-5 in the trash, the new kit is user-6.
  UserKit kit{std::string(prefix) + std::to_string(largest + 1), std::move(*cleaned), sound};
  if (auto written = write(kit); !written) return std::unexpected(std::move(written.error()));
  return kit;
}

std::expected<Adopted, std::string> Kits::adopt(std::string_view name,
                                                const vorn_core::drum_machine::KitSound& sound) const {
  auto cleaned = clean(name);
  if (!cleaned) return std::unexpected(no_name);
  const std::vector<UserKit> kits = list();
  for (const auto& kit : kits) {
    // An equal sound is answered with the kit already there, whatever usable name was asked for,
    // and nothing is written.
    if (kit.sound == sound) return Adopted{kit, true};
  }
  const auto taken = [&](std::string_view candidate) {
    return std::any_of(kits.begin(), kits.end(), [&](const UserKit& kit) { return kit.name == candidate; });
  };
  std::optional<std::string> chosen;
  if (!taken(*cleaned)) chosen = *cleaned;
  // Tries the numbers 2 to 999 until a name is free; `chosen` ends the loop, and stays empty when
  // all are taken.
  for (unsigned n = 2; !chosen && n <= 999; ++n) {
    std::string candidate = saved_instrument::numbered(*cleaned, name_limit, n);
    if (!taken(candidate)) chosen = std::move(candidate);
  }
  if (!chosen) return std::unexpected("You have too many kits with this name already.");
  auto saved = save(*chosen, sound);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return Adopted{std::move(*saved), false};
}

std::expected<void, std::string> Kits::write(const UserKit& kit) const {
  const std::string text = kit_file_text(kit);
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) return std::unexpected(saved_failure(ec.value()));
  if (auto written = vorn_instrument::library::write_atomic(file_of(kit.id), text); !written) {
    return std::unexpected(written.error().error != 0 ? saved_failure(written.error().error)
                                                      : "The kit could not be saved (" + written.error().message + ").");
  }
  return {};
}

std::expected<void, std::string> Kits::remove(std::string_view id) const {
  // Reading first checks the id before it becomes a path, and treats a file that is no valid kit
  // as gone.
  if (!read(id)) return std::unexpected(gone);
  const fs::path trash = folder_ / "trash";
  std::error_code ec;
  fs::create_directories(trash, ec);
  if (ec) return std::unexpected(deleted_failure(ec.value()));
  // The file keeps its name in the trash, where `save` still counts its number.
  fs::rename(file_of(id), trash / (std::string(id) + ".json"), ec);
  if (ec) return std::unexpected(deleted_failure(ec.value()));
  return {};
}

std::expected<UserKit, std::string> Kits::rename(std::string_view id, std::string_view name) const {
  auto kit = read(id);
  if (!kit) return std::unexpected(gone);
  auto cleaned = clean(name);
  if (!cleaned) return std::unexpected(no_name);
  // Only the stored name changes; the id and the file's place stay the same, so the kit is still
  // found by its id.
  kit->name = std::move(*cleaned);
  if (auto written = write(*kit); !written) return std::unexpected(std::move(written.error()));
  return std::move(*kit);
}

std::expected<UserKit, std::string> Kits::update(std::string_view id,
                                                 const vorn_core::drum_machine::KitSound& sound) const {
  // Tested before `read`, which answers a malformed id and a missing kit alike; this way the
  // caller hears why a built-in kit is refused.
  if (!is_user_kit_id(id)) {
    return std::unexpected("Built-in kits can't be changed. Use Save kit as\u2026 to keep this as a kit of yours.");
  }
  auto kit = read(id);
  if (!kit) return std::unexpected(gone);
  kit->sound = sound;
  if (auto written = write(*kit); !written) return std::unexpected(std::move(written.error()));
  return std::move(*kit);
}

}  // namespace vorn_native_audio::drum_sample
