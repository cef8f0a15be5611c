// The two documents of a DAWproject archive, written as text byte for byte:
// "project.xml" (tracks with their channels, the rendered clips, each
// strip's source material on a muted companion track, the reference mix and
// the master) and "metadata.xml" (the title). No XML library: only track
// names and the title need escaping; everything else is ours.
//
// Pure; any thread. The custom instrument table is read under its lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "native-audio/src/bounce/dawproject/media.h"
#include "native-audio/src/bounce/song.h"

namespace vorn_native_audio::bounce::dawproject::xml {

std::string project(const song::Song& song, const song::Setup& setup, const std::vector<StripMedia>& strips,
                    const Recordings& recordings, const Media& mix);
std::string metadata(std::string_view title);
// One Track element with its Channel, Mute and Volume; the name escaped.
void track(std::string& out, std::string_view id, std::string_view name, std::string_view content, bool mute,
           bool solo);
std::string track_name(const song::Song& song, const song::Setup& setup, const stems::Strip& strip);
// The five entities; characters XML 1.0 forbids (and bytes that are no
// UTF-8) become U+FFFD; tab, line feed and carriage return stay.
std::string escape(std::string_view text);

}  // namespace vorn_native_audio::bounce::dawproject::xml
