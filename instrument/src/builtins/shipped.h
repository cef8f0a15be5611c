// The shipped instrument definitions and what is known about them: the
// lookups from id to definition text (built-ins, stock suite, signature
// instruments, drum kits), the suite's order, the migration of old ids onto
// suite instruments, the ids reserved for shipped documents, and the
// character documents derived from the signature instruments.
//
// The texts are constant data compiled into the program; every lookup is
// pure and safe from any thread. Ids are compared byte for byte.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/json.h"

namespace vorn_instrument {

// The built-in definition text of `id`.
std::optional<std::string_view> bundled(std::string_view id) noexcept;
// The signature definition text of `id`.
std::optional<std::string_view> signature(std::string_view id) noexcept;
// The signature instruments, in order.
extern const std::array<std::string_view, 4> signature_ids;

// True for a signature or stock suite id and for the attitude or environment
// character id derived from one: such ids are reserved for shipped documents.
bool is_signature_id(std::string_view id);

// The vorn.character/1 documents of the signature instruments' attitude and
// environment sections, instrument by instrument, attitude first.
std::vector<vorn_base::json::Value> signature_characters();

}  // namespace vorn_instrument

namespace vorn_instrument::builtins {

inline constexpr std::size_t count = 9;
// By built-in number.
extern const std::array<std::string_view, count> ids;
// The order the instrument set lists built-ins in.
extern const std::array<std::string_view, count> listing;

}  // namespace vorn_instrument::builtins

namespace vorn_instrument::suite {

inline constexpr std::size_t count = 11;
// In suite order.
extern const std::array<std::string_view, count> ids;

std::optional<std::string_view> suite(std::string_view id) noexcept;
std::optional<std::size_t> suite_position(std::string_view id) noexcept;

// An old id and the macro settings that recreate its sound on a suite instrument.
struct Migration {
  std::string_view old_id;
  std::string_view suite_id;
  std::span<const std::pair<std::string_view, double>> settings;
};

std::optional<Migration> migrate(std::string_view id) noexcept;
// Every migration, in table order.
std::span<const Migration> migrations() noexcept;

}  // namespace vorn_instrument::suite

namespace vorn_instrument::kits {

inline constexpr std::size_t count = 4;
extern const std::array<std::string_view, count> ids;

std::optional<std::string_view> kit(std::string_view id) noexcept;

}  // namespace vorn_instrument::kits
