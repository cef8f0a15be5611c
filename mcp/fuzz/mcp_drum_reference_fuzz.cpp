// Feeds the drum reference arbitrary files through its in-memory decoder,
// then the attack finder and the transcription with any start, bars and
// tempo: byte 0 says which of start and bpm are given, byte 1 is the bars,
// bytes 2-9 the start and 10-17 the bpm as doubles, the rest is the file.
// Nothing traps or hangs, and every refusal is one of the sentences the
// transcription and the decoder say.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "mcp/src/drum_reference/decode.h"
#include "mcp/src/drum_reference/drum_reference.h"

namespace {

namespace drums = vorn_mcp::drum_reference;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr std::array<std::string_view, 18> sentences = {
    "start_seconds must be a finite, nonnegative downbeat in the reference.",
    "Choose one to four 4/4 bars (16 to 64 steps).",
    "Reference bpm must be between 40 and 240.",
    "Reference analysis requires a positive input duration limit.",
    "Requested bars exceed the configured input duration limit.",
    "The selected audio contains non-finite samples.",
    "No audio at this start time. Choose a downbeat inside the file.",
    "No clear drum attacks in this excerpt. Choose a different passage or a drum stem.",
    "No clear drum attacks inside the requested bars.",
    "Too few distinct attacks to estimate tempo. Supply bpm or select a longer rhythm.",
    "The attacks do not establish a steady tempo from this downbeat. Supply bpm or choose another excerpt.",
    "Invalid stream description in reference audio.",
    "Invalid sample rate in reference audio.",
    "Only ",
    "No recurring drum passage for the requested bars within the first ",
    "Could not open the reference audio (",
    "Could not inspect the reference audio (",
    "Could not ",
};

bool known(std::string_view text) {
  for (std::size_t i = 0; i < sentences.size() - 4; ++i)
    if (text == sentences[i]) return true;
  if (text.starts_with(sentences[13]) && text.ends_with("; choose fewer bars, an earlier downbeat, or set bpm."))
    return true;
  if (text.starts_with(sentences[14]) &&
      text.ends_with("s. Supply start_seconds at a downbeat and bpm, choose fewer bars, or use a drum stem."))
    return true;
  if (text.starts_with("Reference audio sample rate ") && text.ends_with(" Hz is outside 8-384 kHz.")) return true;
  // libav's own words for a failure, never its raw code.
  if (text.starts_with("Could not ") && text.ends_with(").")) {
    const auto open = text.find(" the reference audio (");
    if (open == std::string_view::npos) return false;
    const std::string_view words = text.substr(open + 22, text.size() - open - 24);
    return !words.empty() && !words.starts_with("decoder error") && !words.starts_with("Error number");
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 18) return 0;
  double start = 0, bpm = 0;
  std::memcpy(&start, data + 2, 8);
  std::memcpy(&bpm, data + 10, 8);
  const std::span<const std::uint8_t> file(data + 18, size - 18);
  const drums::Decoder decoder = [file](double from, double seconds) {
    return drums::decode::excerpt(file, from, seconds);
  };
  // Twelve seconds at most, so that one input stays quick.
  auto answer = drums::analyze(decoder, (data[0] & 1) ? std::optional(start) : std::nullopt, data[1],
                               (data[0] & 2) ? std::optional(bpm) : std::nullopt, 12.0);
  if (!answer) check(known(answer.error()));

  auto frames = drums::decode::excerpt(file, 0.0, 2.0);
  if (frames) {
    check(frames->size() <= 44100);
    const auto found = drums::attacks(*frames);
    for (std::size_t i = 0; i < found.size(); ++i) {
      check(found[i].lane < 3 && std::isfinite(found[i].strength));
      if (i > 0) check(found[i - 1].time <= found[i].time);
    }
  } else {
    check(known(frames.error()));
  }
  return 0;
}
