/*
 * Builds the boxes of an MPEG-4 file as big-endian byte lists and streams the samples between a
 * fixed header and a closing index. Boxes are made from the inside out, so each size is known when
 * its header is written; only the `mdat` size has to be filled in afterwards. `position_` counts
 * the bytes accepted so far and supplies the sample offsets, so whatever is written before the
 * file is taken back must go through `put`. The sample tables grow with each packet or frame, and
 * `moov` turns them into the index together with the track properties given to `finish`.
 */
#include "native-audio/src/bounce/mp4.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace vorn_native_audio::bounce::mp4 {
namespace {

std::unexpected<std::string> written_failure(std::string description) {
  return std::unexpected("The film could not be written: " + description);
}

// Big-endian bytes, appended. Every byte goes through `raw`, kept out of
// line: inlined, g++ 12 takes the growth of an empty list for an overflow.
struct Out {
  Bytes bytes;

  Out& u8(std::uint8_t v) { return raw(&v, 1); }
  Out& u16(std::uint16_t v) { return be(v, 2); }
  Out& u24(std::uint32_t v) { return be(v, 3); }
  Out& u32(std::uint32_t v) { return be(v, 4); }
  Out& u64(std::uint64_t v) { return be(v, 8); }
  Out& zeros(std::size_t n) {
    static constexpr std::uint8_t none[32] = {};
    // 45 zeros go out as 32 and then 13; exactly 32 skip the loop and leave with the last call.
    for (; n > sizeof none; n -= sizeof none) raw(none, sizeof none);
    return raw(none, n);
  }
  Out& text(std::string_view s) { return raw(s.data(), s.size()); }
  Out& add(std::span<const std::uint8_t> b) { return raw(b.data(), b.size()); }

