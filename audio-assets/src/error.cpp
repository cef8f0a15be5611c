/*
 * Renders a refusal as text in two ways: message gives the sentence for users, debug_string the
 * kind's name. Both add the payload for Decode and Pcm and ignore it for the other kinds.
 */
#include "audio-assets/src/error.h"

namespace vorn_audio_assets {

std::string message(const Error& e) {
  switch (e.kind) {
    case Error::Kind::EncodedSize: return "encoded audio exceeds preparation bounds";
    case Error::Kind::Metadata: return "invalid or incomplete FLAC metadata";
    case Error::Kind::UnsupportedFormat: return "unsupported FLAC geometry";
    case Error::Kind::Capacity: return "decoded audio exceeds preparation bounds";
    case Error::Kind::SampleRate: return "invalid target sample rate";
    case Error::Kind::Decode: return std::string("FLAC decode: ").append(e.decoder_message);
    case Error::Kind::Pcm: return std::string("prepared PCM: ").append(vorn_dsp::message(e.pcm));
  }
  return "unknown error";
}

// Decode with the text bad frame gives Decode("bad frame"), with no escaping of the text;
// SampleRate gives just its name.
std::string debug_string(const Error& e) {
  // Appended piece by piece: g++ 12 warns falsely on chained temporaries here.
  std::string out(name(e.kind));
  if (e.kind == Error::Kind::Decode) {
    out.append("(\"").append(e.decoder_message).append("\")");
  } else if (e.kind == Error::Kind::Pcm) {
    out.append("(").append(vorn_dsp::debug_name(e.pcm)).append(")");
  }
  return out;
}

}  // namespace vorn_audio_assets
