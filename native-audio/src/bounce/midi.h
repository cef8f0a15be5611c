// The MIDI export of a song: its tracks, drum part, tempo and length as the
// engine normalises them when it plays the song. The document is loaded
// into a private, device-less host, never the live one, and the looper's
// published state is read back; track names come from the tracks' built-in
// instruments, the custom instruments' display names and the drum kit.
//
// On the caller's thread. The live instrument table is read under its lock.
#pragma once

#include <string>
#include <string_view>

#include "base/src/result.h"
#include "core/src/looper/document.h"
#include "core/src/session/midi.h"
#include "native-audio/src/control/custom_host.h"
#include "native-audio/src/control/loop_host/host.h"

namespace vorn_native_audio::bounce::midi {

inline constexpr const char* unreadable_text = "This song could not be read.";

// The shipped kit's name, or "Drums" when none matches.
std::string kit_name(std::string_view kit);

// The options of the song's MIDI file, read through a private host.
vorn_base::Result<vorn_core::session::MidiOptions> document_options(const vorn_core::looper::Document& document,
                                                                    const control::custom_host::Instruments& table,
                                                                    const std::string& name, double bpm);
// The song's Standard MIDI File, or "Record some notes before exporting MIDI.".
vorn_base::Result<vorn_core::session::Bytes> document_midi(const vorn_core::looper::Document& document,
                                                           const control::custom_host::Instruments& table,
                                                           const std::string& name, double bpm);
// The options of a loop as a host published it.
vorn_core::session::MidiOptions song_options(const control::loop_host::LoopSnapshot& snapshot,
                                             const control::custom_host::Instruments& table, const std::string& name);

}  // namespace vorn_native_audio::bounce::midi