  Out& be(std::uint64_t v, std::size_t n) {
    std::uint8_t b[8];
    // The highest of the `n` bytes comes first: `u24(0x123456)` gives 12 34 56. Bits above `n`
    // bytes are dropped, and `n` may be at most 8.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
    return raw(b, n);
  }
  [[gnu::noinline]] Out& raw(const void* from, std::size_t n) {
    // An empty span may carry a null pointer, which `memcpy` must not be given even for zero
    // bytes.
    if (n == 0) return *this;
    const std::size_t at = bytes.size();
    // This may move the list, so `from` must not point into `bytes`.
    bytes.resize(at + n);
    std::memcpy(bytes.data() + at, from, n);
    return *this;
  }
};

Bytes box(std::string_view type, std::span<const std::uint8_t> payload) {
  Out out;
  // The size counts its own four bytes and the four of `type`, so `type` must be exactly four
  // characters long.
  out.u32(static_cast<std::uint32_t>(8 + payload.size())).text(type).add(payload);
  return std::move(out.bytes);
}

// Boxes side by side, as one payload.
Bytes joined(std::initializer_list<std::span<const std::uint8_t>> parts) {
  // The parts are views, often of temporaries made in the caller's braces. Those live until the
  // caller's full expression ends, so the bytes are copied here.
  Out out;
  for (const auto part : parts) out.add(part);
  return std::move(out.bytes);
}

void matrix(Out& out) {
  // The identity matrix: 1.0 is 0x00010000 in 16.16 fixed point, while the last entry is in 2.30,
  // where 1.0 is 0x40000000.
  for (const std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) out.u32(v);
}

constexpr std::uint32_t movie_time_scale = 1000;
// The video time scale is the frame rate times this, so at 30 frames per second it is 30000 and
// each frame lasts 1000 ticks.
constexpr std::uint32_t frame_ticks = 1000;  // one video frame in its media time scale
constexpr std::uint32_t packet_frames = 1024;

Bytes ftyp() {
  Out out;
  // Six fields of four bytes and the 8-byte header make the 32 bytes that `media_start` relies on;
  // another brand here would shift the `mdat` header.
  out.text("isom").u32(0x200).text("isom").text("iso2").text("avc1").text("mp41");
  return box("ftyp", out.bytes);
}

Bytes stts(std::uint32_t count, std::uint32_t delta) {
  Out out;
  // One run covers the whole track, which holds because all its samples last equally long.
  out.u32(1).u32(count).u32(delta);
  return full("stts", 0, out.bytes);
}

Bytes stsd(std::span<const std::uint8_t> entry) {
  Out out;
  out.u32(1).add(entry);
  return full("stsd", 0, out.bytes);
}

Bytes avc1(const VideoTrack& video) {
  Out out;
  // The 1 is the data reference index and picks the single entry that `dinf` writes.
  out.zeros(6).u16(1).zeros(16);
  out.u16(static_cast<std::uint16_t>(video.width)).u16(static_cast<std::uint16_t>(video.height));
  out.u32(0x00480000).u32(0x00480000).u32(0).u16(1);
  // The compressor name is a fixed 32-byte field: a length byte, 4 characters and 27 zeros.
  out.u8(4).text("VORN").zeros(27);
  out.u16(0x0018).u16(0xFFFF);
  out.add(box("avcC", video.description));
  Out spacing;
  spacing.u32(1).u32(1);
  out.add(box("pasp", spacing.bytes));
  return box("avc1", out.bytes);
}

// Descriptors nest by tag: 3 holds 4 and 6, and 4 holds 5 with the decoder's configuration. The
// one known bit rate serves as both maximum and average.
Bytes esds(const SoundTrack& sound, std::uint32_t largest_packet) {
  Out config;
  config.u8(0x40).u8(0x15).u24(largest_packet & 0xFFFFFF).u32(sound.bit_rate).u32(sound.bit_rate);
  config.add(descriptor(5, sound.configuration));
  const std::uint8_t sl[] = {2};
  Out es;
  es.u16(2).u8(0).add(descriptor(4, config.bytes)).add(descriptor(6, sl));
  return full("esds", 0, descriptor(3, es.bytes));
}

Bytes mp4a(const SoundTrack& sound, std::uint32_t largest_packet) {
  Out out;
  // The rate is 16.16 fixed point: 48000 becomes 0xBB800000. It must therefore stay below 65536.
  out.zeros(6).u16(1).zeros(8).u16(2).u16(16).zeros(4).u32(sound.sample_rate << 16);
  out.add(esds(sound, largest_packet));
  return box("mp4a", out.bytes);
}

// Appends one entry, growing the list by a quarter at a time so a long
// film's tables stay within a few bytes of their size.
template <class T>
void push(std::vector<T>& list, T value) {
  // The fixed 256 gets an empty list going, where a quarter would be 0. A list full at 256 entries
  // grows to 256 + 64 + 256 = 576.
  if (list.size() == list.capacity()) list.reserve(list.size() + list.size() / 4 + 256);
  list.push_back(value);
}

}  // namespace

Bytes full(std::string_view type, std::uint32_t flags, std::span<const std::uint8_t> payload) {
  Out out;
  // The 12 bytes are size, type, and one word of version and flags; the mask keeps the version
  // byte 0.
  out.u32(static_cast<std::uint32_t>(12 + payload.size())).text(type).u32(flags & 0xFFFFFF).add(payload);
  return std::move(out.bytes);
}

Bytes descriptor(std::uint8_t tag, std::span<const std::uint8_t> payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  Out out;
  out.u8(tag);
  // The high bit says that another size byte follows. 200 bytes are written as 80 80 81 48, since
  // 200 = 1 * 128 + 72. The payload must stay below 2^28 bytes.
  out.u8(static_cast<std::uint8_t>(0x80 | ((n >> 21) & 0x7F)));
  out.u8(static_cast<std::uint8_t>(0x80 | ((n >> 14) & 0x7F)));
  out.u8(static_cast<std::uint8_t>(0x80 | ((n >> 7) & 0x7F)));
  out.u8(static_cast<std::uint8_t>(n & 0x7F));
  out.add(payload);
  return std::move(out.bytes);
}

vorn_base::Result<Mp4Writer> Mp4Writer::create(File file) {
  Mp4Writer writer{BufferedFile(std::move(file))};
  Out header;
  // A 32-bit size of 1 announces the 64-bit size after the type. With this 16-byte header the
  // first sample lands at offset 48.
  header.add(ftyp()).u32(1).text("mdat").u64(0);
  if (auto put = writer.put(header.bytes); !put) return std::unexpected(std::move(put).error());
  return writer;
}

