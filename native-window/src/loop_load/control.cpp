/*
 * Decides by name and generation which load may proceed. Admitting a name makes it current in
 * place of the one before, and cancelling records the name even when no such load is current.
 */
#include "native-window/src/loop_load/control.h"

#include <algorithm>
#include <limits>

namespace vorn_native_window::loop_load {

bool valid_identity(std::string_view identity) noexcept {
  if (identity.empty() || identity.size() > identity_limit) return false;
  return std::all_of(identity.begin(), identity.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool Control::was_cancelled(std::string_view identity) const {
  return std::find(cancelled_.begin(), cancelled_.end(), identity) != cancelled_.end();
}

vorn_base::Result<std::uint64_t> Control::admit(std::string_view identity) {
  if (!valid_identity(identity)) return std::unexpected(std::string(invalid_identity));
  if (was_cancelled(identity) || (current_ && current_->identity == identity)) {
    return std::unexpected(std::string(already_submitted));
  }
  // Stops before the counter wraps to 0, which would let an old generation match again.
  if (last_generation_ == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(std::string(identity_exhausted));
  }
  ++last_generation_;
  current_ = Current{last_generation_, std::string(identity)};
  return last_generation_;
}

bool Control::cancel(std::optional<std::string_view> identity) {
  std::string name;
  if (identity) {
    name = *identity;
  } else {
    if (!current_) return false;
    name = current_->identity;
  }
  // An overlong name could never be admitted, so it takes no room here, and a repeat does not push
  // out another name.
  if (name.size() <= identity_limit && !was_cancelled(name)) {
    // With 128 names kept, the oldest goes first.
    if (cancelled_.size() >= cancelled_kept) cancelled_.pop_front();
    cancelled_.push_back(name);
  }
  if (current_ && (!identity || *identity == current_->identity)) {
    current_.reset();
    return true;
  }
  return false;
}

}  // namespace vorn_native_window::loop_load
