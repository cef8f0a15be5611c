/*
 * Checks the MP4 writer byte by byte, without outside tools. The film helper writes samples of
 * chosen sizes, reads the file back and hands on its bytes with the moov box. A small reader then
 * splits the bytes into boxes, walks down a path of box types and reads big-endian numbers at
 * fixed offsets, which the tests compare with values worked out by hand. The later tests turn to
 * empty sound, key frames, refused input and a full device.
 */
#include "native-audio/src/bounce/mp4.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "test-support/src/temp_folder.h"

namespace vorn_native_audio::bounce::mp4 {
namespace {

using vorn_test::TempFolder;

// MP4 stores its numbers with the highest byte first: 01 00 gives 1 << 8 | 0 = 256. The caller
// keeps at + n inside the span and n at 8 or less.
std::uint64_t be(std::span<const std::uint8_t> b, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | b[at + i];
  return v;
}

// One box of a file: where it starts, its whole size and its payload.
struct Box {
  std::string type;
  // Counted from the start of the file, also for nested boxes, so it can be compared with the
  // offsets in the tables.
  std::size_t at = 0;
  std::size_t size = 0;
  // A view without the header, valid as long as the bytes it was read from.
  std::span<const std::uint8_t> payload;
};

// The boxes side by side in `bytes` (whose first byte is at `base`),
// checking that they tile it exactly.
std::vector<Box> boxes(std::span<const std::uint8_t> bytes, std::size_t base = 0) {
  std::vector<Box> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    EXPECT_GE(bytes.size() - at, 8u);
    std::size_t size = be(bytes, at, 4);
    std::size_t header = 8;
    // A size of 1 says that the real size follows the type as 64 bits, which makes the header 16
    // bytes long. The writer's mdat box uses this form.
    if (size == 1) {
      size = be(bytes, at + 8, 8);
      header = 16;
    }
    EXPECT_GE(size, header);
    EXPECT_LE(at + size, bytes.size()) << "a box runs past its parent";
    // The expectations above note a failure but do not stop. Going on would cut a span out of
    // range, or stay on the same spot for ever with a size of 0.
    if (size < header || at + size > bytes.size()) return out;
    out.push_back({std::string(bytes.begin() + at + 4, bytes.begin() + at + 8), base + at, size,
                   bytes.subspan(at + header, size - header)});
    at += size;
  }
  return out;
}

// Payload offsets where a box's children start, by the box's type.
std::size_t children_at(const std::string& type) {
  if (type == "dref" || type == "stsd") return 8;  // full box word and entry count
  // A sample entry has fixed fields ahead of its child boxes: 8 bytes common to both kinds, then
  // 70 for pictures or 20 for sound.
  if (type == "avc1") return 78;
  if (type == "mp4a") return 28;
  return 0;
}

// The tree below a box, as "type(child child …)".
std::string tree(const Box& b) {
  // The types that are opened. The payload of another type, such as stts or esds, holds tables or
  // descriptors and would not parse as boxes, so it is printed as a bare name.
  static const std::vector<std::string> parents = {"moov", "trak", "mdia", "minf", "dinf", "dref",
                                                   "stbl", "stsd", "avc1", "mp4a", "edts"};
  if (std::ranges::find(parents, b.type) == parents.end()) return b.type;
  std::string out = b.type + "(";
  const std::size_t skip = children_at(b.type);
  bool first = true;
  // The 8 is the short box header. The types in the list above are read in that form, so a child's
  // place is its parent's start plus 8 plus the skipped fields.
  for (const auto& child : boxes(b.payload.subspan(skip), b.at + 8 + skip)) {
    out += (first ? "" : " ") + tree(child);
    first = false;
  }
  return out + ")";
}

// The one box reached by `path` of types below `top` ("trak#2" the second).
Box find(const Box& top, std::vector<std::string> path) {
  Box at = top;
  for (const auto& step : path) {
    const auto hash = step.find('#');
    const std::string type = step.substr(0, hash);
    // For "trak#2" the type is trak and the count 2; it goes down with each trak met, and the box
    // that brings it to 0 is taken. Without a number the first match wins.
    int wanted = hash == std::string::npos ? 1 : std::stoi(step.substr(hash + 1));
    const std::size_t skip = children_at(at.type);
    bool found = false;
    for (const auto& child : boxes(at.payload.subspan(skip), at.at + 8 + skip)) {
      if (child.type == type && --wanted == 0) {
        at = child;
        found = true;
        break;
      }
    }
    if (!found) {
      ADD_FAILURE() << "no " << step;
      // The failure is already noted; the caller goes on with an empty box.
      return {};
    }
  }
  return at;
}

// A full box's payload after its version and flags word.
std::span<const std::uint8_t> body(const Box& b) { return b.payload.subspan(4); }

std::vector<std::uint64_t> numbers(std::span<const std::uint8_t> b, std::size_t at, std::size_t width) {
  std::vector<std::uint64_t> out;
  // Stops when less than a whole number is left. Tests that start at 4 step over a table's entry
  // count.
  for (; at + width <= b.size(); at += width) out.push_back(be(b, at, width));
  return out;
}

std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t value) { return std::vector<std::uint8_t>(n, value); }

