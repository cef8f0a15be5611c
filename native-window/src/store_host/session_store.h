// One session store with its host, as the control thread uses it: created
// with its subscription to the session, patched when the readout or the
// session's flags change, flushed every tick, disposed at shutdown. Each
// store command runs to its end at once, and the unreachable objects are
// collected after every command. Dropping it disposes it.
//
// Control thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.h"
#include "native-window/src/store_host/objects.h"

namespace vorn_native_window::store_host {

inline constexpr std::string_view disposed_text = "Native session store has been disposed";
inline constexpr std::string_view store_failure = "Native application store: ";

struct ReadoutPatch {
  std::optional<double> bpm;
  std::string note_name;
  std::string key;
  std::string sound;
};

// Only what it carries is written.
struct SessionPatch {
  std::optional<ReadoutPatch> readout;
  std::optional<std::string> record_status;
  std::optional<bool> input_ready;
  std::optional<bool> loading;
  std::optional<bool> played;
};

class NativeSessionStore {
 public:
  static vorn_base::Result<NativeSessionStore> create();
  NativeSessionStore(NativeSessionStore&&) noexcept = default;
  NativeSessionStore& operator=(NativeSessionStore&&) noexcept = default;
  ~NativeSessionStore();

  vorn_base::Result<> update(const SessionPatch& patch);
  // The snapshots the deliveries took since the last flush.
  vorn_base::Result<std::vector<SessionSnapshot>> flush_notifications();
  vorn_base::Result<st::Outcome> execute(st::StoreRequest request);
  void dispose();

  bool disposed() const noexcept { return !parts_ || parts_->disposed; }
  NativeObjects& objects() noexcept { return parts_->objects; }
  const NativeObjects& objects() const noexcept { return parts_->objects; }
  const st::Store& store() const noexcept { return parts_->store; }

 private:
  struct Parts {
    NativeObjects objects;
    st::Store store;
    bool disposed = false;
  };
  NativeSessionStore() : parts_(std::make_unique<Parts>()) {}
  // `execute` without its outcome.
  vorn_base::Result<> run(st::StoreRequest request);

  std::unique_ptr<Parts> parts_;
};

}  // namespace vorn_native_window::store_host
