/*
 * Measures FLAC decoding and resampling on ten seconds of generated sound. The fixture is encoded
 * in memory by libFLAC through the Sink callbacks on first use, then shared by the decode
 * benchmarks. decode_flac is timed with and without a rate change, libFLAC alone is timed over the
 * same bytes through the Feed callbacks, and the resampler is timed on a plain sine. Reported
 * items are samples, so the rates can be set side by side.
 */
#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "audio-assets/src/flac.h"
#include "audio-assets/src/resample.h"
#include "base/src/seed.h"

namespace {

constexpr unsigned source_rate = 44100;
constexpr unsigned seconds = 10;
// 441000 frames; a frame is one sample for each channel, so stereo data holds twice as many
// values.
constexpr std::size_t frames = std::size_t{source_rate} * seconds;

// An in-memory FLAC stream for the encoder to write into; seekable so that the
// encoder can fill in STREAMINFO's frame count at the end.
struct Sink {
  std::vector<std::uint8_t> bytes;
  // The write position, which on_seek can move back into bytes already written.
  std::size_t at = 0;
};

FLAC__StreamEncoderWriteStatus on_write(const FLAC__StreamEncoder*, const FLAC__byte buffer[], std::size_t n,
                                        std::uint32_t, std::uint32_t, void* data) {
  auto& s = *static_cast<Sink*>(data);
  // Grows only when the write passes the end. After a seek back to the header the bytes are
  // overwritten in place, and the rest of the stream keeps its length.
  if (s.bytes.size() < s.at + n) s.bytes.resize(s.at + n);
  std::memcpy(s.bytes.data() + s.at, buffer, n);
  s.at += n;
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus on_seek(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* data) {
  static_cast<Sink*>(data)->at = static_cast<std::size_t>(offset);
  return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus on_tell(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* data) {
  *offset = static_cast<const Sink*>(data)->at;
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

// Ten seconds of stereo 24-bit piano-like sound at 44.1 kHz: decaying partials
// with a little noise, the same every run.
const std::vector<std::uint8_t>& piano_file() {
  // Built once and kept for the whole run. Callers fetch it before their timing loop, so synthesis
  // and encoding stay out of the measurements.
  static const std::vector<std::uint8_t> file = [] {
    std::vector<FLAC__int32> pcm(frames * 2);
    vorn_base::XorShift32 noise{0x1234567u};
    for (std::size_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>(i) / source_rate;
      const double env = std::exp(-t * 0.6);
      for (int c = 0; c < 2; ++c) {
        double v = 0.0;
        // The second channel is tuned 0.1 % higher (220 Hz becomes 220.22 Hz), so the two channels
        // differ. The six partials sum to at most 1 + 1/2 + ... + 1/6 = 2.45, and 0.3 times that
        // is 0.735, so the sample stays below full scale even with the noise added.
        for (int k = 1; k <= 6; ++k) v += std::sin(2.0 * 3.141592653589793 * 220.0 * k * (1.0 + 0.001 * c) * t) / k;
        v = 0.3 * env * v + 1e-4 * (static_cast<double>(noise.next() % 2001) - 1000.0) / 1000.0;
        // 8388607 is 2^23 - 1, the largest 24-bit sample; left and right alternate in pcm.
        pcm[i * 2 + c] = static_cast<FLAC__int32>(std::lround(v * 8388607.0));
      }
    }
    Sink sink;
    FLAC__StreamEncoder* enc = FLAC__stream_encoder_new();
    FLAC__stream_encoder_set_channels(enc, 2);
    FLAC__stream_encoder_set_bits_per_sample(enc, 24);
    FLAC__stream_encoder_set_sample_rate(enc, source_rate);
    FLAC__stream_encoder_set_compression_level(enc, 5);
    bool ok = FLAC__stream_encoder_init_stream(enc, on_write, on_seek, on_tell, nullptr, &sink) ==
              FLAC__STREAM_ENCODER_INIT_STATUS_OK;
    ok = ok && FLAC__stream_encoder_process_interleaved(enc, pcm.data(), static_cast<std::uint32_t>(frames));
    // finish stands first in the condition so that it runs even after an earlier failure. It
    // flushes the last block and seeks back to complete the header, so it must come before the
    // bytes are used and while sink is still alive.
    ok = FLAC__stream_encoder_finish(enc) && ok;
    FLAC__stream_encoder_delete(enc);
    // An empty vector is the failure signal that the benchmarks check before they start.
    if (!ok) sink.bytes.clear();
    return sink.bytes;
  }();
  return file;
}

void decode(benchmark::State& state, double target_rate) {
  const auto& file = piano_file();
  if (file.empty()) {
    state.SkipWithError("the FLAC fixture could not be encoded");
    return;
  }
  std::size_t samples = 0;
  for (auto _ : state) {
    auto pcm = vorn_audio_assets::decode_flac(file, target_rate);
    if (!pcm) {
      state.SkipWithError("decode refused the fixture");
      return;
    }
    // Every pass decodes the same file, so the last count stands for each of them and is
    // multiplied by the iterations below. It covers both channels.
    samples = pcm->frames() * pcm->channels();
    benchmark::DoNotOptimize(pcm->left().data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples));
  state.counters["file_bytes"] = static_cast<double>(file.size());
}

void decode_resampled(benchmark::State& state) { decode(state, 48000.0); }
BENCHMARK(decode_resampled)->Name("audio_assets/decode_flac/stereo24_10s/44k1_to_48k")->Unit(benchmark::kMillisecond);

void decode_same_rate(benchmark::State& state) { decode(state, 44100.0); }
BENCHMARK(decode_same_rate)->Name("audio_assets/decode_flac/stereo24_10s/44k1")->Unit(benchmark::kMillisecond);

// libFLAC alone over the same bytes, its samples left unconverted: the floor
// under decode_flac at the file's own rate.
struct Feed {
  // Borrowed, not owned: the vector must outlive the decoding.
  const std::vector<std::uint8_t>* bytes;
  std::size_t at = 0;
  std::size_t samples = 0;
};

// On entry *n is the room in buffer, and on return it must be the number of bytes supplied. The
// last piece may be shorter than asked; the end is reported by the next call, with zero bytes.
FLAC__StreamDecoderReadStatus feed_read(const FLAC__StreamDecoder*, FLAC__byte buffer[], std::size_t* n, void* data) {
  auto& f = *static_cast<Feed*>(data);
  const std::size_t left = f.bytes->size() - f.at;
  if (left == 0) {
    *n = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  }
  *n = std::min(*n, left);
  std::memcpy(buffer, f.bytes->data() + f.at, *n);
  f.at += *n;
  return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderWriteStatus feed_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                          const FLAC__int32* const buffer[], void* data) {
  benchmark::DoNotOptimize(buffer[0]);
  // blocksize counts samples per channel, so it is multiplied by the channel count to match the
  // count in decode.
  static_cast<Feed*>(data)->samples += std::size_t{frame->header.blocksize} * frame->header.channels;
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// Does nothing, but has to exist: libFLAC refuses to initialise a stream decoder without an error
// callback.
void feed_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

void libflac_alone(benchmark::State& state) {
  const auto& file = piano_file();
  if (file.empty()) {
    state.SkipWithError("the FLAC fixture could not be encoded");
    return;
  }
  std::size_t samples = 0;
  for (auto _ : state) {
    // A new Feed starts at byte zero, so each pass reads the whole file. Creating and deleting the
    // decoder is part of the timed work.
    Feed feed{&file};
    FLAC__StreamDecoder* d = FLAC__stream_decoder_new();
    // The null arguments are the seek, tell, length, end-of-file and metadata callbacks, which a
    // single forward pass does not need.
    FLAC__stream_decoder_init_stream(d, feed_read, nullptr, nullptr, nullptr, nullptr, feed_write, nullptr,
                                     feed_error, &feed);
    FLAC__stream_decoder_process_until_end_of_stream(d);
    FLAC__stream_decoder_delete(d);
    samples = feed.samples;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples));
}
BENCHMARK(libflac_alone)->Name("audio_assets/libflac_decode/stereo24_10s/44k1")->Unit(benchmark::kMillisecond);

void resample_channel(benchmark::State& state) {
  std::vector<float> x(frames);
  for (std::size_t i = 0; i < frames; ++i) x[i] = static_cast<float>(std::sin(0.0313 * static_cast<double>(i)));
  std::size_t out = 0;
  for (auto _ : state) {
    // The ratio is source rate over target rate, 44100 / 48000 = 0.91875.
    auto y = vorn_audio_assets::resample::channel(x, 44100.0 / 48000.0);
    out = y->size();
    benchmark::DoNotOptimize(y->data());
  }
  // Counts output samples of one channel, whereas the decode benchmarks count both channels.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * out));
}
BENCHMARK(resample_channel)->Name("audio_assets/resample_channel/10s/44k1_to_48k")->Unit(benchmark::kMillisecond);

}  // namespace