vorn_base::Result<void> Mp4Writer::put(std::span<const std::uint8_t> bytes) {
  if (auto written = output_.write(bytes); !written) return written_failure(std::move(written).error());
  position_ += bytes.size();
  return {};
}

vorn_base::Result<void> Mp4Writer::append(Samples& table, std::span<const std::uint8_t> bytes) {
  // Read before `put` advances it. The tables grow only after a successful write, so `offsets` and
  // `sizes` keep the same length.
  const std::uint64_t at = position_;
  if (auto put_bytes = put(bytes); !put_bytes) return put_bytes;
  push(table.offsets, at);
  push(table.sizes, static_cast<std::uint32_t>(bytes.size()));
  return {};
}

vorn_base::Result<void> Mp4Writer::sound(std::span<const std::uint8_t> packet) { return append(sound_, packet); }

vorn_base::Result<void> Mp4Writer::video(std::span<const std::uint8_t> frame, bool key) {
  if (video_.sizes.empty() && !key) return std::unexpected(std::string("The film's first frame is not a key frame."));
  if (auto appended = append(video_, frame); !appended) return appended;
  // Sync sample numbers start at 1, so the count taken after the append is this frame's own
  // number.
  if (key) push(key_frames_, static_cast<std::uint32_t>(video_.sizes.size()));
  return {};
}

Bytes Mp4Writer::tkhd(std::uint32_t track, std::uint64_t milliseconds, std::uint16_t volume, std::uint32_t width,
                      std::uint32_t height) {
  Out out;
  out.u32(0).u32(0).u32(track).u32(0).u32(static_cast<std::uint32_t>(milliseconds)).zeros(8);
  out.u16(0).u16(0).u16(volume).u16(0);
  matrix(out);
  // Width and height are 16.16 fixed point: 1920 becomes 0x07800000.
  out.u32(width << 16).u32(height << 16);
  return full("tkhd", 7, out.bytes);
}

Bytes Mp4Writer::mdhd(std::uint32_t time_scale, std::uint64_t duration) {
  Out out;
  out.u32(0).u32(0).u32(time_scale);
  // A duration too long for the 32-bit field is held at its maximum and does not wrap to a short
  // one.
  out.u32(static_cast<std::uint32_t>(std::min<std::uint64_t>(duration, std::numeric_limits<std::uint32_t>::max())));
  out.u16(0x55C4).u16(0);
  return full("mdhd", 0, out.bytes);
}

Bytes Mp4Writer::hdlr(std::string_view type, std::string_view name) {
  Out out;
  out.u32(0).text(type).zeros(12).text(name).u8(0);
  return full("hdlr", 0, out.bytes);
}

Bytes Mp4Writer::dinf() {
  Out entries;
  // Flag 1 says the media lies in this same file, so the entry carries no location.
  entries.u32(1).add(full("url ", 1, {}));
  return box("dinf", full("dref", 0, entries.bytes));
}

Bytes Mp4Writer::table(const Samples& samples) {
  const auto count = static_cast<std::uint32_t>(samples.sizes.size());
  Out stsc;
  // A single run starting at chunk 1 puts one sample in each chunk. That is why `co64` can list
  // one offset per sample; grouping samples would need both changed together.
  stsc.u32(1).u32(1).u32(1).u32(1);
  Out stsz;
  stsz.bytes.reserve(8 + 4 * samples.sizes.size());
  // The leading 0 means that sizes differ and are listed one by one.
  stsz.u32(0).u32(count);
  for (const std::uint32_t size : samples.sizes) stsz.u32(size);
  Out co64;
  co64.bytes.reserve(4 + 8 * samples.offsets.size());
  co64.u32(static_cast<std::uint32_t>(samples.offsets.size()));
  for (const std::uint64_t offset : samples.offsets) co64.u64(offset);
  return joined({full("stsc", 0, stsc.bytes), full("stsz", 0, stsz.bytes), full("co64", 0, co64.bytes)});
}