// The description is compared as it stands after writing, so its content matters just as a
// recognizable run of bytes.
const VideoTrack video_track{{0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x00, 0x01, 0x00, 0x00}, 1280, 720, 30};
// Two seconds at 44100 Hz, with 1024 frames of priming, 256000 bits a second and the decoder's
// configuration bytes.
const SoundTrack sound_track{44100 * 2, 44100, 1024, 256000, {0x12, 0x10}};

struct Film {
  std::vector<std::uint8_t> bytes;
  // Its payload points into bytes above. Moving a Film keeps that buffer, but a copy's moov would
  // still view the first film's bytes.
  Box moov;
};

// Writes a film of the given sound packet sizes and video frames (size, key)
// and reads it back.
Film film(const std::vector<std::size_t>& sound, const std::vector<std::pair<std::size_t, bool>>& video,
          const VideoTrack& v = video_track, const SoundTrack& s = sound_track) {
  TempFolder folder;
  const auto path = folder / "film.mp4";
  auto file = File::create_new(path, O_RDWR);
  EXPECT_TRUE(file);
  auto writer = Mp4Writer::create(std::move(*file));
  EXPECT_TRUE(writer);
  // Goes up with each sample, through the sound and on into the video, so a sample can be
  // recognized by its content. It wraps after 255, which the long films do not mind as they check
  // just the tables.
  std::uint8_t fill = 1;
  for (const auto size : sound) EXPECT_TRUE(writer->sound(filled(size, fill++)));
  for (const auto& [size, key] : video) EXPECT_TRUE(writer->video(filled(size, fill++), key));
  auto finished = std::move(*writer).finish(v, s);
  EXPECT_TRUE(finished) << finished.error();
  Film out;
  const std::string text = vorn_test::read_file(path);
  out.bytes.assign(text.begin(), text.end());
  const auto top = boxes(out.bytes);
  EXPECT_EQ(top.size(), 3u);
  // The order is ftyp, mdat, moov. With another number of boxes moov stays empty.
  if (top.size() == 3) out.moov = top[2];
  return out;
}

