#include "audio-assets/src/error.h"

namespace vorn_audio_assets {

std::string message(const Error& e) {
  switch (e.kind) {
    case Error::Kind::EncodedSize: return "encoded audio exceeds preparation bounds";
    case Error::Kind::Metadata: return "invalid or incomplete FLAC metadata";
    case Error::Kind::UnsupportedFormat: return "unsupported FLAC geometry";
    case Error::Kind::Capacity: return "decoded audio exceeds preparation bounds";
    case Error::Kind::SampleRate: return "invalid target sample rate";
    case Error::Kind::Decode: return "FLAC decode: " + e.decoder_message;
    case Error::Kind::Pcm: return "prepared PCM: " + std::string(vorn_dsp::message(e.pcm));
  }
  return "unknown error";
}

std::string debug_string(const Error& e) {
  std::string out(name(e.kind));
  if (e.kind == Error::Kind::Decode) out += "(\"" + e.decoder_message + "\")";
  if (e.kind == Error::Kind::Pcm) out += "(" + std::string(vorn_dsp::debug_name(e.pcm)) + ")";
  return out;
}

}  // namespace vorn_audio_assets