Bytes Mp4Writer::moov(const VideoTrack& video, const SoundTrack& sound) const {
  const std::uint64_t frames = video_.sizes.size();
  const std::uint64_t packets = sound_.sizes.size();
  const std::uint64_t video_ms = frames * movie_time_scale / video.frame_rate;
  // Sound length rounds up and video length down. 100 frames at 30 per second give 3333 ms, 160001
  // sound frames at 48 kHz give 3334 ms, and the movie takes the longer. Both rates are divisors,
  // so `sample_rate`, 0 by default, must be set.
  const std::uint64_t sound_ms = (sound.frames * movie_time_scale + sound.sample_rate - 1) / sound.sample_rate;
  const std::uint64_t movie_ms = std::max(video_ms, sound_ms);

  Out mvhd;
  mvhd.u32(0).u32(0).u32(movie_time_scale).u32(static_cast<std::uint32_t>(movie_ms));
  mvhd.u32(0x00010000).u16(0x0100).zeros(10);
  matrix(mvhd);
  // The next free track number, after video as 1 and sound as 2.
  mvhd.zeros(24).u32(3);

  Out keys;
  keys.u32(static_cast<std::uint32_t>(key_frames_.size()));
  for (const std::uint32_t key : key_frames_) keys.u32(key);
  const std::uint8_t video_header[8] = {};
  const Bytes video_stbl = box("stbl", joined({stsd(avc1(video)), stts(static_cast<std::uint32_t>(frames), frame_ticks),
                                               full("stss", 0, keys.bytes), table(video_)}));
  const Bytes video_minf = box("minf", joined({full("vmhd", 1, video_header), dinf(), video_stbl}));
  const Bytes video_mdia = box("mdia", joined({mdhd(video.frame_rate * frame_ticks, frames * frame_ticks),
                                               hdlr("vide", "VORN visual"), video_minf}));
  const Bytes video_trak = box("trak", joined({tkhd(1, video_ms, 0, video.width, video.height), video_mdia}));

  // An empty list has no largest element to dereference.
  const std::uint32_t largest = sound_.sizes.empty() ? 0 : *std::ranges::max_element(sound_.sizes);
  Out edit;
  // The edit starts playback `priming` ticks into the sound and lasts only as long as the real
  // sound. With 48000 frames at 48 kHz, 1024 of priming and 48 packets, the media holds 49152
  // ticks and 1000 ms of them play, from tick 1024.
  edit.u32(1).u32(static_cast<std::uint32_t>(sound_ms)).u32(sound.priming).u16(1).u16(0);
  const std::uint8_t sound_header[4] = {};
  const Bytes sound_stbl = box("stbl", joined({stsd(mp4a(sound, largest)),
                                               stts(static_cast<std::uint32_t>(packets), packet_frames), table(sound_)}));
  const Bytes sound_minf = box("minf", joined({full("smhd", 0, sound_header), dinf(), sound_stbl}));
  const Bytes sound_mdia =
      box("mdia", joined({mdhd(sound.sample_rate, packets * packet_frames), hdlr("soun", "VORN sound"), sound_minf}));
  const Bytes sound_trak = box("trak", joined({tkhd(2, sound_ms, 0x0100, 0, 0),
                                               box("edts", full("elst", 0, edit.bytes)), sound_mdia}));

  return box("moov", joined({full("mvhd", 0, mvhd.bytes), video_trak, sound_trak}));
}

vorn_base::Result<File> Mp4Writer::finish(const VideoTrack& video, const SoundTrack& sound) && {
  if (video_.sizes.empty()) return std::unexpected(std::string("The film has no frames."));
  // Taken before `moov` is written, because `mdat` ends where `moov` begins.
  const std::uint64_t end = position_;
  if (auto put_moov = put(moov(video, sound)); !put_moov) return std::unexpected(std::move(put_moov).error());
  auto file = std::move(output_).take();
  if (!file) return written_failure(std::move(file).error());
  Out size;
  // The size includes the 16-byte header: 1000 bytes of samples end at 1048 and give 1016. It goes
  // 8 bytes into the header, behind the 32-bit size and the type.
  size.u64(end - media_start);
  if (auto sized = file->write_at(media_start + 8, size.bytes); !sized) return written_failure(std::move(sized).error());
  // Comes after the size is filled in, so that the sync covers it too.
  if (auto synced = file->sync(); !synced) return written_failure(std::move(synced).error());
  return std::move(*file);
}

}  // namespace vorn_native_audio::bounce::mp4
