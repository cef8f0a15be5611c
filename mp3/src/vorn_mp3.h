#pragma once
// libvorn_mp3: MP3 encoding behind seven C functions, so that vorn-desktop can
// load the encoder at run time instead of linking it.
//
// A handle is one encoder for one stream and belongs to one thread at a time;
// the library keeps nothing outside its handles (no globals, caches or locks).
// Calling order for one file: open; encode_float for each block, appending
// every returned byte; flush once, appending its bytes; lametag with a null
// buffer for the tag frame's length, then with a buffer of that length, and
// write the tag over the first bytes of the file; close in every case.
//
// A block of N frames needs at most 1.25 * N + 7200 output bytes. Output is
// always MPEG-1 Layer III at 32, 44.1 or 48 kHz: other input rates are
// resampled to 48 kHz.

#include <cstddef>
#include <cstdint>

#if defined(VORN_MP3_BUILDING)
#define VORN_MP3_EXPORT __attribute__((visibility("default")))
#else
#define VORN_MP3_EXPORT
#endif

extern "C" {

typedef struct vorn_mp3_encoder vorn_mp3_encoder;

// The version of this interface: always 1.
VORN_MP3_EXPORT int32_t vorn_mp3_abi(void);

// The encoder's own version text, static and owned by the library.
VORN_MP3_EXPORT const char* vorn_mp3_version(void);

// A new encoder, or null when refused: the rate must lie in 8000..192000 Hz,
// the channels be 1 or 2 and the bit rate an MPEG-1 Layer III rate (32..320).
VORN_MP3_EXPORT vorn_mp3_encoder* vorn_mp3_open(uint32_t sample_rate, uint32_t channels, int32_t kbps);

// Bytes written into out (0 while the encoder gathers a frame), or a negative
// error: -3 for a null handle, left or out or a negative count or size. A null
// right list (or a mono encoder) encodes left on both channels. Samples are
// full scale at +-1.0; a NaN or an infinity is taken as 0, and a sample
// beyond +-64 as +-64 (far louder ones end LAME). Once a call failed,
// every later encode and flush answers that first failure again.
VORN_MP3_EXPORT int32_t vorn_mp3_encode_float(vorn_mp3_encoder* handle, const float* left, const float* right,
                                              int32_t frames, uint8_t* out, int32_t out_size);

// The last frames of the stream, or a negative error as for encode_float.
VORN_MP3_EXPORT int32_t vorn_mp3_flush(vorn_mp3_encoder* handle, uint8_t* out, int32_t out_size);

// The finished tag frame's length (0 for a null or failed handle), copied into
// buf only when buf is not null and holds at least that many bytes.
VORN_MP3_EXPORT size_t vorn_mp3_lametag(vorn_mp3_encoder* handle, uint8_t* buf, size_t size);

// Frees the encoder; a null handle is ignored.
VORN_MP3_EXPORT void vorn_mp3_close(vorn_mp3_encoder* handle);
}