TEST(Mp4Writer, LaysOutFtypMdatAndMoovWithEverySampleWhereTheTablesSay) {
  const auto f = film({100, 200, 50}, {{1000, true}, {300, false}, {400, false}});
  const auto& b = f.bytes;
  const std::uint8_t ftyp[32] = {0, 0, 0, 32,  'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0,   0,   2,   0,
                                 'i', 's', 'o', 'm', 'i', 's', 'o', '2', 'a', 'v', 'c', '1', 'm', 'p', '4', '1'};
  ASSERT_GT(b.size(), 48u);
  EXPECT_EQ(0, std::memcmp(b.data(), ftyp, 32));
  // The 1 in the 32-bit size sends the reader to the 64-bit size at byte 40.
  EXPECT_EQ(be(b, 32, 4), 1u);
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "mdat");
  const std::size_t data = 100 + 200 + 50 + 1000 + 300 + 400;
  // The sizes add up to 2050. With its 16-byte header mdat is 2066 long and starts at 32, after
  // ftyp, so the samples begin at 48 and moov at 2098.
  EXPECT_EQ(be(b, 40, 8), f.moov.at - 32);
  EXPECT_EQ(f.moov.at, 48 + data);
  EXPECT_EQ(f.moov.at + f.moov.size, b.size());
  // The samples in order, each holding its own fill byte.
  std::size_t at = 48;
  std::uint8_t fill = 1;
  for (const std::size_t size : {100, 200, 50, 1000, 300, 400}) {
    EXPECT_EQ(b[at], fill);
    EXPECT_EQ(b[at + size - 1], fill++);
    at += size;
  }

  // The video track comes first although the sound was written first. The edit list belongs to the
  // sound, and the key frame table (stss) to the video.
  EXPECT_EQ(tree(f.moov),
            "moov(mvhd trak(tkhd mdia(mdhd hdlr minf(vmhd dinf(dref(url )) stbl(stsd(avc1(avcC pasp)) stts stss stsc "
            "stsz co64)))) trak(tkhd edts(elst) mdia(mdhd hdlr minf(smhd dinf(dref(url )) stbl(stsd(mp4a(esds)) stts "
            "stsc stsz co64)))))");
  const auto sound_stbl = find(f.moov, {"trak#2", "mdia", "minf", "stbl"});
  const auto video_stbl = find(f.moov, {"trak#1", "mdia", "minf", "stbl"});
  // Each sample is a chunk of its own: 48, then 48 + 100 = 148, then 148 + 200 = 348. The video
  // goes on at 348 + 50 = 398.
  EXPECT_EQ(numbers(body(find(sound_stbl, {"co64"})), 4, 8), (std::vector<std::uint64_t>{48, 148, 348}));
  EXPECT_EQ(numbers(body(find(video_stbl, {"co64"})), 4, 8), (std::vector<std::uint64_t>{398, 1398, 1698}));
  EXPECT_EQ(be(body(find(video_stbl, {"co64"})), 0, 4), 3u);
  // The leading 0 means that the samples share no common size, so a count of 3 and the single
  // sizes follow.
  EXPECT_EQ(numbers(body(find(sound_stbl, {"stsz"})), 0, 4), (std::vector<std::uint64_t>{0, 3, 100, 200, 50}));
  EXPECT_EQ(numbers(body(find(video_stbl, {"stsz"})), 0, 4), (std::vector<std::uint64_t>{0, 3, 1000, 300, 400}));
  // One run from chunk 1 on, with one sample a chunk and sample description 1.
  EXPECT_EQ(numbers(body(find(video_stbl, {"stsc"})), 0, 4), (std::vector<std::uint64_t>{1, 1, 1, 1}));
  // One run of 3 samples, 1000 ticks each. A sound sample lasts 1024, the frames of one AAC
  // packet.
  EXPECT_EQ(numbers(body(find(video_stbl, {"stts"})), 0, 4), (std::vector<std::uint64_t>{1, 3, 1000}));
  EXPECT_EQ(numbers(body(find(sound_stbl, {"stts"})), 0, 4), (std::vector<std::uint64_t>{1, 3, 1024}));
  EXPECT_EQ(numbers(body(find(video_stbl, {"stss"})), 0, 4), (std::vector<std::uint64_t>{1, 1}));
}

