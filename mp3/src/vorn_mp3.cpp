#include "mp3/src/vorn_mp3.h"

#include <lame/lame.h>

#include <cmath>
#include <new>

// One LAME context and what the library remembers of its stream. LAME asserts
// (ending the process) when it is called again after a failed encode, so the
// first negative result is kept and answered without calling it.
struct vorn_mp3_encoder {
  lame_global_flags* lame = nullptr;
  int32_t failure = 0;
};

namespace {

constexpr int32_t bad_arguments = -3;

// LAME's own "output buffer too small".
constexpr int32_t too_small = -1;

// A block holding a sample LAME cannot take is cleaned in pieces of this many
// frames on the stack, so the library allocates nothing while encoding.
constexpr int piece_frames = 1152;

bool mpeg1_layer3_rate(int32_t kbps) {
  switch (kbps) {
    case 32: case 40: case 48: case 56: case 64: case 80: case 96:
    case 112: case 128: case 160: case 192: case 224: case 256: case 320:
      return true;
    default:
      return false;
  }
}

// The MPEG-1 rates stay; every other rate is resampled to 48 kHz.
int output_rate(uint32_t rate) {
  return rate == 32000 || rate == 44100 || rate == 48000 ? static_cast<int>(rate) : 48000;
}

// LAME reads an output size of 0 as "unbounded" and would write past the
// caller's buffer; here 0 bytes of room means exactly that.
int32_t encode_bounded(lame_global_flags* lame, const float* left, const float* right, int frames, uint8_t* out,
                       int32_t out_size) {
  if (out_size > 0) {
    return lame_encode_buffer_ieee_float(lame, left, right, frames, out, out_size);
  }
  unsigned char none[1];
  int result = lame_encode_buffer_ieee_float(lame, left, right, frames, none, 1);
  return result > 0 ? too_small : result;
}

int32_t flush_bounded(lame_global_flags* lame, uint8_t* out, int32_t out_size) {
  if (out_size > 0) {
    return lame_encode_flush(lame, out, out_size);
  }
  unsigned char none[1];
  int result = lame_encode_flush(lame, none, 1);
  return result > 0 ? too_small : result;
}

// LAME's quantiser asserts (ending the process) on samples far above full
// scale: noise at 10,000 times full scale is enough at 32 kbit/s, while 4096
// times passes at every rate. Samples are held to 64 times full scale, 36 dB
// over it, which no song that plays comes near.
constexpr float loudest = 64.0f;

bool all_in_range(const float* samples, int32_t frames) {
  bool in_range = true;
  for (int32_t i = 0; i < frames; ++i) {
    in_range &= std::fabs(samples[i]) <= loudest;  // false for a NaN too
  }
  return in_range;
}

// LAME's psychoacoustic model asserts on a NaN or an infinity; such a sample
// is encoded as silence, and one beyond the range as its limit.
float held(float sample) {
  if (!std::isfinite(sample)) return 0.0f;
  return sample > loudest ? loudest : sample < -loudest ? -loudest : sample;
}

int32_t encode_cleaned(lame_global_flags* lame, const float* left, const float* right, int32_t frames,
                       uint8_t* out, int32_t out_size) {
  float clean_left[piece_frames];
  float clean_right[piece_frames];
  int32_t written = 0;
  for (int32_t start = 0; start < frames; start += piece_frames) {
    int n = frames - start < piece_frames ? frames - start : piece_frames;
    for (int i = 0; i < n; ++i) {
      clean_left[i] = held(left[start + i]);
      clean_right[i] = held(right[start + i]);
    }
    int32_t result = encode_bounded(lame, clean_left, clean_right, n, out + written, out_size - written);
    if (result < 0) {
      return result;
    }
    written += result;
  }
  return written;
}

}  // namespace

extern "C" {

int32_t vorn_mp3_abi(void) { return 1; }

const char* vorn_mp3_version(void) { return get_lame_version(); }

vorn_mp3_encoder* vorn_mp3_open(uint32_t sample_rate, uint32_t channels, int32_t kbps) {
  if (sample_rate < 8000 || sample_rate > 192000 || (channels != 1 && channels != 2) || !mpeg1_layer3_rate(kbps)) {
    return nullptr;
  }
  lame_global_flags* lame = lame_init();
  if (lame == nullptr) {
    return nullptr;
  }
  bool settled = lame_set_in_samplerate(lame, static_cast<int>(sample_rate)) >= 0 &&
                 lame_set_out_samplerate(lame, output_rate(sample_rate)) >= 0 &&
                 lame_set_num_channels(lame, static_cast<int>(channels)) >= 0 &&
                 lame_set_mode(lame, channels == 2 ? JOINT_STEREO : MONO) >= 0 &&
                 lame_set_VBR(lame, vbr_off) >= 0 && lame_set_brate(lame, kbps) >= 0 &&
                 lame_set_quality(lame, 2) >= 0 && lame_set_bWriteVbrTag(lame, 1) >= 0;
  if (settled) {
    lame_set_write_id3tag_automatic(lame, 0);
    settled = lame_init_params(lame) >= 0;
  }
  vorn_mp3_encoder* encoder = settled ? new (std::nothrow) vorn_mp3_encoder : nullptr;
  if (encoder == nullptr) {
    lame_close(lame);
    return nullptr;
  }
  encoder->lame = lame;
  return encoder;
}

int32_t vorn_mp3_encode_float(vorn_mp3_encoder* handle, const float* left, const float* right, int32_t frames,
                              uint8_t* out, int32_t out_size) {
  if (handle == nullptr || left == nullptr || out == nullptr || frames < 0 || out_size < 0) {
    return bad_arguments;
  }
  if (handle->failure < 0) {
    return handle->failure;
  }
  if (right == nullptr || lame_get_num_channels(handle->lame) == 1) {
    right = left;
  }
  int32_t result = all_in_range(left, frames) && all_in_range(right, frames)
                       ? encode_bounded(handle->lame, left, right, frames, out, out_size)
                       : encode_cleaned(handle->lame, left, right, frames, out, out_size);
  if (result < 0) {
    handle->failure = result;
  }
  return result;
}

int32_t vorn_mp3_flush(vorn_mp3_encoder* handle, uint8_t* out, int32_t out_size) {
  if (handle == nullptr || out == nullptr || out_size < 0) {
    return bad_arguments;
  }
  if (handle->failure < 0) {
    return handle->failure;
  }
  int32_t result = flush_bounded(handle->lame, out, out_size);
  if (result < 0) {
    handle->failure = result;
  }
  return result;
}

size_t vorn_mp3_lametag(vorn_mp3_encoder* handle, uint8_t* buf, size_t size) {
  if (handle == nullptr || handle->failure < 0) {
    return 0;
  }
  size_t length = lame_get_lametag_frame(handle->lame, nullptr, 0);
  if (buf == nullptr || size < length) {
    return length;
  }
  return lame_get_lametag_frame(handle->lame, buf, size);
}

void vorn_mp3_close(vorn_mp3_encoder* handle) {
  if (handle == nullptr) {
    return;
  }
  lame_close(handle->lame);
  delete handle;
}
}
