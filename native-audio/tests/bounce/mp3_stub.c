/* A stand-in for the MP3 add-on, built in three forms by the tests: one that
   logs the frames of every encode call (MP3_STUB_LOG), one that speaks
   another interface version (MP3_STUB_ABI) and one without its tag function
   (MP3_STUB_NO_LAMETAG). Its "stream" is a 4-byte tag placeholder, the
   bytes "enc!" for each encode call and 8 flushed bytes. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifndef MP3_STUB_ABI
#define MP3_STUB_ABI 1
#endif

#define EXPORT __attribute__((visibility("default")))

static int32_t pieces[4096];
static int32_t piece_count;
static int32_t encoder;
static int32_t closed;

EXPORT int32_t vorn_mp3_abi(void) { return MP3_STUB_ABI; }
EXPORT const char* vorn_mp3_version(void) { return "stub \xff"; }

EXPORT void* vorn_mp3_open(uint32_t rate, uint32_t channels, int32_t kbps) {
  (void)rate;
  if (channels != 2 || kbps != 320) return NULL;
  piece_count = 0;
  return &encoder;
}

EXPORT int32_t vorn_mp3_encode_float(void* handle, const float* left, const float* right, int32_t frames,
                                     uint8_t* out, int32_t out_size) {
  if (handle != &encoder || left == NULL || right == NULL || out_size != 12320) return -3;
  if (piece_count < 4096) pieces[piece_count++] = frames;
  /* A sample of -2 asks for the failure a full buffer gives. */
  if (frames > 0 && left[0] == -2.0f) return -1;
  int32_t at = 0;
  if (piece_count == 1) {
    memcpy(out, "    ", 4);
    at = 4;
  }
  memcpy(out + at, "enc!", 4);
  return at + 4;
}

EXPORT int32_t vorn_mp3_flush(void* handle, uint8_t* out, int32_t out_size) {
  if (handle != &encoder || out_size != 12320) return -3;
  if (piece_count == 0) {
    memcpy(out, "    flushed!", 12);
    return 12;
  }
  memcpy(out, "flushed!", 8);
  return 8;
}

#ifndef MP3_STUB_NO_LAMETAG
EXPORT size_t vorn_mp3_lametag(void* handle, uint8_t* buf, size_t size) {
  if (handle != &encoder) return 0;
  if (buf != NULL && size >= 4) memcpy(buf, "TAG!", 4);
  return 4;
}
#endif

EXPORT void vorn_mp3_close(void* handle) {
  if (handle == &encoder) ++closed;
}

/* What the test reads back. */
EXPORT int32_t vorn_mp3_stub_pieces(int32_t* out, int32_t max) {
  int32_t n = piece_count < max ? piece_count : max;
  memcpy(out, pieces, (size_t)n * sizeof *out);
  return n;
}
EXPORT int32_t vorn_mp3_stub_closed(void) { return closed; }
