// The FLAC encoder against libFLAC's decoder: the input picks a rate, the
// slice lengths and the frames (any float, NaN and infinities included),
// `FlacFile` encodes them into memory, and libFLAC, checking the MD5, must
// give back exactly the dithered values, with the length STREAMINFO states.
#include <FLAC/stream_decoder.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "native-audio/src/bounce/encode/flac.h"
#include "native-audio/src/bounce/file.h"
#include "native-audio/src/bounce/wav.h"

namespace {

using vorn_base::Frame;
namespace bounce = vorn_native_audio::bounce;

// Turns the input into stereo frames, writes them through `FlacFile` in slices to an in-memory
// file, reads that file back and decodes it with libFLAC. The `read`, `write` and `error`
// callbacks share one `Decoded`, passed as the client pointer. The decoded values are compared
// with the same frames put through a separate `Dither`, left before right, the order in which
// `write` stores them. A failed step or a difference aborts.
constexpr std::array<std::uint32_t, 6> rates = {44100, 48000, 8000, 50000, 192000, 1};

// `bytes` is borrowed and must outlive the decoding. `at` is the read position in it, `values`
// holds left and right interleaved, and `failed` is never cleared once set.
struct Decoded {
  const std::vector<std::uint8_t>* bytes = nullptr;
  std::size_t at = 0;
  std::vector<std::int32_t> values;
  bool failed = false;
};

// `n` carries the buffer's capacity in and the number of bytes delivered out. Clamping it to what
// is left keeps `at` from passing the end, so the subtraction cannot wrap.
FLAC__StreamDecoderReadStatus read(const FLAC__StreamDecoder*, FLAC__byte buffer[], std::size_t* n, void* data) {
  auto& d = *static_cast<Decoded*>(data);
  const std::size_t left = d.bytes->size() - d.at;
  if (left == 0) {
    *n = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  }
  *n = std::min(*n, left);
  std::memcpy(buffer, d.bytes->data() + d.at, *n);
  d.at += *n;
  return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderWriteStatus write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                     const FLAC__int32* const channels[], void* data) {
  auto& d = *static_cast<Decoded*>(data);
  if (frame->header.channels != 2 || frame->header.bits_per_sample != 24) d.failed = true;
  for (unsigned i = 0; i < frame->header.blocksize; ++i) {
    d.values.push_back(channels[0][i]);
    d.values.push_back(channels[1][i]);
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// libFLAC can resynchronise and carry on after an error, so the flag is kept for the final check.
void error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) {
  static_cast<Decoded*>(data)->failed = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Four bytes cover the rate, the slice count and one two-byte length, so `slices` gets at least
  // one entry. Returning -1 keeps the input out of the corpus.
  if (size < 4) return -1;
  const std::uint32_t rate = rates[data[0] % rates.size()];
  // Slice lengths from the next bytes: 1 to 8192 frames each.
  const std::size_t slice_count = 1 + data[1] % 4;
  std::vector<std::size_t> slices;
  std::size_t at = 2;
  for (std::size_t i = 0; i < slice_count && at + 1 < size; ++i, at += 2) {
    // Bytes 0x20 0x05 give 0x2005, masked to 5, so 6 frames. Adding 1 rules out an empty slice,
    // which would stall the write loop.
    slices.push_back(1 + ((std::size_t{data[at]} << 8 | data[at + 1]) & 0x1FFF));
  }
  // Frames: the rest as floats, repeated up to a length the slices ask for,
  // each copy scaled so that loud, quiet and in-range values all occur.
  std::vector<Frame> frames;
  const std::size_t rest = size - at;
  // With 16 bytes left and a first slice of 1000, two frames of data are stretched to 1000; 20000
  // is the ceiling.
  const std::size_t wanted = std::min<std::size_t>(
      std::max<std::size_t>(rest / 8, std::min<std::size_t>(slices.empty() ? 0 : slices[0], 20000)), 20000);
  for (std::size_t i = 0; i < wanted && rest >= 8; ++i) {
    Frame f;
    // The offset wraps at the last whole frame: with 20 bytes left it runs 0, 8, 0, 8.
    std::memcpy(&f, data + at + (i * 8) % (rest - rest % 8), 8);
    const float scale = (i / (rest / 8 + 1)) % 3 == 0 ? 1.0f : (i / (rest / 8 + 1)) % 3 == 1 ? 1e-38f : 1e-30f;
    frames.push_back({f.left * scale, f.right * scale});
  }

  const int fd = ::memfd_create("flac", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  auto writer = bounce::encode::FlacFile::create(bounce::File(fd), rate);
  if (!writer) std::abort();
  // Slice lengths are reused in turn until the frames run out, the last one cut to what remains.
  for (std::size_t done = 0, k = 0; done < frames.size(); ++k) {
    const std::size_t n = std::min(slices.empty() ? frames.size() : slices[k % slices.size()], frames.size() - done);
    if (!writer->write(vorn_base::ConstFrames(frames.data() + done, n))) std::abort();
    done += n;
  }
  auto file = std::move(*writer).finish();
  if (!file) std::abort();
  const off_t length = ::lseek(file->fd(), 0, SEEK_END);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
  // `pread` takes its own offset, so the seek to the end does not matter here.
  if (::pread(file->fd(), bytes.data(), bytes.size(), 0) != length) std::abort();

  bounce::wav::Dither dither;
  std::vector<std::int32_t> expected;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    expected.push_back(dither.quantize(frames[i].left));
    expected.push_back(dither.quantize(frames[i].right));
  }

  Decoded decoded;
  decoded.bytes = &bytes;
  FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
  // libFLAC accepts this setting only before the decoder is initialised.
  FLAC__stream_decoder_set_md5_checking(decoder, true);
  if (FLAC__stream_decoder_init_stream(decoder, read, nullptr, nullptr, nullptr, nullptr, write, nullptr, error,
                                       &decoded) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    std::abort();
  }
  const bool ran = FLAC__stream_decoder_process_until_end_of_stream(decoder);
  // `finish` is where libFLAC reports an MD5 mismatch, so its result is taken before the decoder
  // is deleted.
  const bool md5_matches = FLAC__stream_decoder_finish(decoder);
  FLAC__stream_decoder_delete(decoder);
  if (!ran || decoded.failed || !md5_matches || decoded.values != expected) std::abort();
  return 0;
}