TEST(Mp4Writer, SampleEntriesAndHeadersHoldTheirExactBytes) {
  // The largest packet sits in the middle, so the buffer size in the descriptor has to be the
  // maximum, 1536 or 0x0600, and not the first or last size.
  const auto f = film({7, 1536, 9}, {{10, true}});
  const auto esds = find(f.moov, {"trak#2", "mdia", "minf", "stbl", "stsd", "mp4a", "esds"});
  // Each descriptor length is stretched to four bytes, where 0x80 means that more follow. The
  // lengths nest: 13 + 5 + 2 = 20 for the config, 3 + 25 + 6 = 34 for the ES descriptor, and 12 +
  // 5 + 34 = 51 for the box.
  const std::vector<std::uint8_t> expected_esds = {
      0, 0, 0, 51, 'e', 's', 'd', 's', 0, 0, 0, 0,                                   // full box
      3, 0x80, 0x80, 0x80, 34, 0, 2, 0,                                              // ES descriptor, id 2
      4, 0x80, 0x80, 0x80, 20, 0x40, 0x15, 0x00, 0x06, 0x00, 0x00, 0x03, 0xE8, 0x00,  // config, buffer 1536
      0x00, 0x03, 0xE8, 0x00,                                                        // both bit rates 256000
      5, 0x80, 0x80, 0x80, 2, 0x12, 0x10,                                            // the configuration
      6, 0x80, 0x80, 0x80, 1, 2};                                                    // SL config
  EXPECT_EQ(std::vector<std::uint8_t>(f.bytes.begin() + esds.at, f.bytes.begin() + esds.at + esds.size),
            expected_esds);

  const auto mp4a = find(f.moov, {"trak#2", "mdia", "minf", "stbl", "stsd", "mp4a"});
  // Data reference 1, two channels, 16 bits, and the rate as a 16.16 number: 0xAC44 is 44100 in
  // the upper half.
  const std::vector<std::uint8_t> mp4a_head = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,
                                               0, 2, 0, 16, 0, 0, 0, 0, 0xAC, 0x44, 0, 0};
  EXPECT_EQ(std::vector<std::uint8_t>(mp4a.payload.begin(), mp4a.payload.begin() + 28), mp4a_head);

  const auto avc1 = find(f.moov, {"trak#1", "mdia", "minf", "stbl", "stsd", "avc1"});
  std::vector<std::uint8_t> avc1_head(78, 0);
  avc1_head[7] = 1;
  avc1_head[24] = 0x05, avc1_head[25] = 0x00, avc1_head[26] = 0x02, avc1_head[27] = 0xD0;  // 1280 x 720
  // 72 dots per inch in both directions, as 16.16 numbers.
  avc1_head[29] = 0x48, avc1_head[33] = 0x48;
  avc1_head[41] = 1;
  // The compressor name is a 32-byte field that begins with the length of its text.
  avc1_head[42] = 4, avc1_head[43] = 'V', avc1_head[44] = 'O', avc1_head[45] = 'R', avc1_head[46] = 'N';
  // The colour depth is 24, followed by a fixed field of -1.
  avc1_head[75] = 0x18, avc1_head[76] = 0xFF, avc1_head[77] = 0xFF;
  EXPECT_EQ(std::vector<std::uint8_t>(avc1.payload.begin(), avc1.payload.begin() + 78), avc1_head);
  const auto avcc = find(avc1, {"avcC"});
  EXPECT_EQ(std::vector<std::uint8_t>(avcc.payload.begin(), avcc.payload.end()), video_track.description);
  EXPECT_EQ(numbers(find(avc1, {"pasp"}).payload, 0, 4), (std::vector<std::uint64_t>{1, 1}));

  const auto video_tkhd = body(find(f.moov, {"trak#1", "tkhd"}));
  const auto sound_tkhd = body(find(f.moov, {"trak#2", "tkhd"}));
  ASSERT_EQ(video_tkhd.size(), 80u);
  EXPECT_EQ(be(find(f.moov, {"trak#1", "tkhd"}).payload, 0, 4), 7u);  // enabled, in movie, in preview
  EXPECT_EQ(be(video_tkhd, 8, 4), 1u);
  EXPECT_EQ(be(sound_tkhd, 8, 4), 2u);
  // The volume is an 8.8 number: 0 for the picture track and 0x0100, or 1.0, for the sound.
  EXPECT_EQ(be(video_tkhd, 32, 2), 0u);
  EXPECT_EQ(be(sound_tkhd, 32, 2), 0x0100u);
  EXPECT_EQ(be(video_tkhd, 72, 4), 1280u << 16);
  EXPECT_EQ(be(video_tkhd, 76, 4), 720u << 16);
  // Width and height read together as one 8-byte number; a sound track has neither.
  EXPECT_EQ(be(sound_tkhd, 72, 8), 0u);
  // The identity matrix. Its entries are 16.16 numbers except the last column, which is 2.30, so
  // 1.0 is 0x40000000 there.
  EXPECT_EQ(numbers(video_tkhd.subspan(36, 36), 0, 4),
            (std::vector<std::uint64_t>{0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000}));

  const auto mvhd = body(find(f.moov, {"mvhd"}));
  ASSERT_EQ(mvhd.size(), 96u);
  // A thousand ticks a second, so durations in mvhd and tkhd are milliseconds.
  EXPECT_EQ(be(mvhd, 8, 4), 1000u);
  EXPECT_EQ(be(mvhd, 16, 4), 0x00010000u);
  EXPECT_EQ(be(mvhd, 20, 2), 0x0100u);
  // The next free track number, after tracks 1 and 2.
  EXPECT_EQ(be(mvhd, 92, 4), 3u);

  const auto video_hdlr = body(find(f.moov, {"trak#1", "mdia", "hdlr"}));
  const auto sound_hdlr = body(find(f.moov, {"trak#2", "mdia", "hdlr"}));
  EXPECT_EQ(std::string(video_hdlr.begin() + 4, video_hdlr.begin() + 8), "vide");
  // The length of 12 takes in the closing NUL, which is part of the stored name.
  EXPECT_EQ(std::string(video_hdlr.begin() + 20, video_hdlr.end()), std::string("VORN visual\0", 12));
  EXPECT_EQ(std::string(sound_hdlr.begin() + 4, sound_hdlr.begin() + 8), "soun");
  EXPECT_EQ(std::string(sound_hdlr.begin() + 20, sound_hdlr.end()), std::string("VORN sound\0", 11));
  // The language "und", three letters of 5 bits: 21 << 10 | 14 << 5 | 4 = 0x55C4.
  EXPECT_EQ(be(body(find(f.moov, {"trak#1", "mdia", "mdhd"})), 16, 2), 0x55C4u);
  EXPECT_EQ(find(f.moov, {"trak#1", "mdia", "minf", "vmhd"}).size, 20u);
  EXPECT_EQ(be(find(f.moov, {"trak#1", "mdia", "minf", "vmhd"}).payload, 0, 4), 1u);
  EXPECT_EQ(find(f.moov, {"trak#2", "mdia", "minf", "smhd"}).size, 16u);
  const auto url = find(f.moov, {"trak#1", "mdia", "minf", "dinf", "dref", "url "});
  EXPECT_EQ(url.size, 12u);
  // Flag 1 says that the media is in this same file, so the box holds no address and ends after 12
  // bytes.
  EXPECT_EQ(be(url.payload, 0, 4), 1u);
}

