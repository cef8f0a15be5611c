// The arguments of a page command, read by kind from the call's JSON object.
// Every failure is the shell's argument error naming the key and the command,
// so a command never sees a half-read argument list. Pure; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"

namespace vorn_platform::shell {

// "invalid args `afterRevision` for command `desktop_state`: <reason>".
std::string argument_error(std::string_view argument, std::string_view command, std::string_view reason);

class Args {
 public:
  // `args` outlives this view.
  Args(const vorn_base::json::Value& args, std::string_view command) : args_(args), command_(command) {}

  vorn_base::Result<std::uint32_t> u32(std::string_view key) const;
  vorn_base::Result<std::uint64_t> u64(std::string_view key) const;
  vorn_base::Result<std::uint8_t> u8(std::string_view key) const;
  // Null and an absent key are both nothing.
  vorn_base::Result<std::optional<std::uint8_t>> optional_u8(std::string_view key) const;
  vorn_base::Result<bool> boolean(std::string_view key) const;
  vorn_base::Result<std::string> text(std::string_view key) const;
  vorn_base::Result<std::vector<std::uint8_t>> bytes(std::string_view key) const;
  vorn_base::Result<std::vector<std::filesystem::path>> paths(std::string_view key) const;
  // Any JSON value, kept as it is.
  vorn_base::Result<vorn_base::json::Value> value(std::string_view key) const;

  // A record decoded by its own reader, whose error text becomes the reason.
  template <typename T>
  vorn_base::Result<T> record(std::string_view key,
                              const std::function<vorn_base::Result<T>(const vorn_base::json::Value&)>& decode) const {
    auto member = require(key);
    if (!member) return std::unexpected(std::move(member).error());
    auto decoded = decode(**member);
    if (!decoded) return std::unexpected(argument_error(key, command_, decoded.error()));
    return decoded;
  }

  std::string_view command() const noexcept { return command_; }

 private:
  vorn_base::Result<const vorn_base::json::Value*> require(std::string_view key) const;
  std::string fail(std::string_view key, std::string_view reason) const { return argument_error(key, command_, reason); }
  template <typename U>
  vorn_base::Result<U> unsigned_number(std::string_view key, std::string_view kind) const;

  const vorn_base::json::Value& args_;
  std::string command_;
};

}  // namespace vorn_platform::shell
