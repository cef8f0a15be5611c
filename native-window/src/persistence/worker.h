// The writer thread of one persisted record: it opens and locks the record,
// reports what is stored, then serves the record's requests one at a time in
// arrival order until told to close or until its request channel closes. The
// session thread never waits on a disk or on JSON encoding.
//
// Threads: `file_worker` is the thread's whole body; the record offers work
// without waiting (a channel of 2) and reads replies without waiting (an
// unbounded channel). The writer shares nothing mutable with the record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/src/result.h"
#include "native-window/src/persistence/files.h"
#include "native-window/src/persistence/record.h"
#include "platform/src/channel.h"

namespace vorn_native_window::persistence {

namespace work {
struct Prepare {
  Capture capture;
};
struct Commit {
  std::uint32_t id = 0;
  std::uint32_t ticket = 0;
};
struct SetAside {
  // The host refused to restore the stored record (else the user cleared a
  // held one): the name it is kept under says which.
  bool refused = false;
};
struct Close {};
}  // namespace work
using Work = std::variant<work::Prepare, work::Commit, work::SetAside, work::Close>;

namespace reply {
struct Loaded {
  Result<std::optional<Stored>> result;
  // Why a stored record that could not be read was set aside, when it was:
  // the record then starts from nothing stored and saves again.
  std::optional<std::string> set_aside = {};
};
struct Interrupted {};
struct SetAside {
  Result<void> result;
};
struct Prepared {
  Result<void> result;
  std::uint32_t id = 0;
};
struct Committed {
  Result<std::optional<std::string>> result;  // a warning on success, or the error
  std::uint32_t id = 0;
  std::uint32_t ticket = 0;
};
struct Closed {};
}  // namespace reply
using Reply = std::variant<reply::Loaded, reply::Interrupted, reply::SetAside, reply::Prepared, reply::Committed,
                           reply::Closed>;

using WorkChannel = vorn_platform::Channel<Work>;
using ReplyChannel = vorn_platform::Channel<Reply>;

inline constexpr std::size_t work_capacity = 2;
inline constexpr const char* lost_save = "The loop storage lost a prepared save.";

// Why a stored record was kept in songs/cleared at start, as the status says it.
inline std::string kept_aside(std::string why) {
  if (!why.ends_with('.')) why += '.';
  return why + " It is kept in songs/cleared, and VORN started without it.";
}

// The record closes `work` to drop its sending end and `replies` to drop its
// receiving end; either ends the writer.
void file_worker(std::filesystem::path directory, std::shared_ptr<WorkChannel> work,
                 std::shared_ptr<ReplyChannel> replies, bool preferences,
                 std::shared_ptr<const MusicSettings> defaults, DocumentCheck check = {});

}  // namespace vorn_native_window::persistence