TEST(Mp4Writer, DurationsFollowTheFramesAndTheSoundTrack) {
  const struct {
    std::size_t video_frames;
    std::uint32_t frame_rate;
    std::uint64_t sound_frames;
    std::size_t packets;
    std::uint64_t video_ms, sound_ms, movie_ms;
  } cases[] = {
      {300, 30, 441000, 432, 10000, 10000, 10000},
      {7, 3, 1, 2, 2333, 1, 2333},
      {1, 1, 44100 * 3 + 1, 131, 1000, 3001, 3001},
  };
  // The second case shows the rounding: 7 frames at 3 a second are 2333.33 ms and give 2333, while
  // a single sound frame, 0.02 ms, gives 1. In the third, 132301 sound frames give 3001. The movie
  // lasts as long as its longer track.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.video_frames);
    VideoTrack v = video_track;
    v.frame_rate = c.frame_rate;
    SoundTrack s = sound_track;
    s.frames = c.sound_frames;
    std::vector<std::pair<std::size_t, bool>> frames(c.video_frames, {3, false});
    // The writer refuses a film whose first frame is not a key frame.
    frames[0].second = true;
    const auto f = film(std::vector<std::size_t>(c.packets, 5), frames, v, s);
    EXPECT_EQ(be(body(find(f.moov, {"mvhd"})), 12, 4), c.movie_ms);
    EXPECT_EQ(be(body(find(f.moov, {"trak#1", "tkhd"})), 16, 4), c.video_ms);
    EXPECT_EQ(be(body(find(f.moov, {"trak#2", "tkhd"})), 16, 4), c.sound_ms);
    const auto video_mdhd = body(find(f.moov, {"trak#1", "mdia", "mdhd"}));
    // The time scale is a thousand times the frame rate, so a frame lasts 1000 ticks at whatever
    // rate: 300 frames at 30 are 300000 / 30000 = 10 seconds.
    EXPECT_EQ(be(video_mdhd, 8, 4), c.frame_rate * 1000u);
    EXPECT_EQ(be(video_mdhd, 12, 4), c.video_frames * 1000);
    const auto sound_mdhd = body(find(f.moov, {"trak#2", "mdia", "mdhd"}));
    EXPECT_EQ(be(sound_mdhd, 8, 4), 44100u);
    // Whole packets are counted here: 432 * 1024 = 442368, more than the song's 441000 frames. The
    // edit list brings the played length back to the song's.
    EXPECT_EQ(be(sound_mdhd, 12, 4), c.packets * 1024);
    // The edit: the sound's milliseconds, from the encoder's priming on, at rate 1.
    EXPECT_EQ(numbers(body(find(f.moov, {"trak#2", "edts", "elst"})), 0, 4),
              (std::vector<std::uint64_t>{1, c.sound_ms, 1024, 0x00010000}));
  }
}

