// The session's two services for the song export: a consistent snapshot of
// the open arrangement for a MIDI export (on the session thread, refused
// when there is nothing to export or the arrangement changed since the
// export was asked for), and the atomic publish of a finished MIDI file.
//
// `prepare` runs on the thread that owns the host; `publish` on any thread
// (its temporary-name counter is atomic).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>

#include "base/src/no_follow.h"
#include "base/src/result.h"

// `prepare` hands the host's own loop snapshot to the session's command; only
// the session's files, which hold the host, call it.
namespace vorn_native_audio::control {
class Host;
namespace loop_host {
struct LoopSnapshot;
}
}  // namespace vorn_native_audio::control

namespace vorn_native_window::exports {

inline constexpr const char* no_arrangement_text = "No arrangement is open.";
inline constexpr const char* nothing_text = "Stop recording and record some notes before exporting MIDI.";
inline constexpr const char* changed_text = "The arrangement changed. Please export again.";
inline constexpr const char* not_a_file_text = "Choose a regular MIDI file destination.";
inline constexpr const char* no_folder_text = "The export destination has no directory.";
inline constexpr const char* not_exported_prefix = "MIDI was not exported: ";

// Numbers the temporary files of this process, 0 first.
extern std::atomic<std::uint64_t> next_temporary;
// How they are named (".vorn-midi-<pid>-<n>.tmp"), for a sweep of what a
// killed process left.
inline constexpr vorn_base::TemporaryPattern midi_temporaries{"-midi-", ".tmp", "vorn"};

vorn_base::Result<vorn_native_audio::control::loop_host::LoopSnapshot> prepare(
    vorn_native_audio::control::Host& host, std::uint64_t revision);

vorn_base::Result<void> publish(const std::filesystem::path& destination, std::span<const std::uint8_t> bytes);

}  // namespace vorn_native_window::exports