TEST(Mp4Writer, AFilmWithoutSoundHasAnEmptySoundTrack) {
  SoundTrack s = sound_track;
  s.frames = 0;
  const auto f = film({}, {{10, true}}, video_track, s);
  const auto stbl = find(f.moov, {"trak#2", "mdia", "minf", "stbl"});
  // The time table keeps its one run, with 0 samples in it, while the size and offset tables are
  // empty.
  EXPECT_EQ(numbers(body(find(stbl, {"stts"})), 0, 4), (std::vector<std::uint64_t>{1, 0, 1024}));
  EXPECT_EQ(numbers(body(find(stbl, {"stsz"})), 0, 4), (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(numbers(body(find(stbl, {"co64"})), 0, 4), (std::vector<std::uint64_t>{0}));
  const auto esds = body(find(stbl, {"stsd", "mp4a", "esds"}));
  // At 15 come 8 bytes of ES descriptor, 5 of config tag and length, and 2 of type fields.
  EXPECT_EQ(be(esds, 15, 3), 0u);  // the decoder config's buffer size
  EXPECT_EQ(be(body(find(f.moov, {"trak#2", "tkhd"})), 16, 4), 0u);
  // With no sound ahead of it, the first picture lies directly after the mdat header.
  EXPECT_EQ(numbers(body(find(f.moov, {"trak#1", "mdia", "minf", "stbl", "co64"})), 0, 4),
            (std::vector<std::uint64_t>{1, 0, 48}));
}

TEST(Mp4Writer, ListsKeyFramesByTheirNumberFromOne) {
  std::vector<std::pair<std::size_t, bool>> frames(90, {4, false});
  // Indexes from 0 become sample numbers from 1: 0, 59 and 89 are listed as 1, 60 and 90, after
  // their count.
  frames[0].second = frames[59].second = frames[89].second = true;
  const auto f = film({}, frames);
  EXPECT_EQ(numbers(body(find(f.moov, {"trak#1", "mdia", "minf", "stbl", "stss"})), 0, 4),
            (std::vector<std::uint64_t>{3, 1, 60, 90}));
}

// A writer on a new film.mp4 in `folder` that has taken one 20-byte packet.
Mp4Writer with_one_packet(const TempFolder& folder) {
  auto file = File::create_new(folder / "film.mp4", O_RDWR);
  EXPECT_TRUE(file);
  auto writer = Mp4Writer::create(std::move(*file));
  EXPECT_TRUE(writer);
  EXPECT_TRUE(writer->sound(filled(20, 1)));
  return std::move(*writer);
}

TEST(Mp4Writer, RefusesANonKeyFirstFrameAndStaysUsable) {
  TempFolder folder;
  auto writer = with_one_packet(folder);
  auto refused = writer.video(filled(30, 2), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The film's first frame is not a key frame.");
  // 48 bytes of headers and the 20-byte packet: the refused frame left no bytes behind and no
  // entry in the tables.
  EXPECT_EQ(writer.position(), 68u);
  EXPECT_TRUE(writer.video_samples().sizes.empty());
  ASSERT_TRUE(writer.video(filled(40, 3), true));
  EXPECT_EQ(writer.video_samples().offsets, (std::vector<std::uint64_t>{68}));
  EXPECT_EQ(writer.key_frames(), (std::vector<std::uint32_t>{1}));
  ASSERT_TRUE(std::move(writer).finish(video_track, sound_track));
  // The samples end at 68 + 40 = 108, so a larger file shows that moov was added.
  EXPECT_GT(std::filesystem::file_size(folder / "film.mp4"), 108u);
}

TEST(Mp4Writer, FailuresAreTheFilmsMessages) {
  TempFolder folder;
  auto no_frames = with_one_packet(folder).finish(video_track, sound_track);
  ASSERT_FALSE(no_frames);
  EXPECT_EQ(no_frames.error(), "The film has no frames.");

  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  auto writer = Mp4Writer::create(File(full));
  ASSERT_TRUE(writer);
  // The 100 bytes stay in the buffer, so this succeeds, and the full device is reported by finish
  // with the film's own words in front.
  ASSERT_TRUE(writer->video(filled(100, 1), true));
  auto finished = std::move(*writer).finish(video_track, sound_track);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), "The film could not be written: No space left on device (os error 28)");
}

}  // namespace
}  // namespace vorn_native_audio::bounce::mp4
