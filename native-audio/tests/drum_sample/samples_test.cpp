/*
 * Imports sound files into a temporary sample store and loads them back, checking the results
 * against sox, soxi, ffprobe and sha256sum as well as byte by byte. An import decodes the source,
 * cuts and cleans it, stores it as a float WAV named by its hash, and returns audio at the
 * engine's rate; a load goes from the hash to that same audio. Further tests cover the sentence
 * each refused file gets, paths that are not ordinary files, the size cap and the hash rule. The
 * last ones call the decoding and conversion steps directly, without a store.
 */
#include "native-audio/src/drum_sample/samples.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "audio-assets/src/wav.h"
#include "native-audio/src/audio_input/resample.h"
#include "test-support/src/hostile_files.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace ds = vorn_native_audio::drum_sample;
namespace fs = std::filesystem;
using vorn_test::output_of;
using vorn_test::quoted;
using vorn_test::read_file;
using vorn_test::shell;

// Copying the bytes avoids reading floats at an unaligned address. The offset must not lie past
// the end, or the unsigned subtraction wraps; one to three leftover bytes are dropped.
std::vector<float> floats_of(const std::string& bytes, std::size_t from) {
  std::vector<float> out((bytes.size() - from) / 4);
  std::memcpy(out.data(), bytes.data() + from, out.size() * 4);
  return out;
}

// The bytes are copied as they lie, so the value is right on a little-endian machine. Four bytes
// have to exist at the offset.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

std::uint16_t le16(const std::string& bytes, std::size_t at) {
  std::uint16_t v = 0;
  std::memcpy(&v, bytes.data() + at, 2);
  return v;
}

std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  // With the error code passed in, a folder that can't be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(folder, ec)) out.push_back(entry.path());
  return out;
}

// The interleaved samples of a float WAV as our own reader sees them.
std::vector<float> wav_samples(const fs::path& file) {
  const std::string bytes = read_file(file);
  auto parsed = vorn_audio_assets::wav::parse(vorn_audio_assets::wav::bytes_of(bytes));
  EXPECT_TRUE(parsed.has_value());
  // A failed parse has already marked the test as failed; the empty result lets the caller go on
  // without reading a missing value.
  return parsed ? parsed->samples : std::vector<float>{};
}

// Rebuilds the left, right, left, right order of the stored file so the two can be compared
// directly. Mono has no right channel and comes out as the left one alone.
std::vector<float> interleave(const vorn_dsp::sample::Pcm& pcm) {
  std::vector<float> out;
  const auto left = pcm.left();
  const auto right = pcm.right();
  for (std::size_t i = 0; i < left.size(); ++i) {
    out.push_back(left[i]);
    if (right) out.push_back((*right)[i]);
  }
  return out;
}

class PadSamples : public ::testing::Test {
 protected:
  vorn_test::TempFolder dir;
  // The fixture only names the store and does not create it, so a test can tell whether an import
  // did.
  fs::path store = dir / "audio" / "samples";

  fs::path sox(const std::string& name, const std::string& args) {
    const fs::path out = dir / name;
    // The -D switch turns dither off, so no random noise gets into samples that are later compared
    // exactly.
    EXPECT_TRUE(shell("sox -D -n -e floating-point -b 32 " + quoted(out) + " " + args));
    return out;
  }
};

TEST_F(PadSamples, LongStereoWavIsStoredCutToFifteenSecondsWithAFadeToZero) {
  // 20 seconds at 44,100 Hz are 882,000 frames, of which 15 × 44,100 = 661,500 may stay.
  const fs::path source = sox("Long Pad.wav", "rate 44100 channels 2 synth 20 sine 220 sine 330");
  auto first = ds::import(source, store, 44100);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->trimmed);
  EXPECT_FALSE(first->existed);
  EXPECT_EQ(first->name, "Long Pad.wav");

  const fs::path stored = store / (first->hash + ".wav");
  ASSERT_EQ(files_in(store), std::vector<fs::path>{stored});
  // The hash covers the whole stored file, header included, so any change to the header layout
  // changes the names too.
  EXPECT_EQ(output_of("sha256sum " + quoted(stored) + " | cut -c1-64"), first->hash + "\n");
  EXPECT_EQ(output_of("soxi -s " + quoted(stored)), "661500\n");
  EXPECT_EQ(output_of("ffprobe -v error -show_entries stream=codec_name,channels,sample_rate -of default=nw=1 " +
                      quoted(stored)),
            "codec_name=pcm_f32le\nsample_rate=44100\nchannels=2\n");

  // The header alone, then the frames: format 3, no other chunk.
  const std::string bytes = read_file(stored);
  // A stereo frame takes two 4-byte floats, which gives 44 + 5,292,000 bytes.
  ASSERT_EQ(bytes.size(), 44u + 661500u * 8u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own field and the four letters before it.
  EXPECT_EQ(le32(bytes, 4), bytes.size() - 8);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le32(bytes, 16), 16u);
  // Format 3 is IEEE float; the fields after it are channels, rate, bytes per second, bytes per
  // frame and bits per sample.
  EXPECT_EQ(le16(bytes, 20), 3u);
  EXPECT_EQ(le16(bytes, 22), 2u);
  EXPECT_EQ(le32(bytes, 24), 44100u);
  EXPECT_EQ(le32(bytes, 28), 44100u * 8u);
  EXPECT_EQ(le16(bytes, 32), 8u);
  EXPECT_EQ(le16(bytes, 34), 32u);
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(le32(bytes, 40), 661500u * 8u);

  // Up to the fade the source is kept as it was; the last 441 frames fade
  // by a raised cosine to exactly zero.
  const std::vector<float> original = wav_samples(source);
  const std::vector<float> kept = floats_of(bytes, 44);
  const std::size_t fade = 441;
  const std::size_t limit = 661500;
  // Exact equality holds for the first 661,059 frames, so neither the cut nor the storing may
  // rescale them.
  for (std::size_t i = 0; i < (limit - fade) * 2; ++i) ASSERT_EQ(kept[i], original[i]) << "sample " << i;
  for (std::size_t i = 0; i < fade; ++i) {
    // Counting from i + 1 makes the first faded frame already a little quieter and the last one,
    // 441 / 441, land on a cosine of -1 and a gain of 0.
    const double gain = (std::cos(static_cast<double>(i + 1) / 441.0 * std::numbers::pi) + 1.0) * 0.5;
    for (std::size_t c = 0; c < 2; ++c) {
      const std::size_t at = (limit - fade + i) * 2 + c;
      // The product is formed in double and narrowed once; working in float could round
      // differently and break the exact match.
      ASSERT_EQ(kept[at], static_cast<float>(static_cast<double>(original[at]) * gain)) << "fade frame " << i;
    }
  }
  EXPECT_EQ(kept[limit * 2 - 1], 0.0f);
  EXPECT_EQ(kept[limit * 2 - 2], 0.0f);

  // The same audio a second time: the same name in the store, nothing written.
  struct stat before {};
  ASSERT_EQ(::stat(stored.c_str(), &before), 0);
  auto second = ds::import(source, store, 44100);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->hash, first->hash);
  EXPECT_TRUE(second->existed);
  struct stat after {};
  ASSERT_EQ(::stat(stored.c_str(), &after), 0);
  // A file replaced by a move would have another inode, and one rewritten in place another
  // modification time.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(files_in(store).size(), 1u);

  // At the file's own rate the stored frames go to the engine untouched; at
  // 48 kHz they go through the offline resampler, bit for bit.
  auto same_rate = ds::load(store, first->hash, 44100);
  ASSERT_TRUE(same_rate) << same_rate.error();
  EXPECT_EQ(same_rate->rate(), 44100.0);
  EXPECT_EQ(interleave(*same_rate), kept);
  // The audio handed back by the import equals what a later load gives, so a pad sounds the same
  // before and after a restart.
  EXPECT_EQ(interleave(first->sample), kept);
  auto resampled = ds::load(store, first->hash, 48000);
  ASSERT_TRUE(resampled) << resampled.error();
  EXPECT_EQ(resampled->rate(), 48000.0);
  // The ratio is the new rate over the old one, here about 1.088.
  EXPECT_EQ(interleave(*resampled),
            vorn_native_audio::audio_input::resample::resample_offline(kept, 2, 48000.0 / 44100.0));
}

TEST_F(PadSamples, FifteenSecondsExactlyIsKeptWholeAndNonFiniteSamplesBecomeZero) {
  // 15 seconds is the limit itself, so nothing is cut and no fade is laid over the end.
  const fs::path source = sox("Exact.wav", "rate 44100 channels 1 synth 15 sine 440");
  // Three samples patched to NaN, +inf and -inf, straight into the data.
  ASSERT_TRUE(shell("python3 -c \"import struct,sys; p=sys.argv[1]; b=bytearray(open(p,'rb').read()); "
                    "o=b.index(b'data')+8; "
                    "[struct.pack_into('<f', b, o+4*i, v) for i,v in ((10,float('nan')),(20,float('inf')),"
                    "(30,float('-inf')))]; open(p,'wb').write(b)\" " +
                    quoted(source)));
  const std::string raw = read_file(source);
  // The source may carry other chunks before its samples, so the data chunk is searched for, and 8
  // more bytes skip its name and size. The stored file can be read from 44 because its header is
  // fixed.
  const std::vector<float> original = floats_of(raw, raw.find("data") + 8);
  ASSERT_EQ(original.size(), 661500u);
  // Shows that the patch took hold; otherwise the zeros checked below would prove nothing about
  // such values.
  ASSERT_TRUE(std::isnan(original[10]));
  ASSERT_TRUE(std::isinf(original[30]));

  auto imported = ds::import(source, store, 44100);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_FALSE(imported->trimmed);
  const std::vector<float> kept = floats_of(read_file(store / (imported->hash + ".wav")), 44);
  ASSERT_EQ(kept.size(), original.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i == 10 || i == 20 || i == 30) {
      EXPECT_EQ(kept[i], 0.0f) << i;
    } else {
      // Only the bad samples change, and their neighbours keep their exact values.
      ASSERT_EQ(kept[i], original[i]) << i;
    }
  }
}

TEST_F(PadSamples, HighRateFlacIsStoredAtItsOwnRateAndConvertedOnLoad) {
  const fs::path wav = dir / "hi.wav";
  ASSERT_TRUE(shell("sox -D -n -b 24 -r 96000 -c 1 " + quoted(wav) + " synth 0.5 sine 1000"));
  const fs::path flac = dir / "Hi Hat.flac";
  ASSERT_TRUE(shell("flac -s -o " + quoted(flac) + " " + quoted(wav)));
  auto imported = ds::import(flac, store, 48000);
  ASSERT_TRUE(imported) << imported.error();
  const fs::path stored = store / (imported->hash + ".wav");
  EXPECT_EQ(output_of("ffprobe -v error -show_entries stream=codec_name,sample_rate -of default=nw=1 " +
                      quoted(stored)),
            "codec_name=pcm_f32le\nsample_rate=96000\n");
  // This is a frame count, not a rate: 0.5 s × 96,000 = 48,000 frames.
  EXPECT_EQ(output_of("soxi -s " + quoted(stored)), "48000\n");
  EXPECT_EQ(imported->sample.rate(), 48000.0);
  EXPECT_EQ(imported->sample.channels(), 1u);
  // Halving the rate leaves about 24,000 frames, and two either way are allowed for the
  // resampler's ends.
  EXPECT_NEAR(static_cast<double>(imported->sample.frames()), 24000.0, 2.0);
}

TEST_F(PadSamples, EachRefusedFileGivesItsSentenceBehindItsName) {
  const std::string pad_formats = " files can't go on a pad. Use a WAV, AIFF or FLAC file.";
  // Writes half a second of a 440 Hz tone in the format the arguments choose, overwriting a file
  // of that name.
  const auto ffmpeg = [&](const std::string& name, const std::string& args) {
    const fs::path out = dir / name;
    EXPECT_TRUE(shell("ffmpeg -v error -f lavfi -i sine=f=440:d=0.5 " + args + " -y " + quoted(out)));
    return out;
  };
  const fs::path cut = dir / "Cut.flac";
  {
    const fs::path wav = sox("cut.wav", "rate 44100 channels 1 synth 0.5 sine 440");
    const fs::path whole = dir / "whole.flac";
    EXPECT_TRUE(shell("sox -D " + quoted(wav) + " -b 16 " + quoted(whole)));
    // A FLAC file opens with 4 letters, a 4-byte block header and 34 bytes of stream details, 42
    // in all, so 41 stops one byte short.
    EXPECT_TRUE(shell("head -c 41 " + quoted(whole) + " > " + quoted(cut)));
  }
  const fs::path text = dir / "Notes.txt";
  vorn_test::write_file(text, "a shopping list, not a sound\n");
  const fs::path blank = dir / "   ";
  vorn_test::write_file(blank, "still not a sound");
  // Neither byte can occur in UTF-8, so the name can't be shown and the sentence starts with
  // Sample, as it does for the name of spaces.
  const fs::path not_utf8 = dir / "\xff\xfe.wav";
  vorn_test::write_file(not_utf8, "RIFF");

  // The sources are created while this table is built, before the first import runs. Each sentence
  // is compared whole, with the file's name in front.
  const struct {
    fs::path source;
    std::string sentence;
  } cases[] = {
      {sox("Six.wav", "rate 44100 channels 6 synth 0.1 sine 440"),
       "Six.wav: That file has 6 channels. A pad takes mono or stereo."},
      {sox("Low.wav", "rate 4000 channels 1 synth 0.5 sine 440"),
       "Low.wav: That file's sample rate (4000 Hz) is outside what a pad plays (8 to 384 kHz)."},
      {sox("One.wav", "rate 44100 channels 1 synth 1s sine 440"), "One.wav: That file has no sound in it."},
      {cut, "Cut.flac: That file can't be read (the FLAC file is cut short)."},
      {ffmpeg("Kick.mp3", "-c:a libmp3lame"), "Kick.mp3: MP3" + pad_formats},
      {ffmpeg("Bare.mp3", "-c:a libmp3lame -id3v2_version 0 -write_xing 0"), "Bare.mp3: MP3" + pad_formats},
      {ffmpeg("Snare.m4a", "-c:a aac"), "Snare.m4a: M4A or AAC" + pad_formats},
      {ffmpeg("Tom.ogg", "-c:a libvorbis"), "Tom.ogg: Ogg" + pad_formats},
      {ffmpeg("Clap.caf", "-c:a pcm_s16le"), "Clap.caf: CAF" + pad_formats},
      {text, "Notes.txt: That isn't an audio file a pad can play. Use a WAV, AIFF or FLAC file."},
      {blank, "Sample: That isn't an audio file a pad can play. Use a WAV, AIFF or FLAC file."},
      {not_utf8, "Sample: That file can't be read (Not a RIFF/WAVE file.)."},
  };
  for (const auto& c : cases) {
    auto imported = ds::import(c.source, store, 48000);
    ASSERT_FALSE(imported) << c.source;
    EXPECT_EQ(imported.error(), c.sentence);
  }
  // No refusal may leave even an empty store behind.
  EXPECT_FALSE(fs::exists(store));
  const std::string bare = read_file(dir / "Bare.mp3");
  ASSERT_GE(bare.size(), 2u);
  // The bare MP3 starts directly with a frame, with no tag in front, so it had to be recognised
  // without one.
  EXPECT_EQ(static_cast<unsigned char>(bare[0]), 0xFF);
}

TEST_F(PadSamples, HostileFilesAnswerAtOnce) {
  // Opening a fifo for reading normally waits for a writer, so an import that opened it that way
  // would hang here.
  for (const auto kind : {vorn_test::Hostile::fifo, vorn_test::Hostile::link_to_zero, vorn_test::Hostile::folder}) {
    const fs::path source = dir / "Kick.wav";
    ASSERT_TRUE(vorn_test::place_hostile(source, kind));
    auto imported = ds::import(source, store, 48000);
    ASSERT_FALSE(imported) << vorn_test::hostile_name(kind);
    EXPECT_EQ(imported.error(), "Kick.wav can't be opened. It may have been moved or deleted.");
  }
  EXPECT_EQ(ds::import(dir / "Gone.wav", store, 48000).error(),
            "Gone.wav can't be opened. It may have been moved or deleted.");

  // The hash is well formed, so the load gets past the hash rule and really meets the file.
  const std::string hash(64, 'a');
  for (const auto kind : vorn_test::hostile_kinds) {
    fs::create_directories(store);
    ASSERT_TRUE(vorn_test::place_hostile(store / (hash + ".wav"), kind));
    auto loaded = ds::load(store, hash, 48000);
    ASSERT_FALSE(loaded) << vorn_test::hostile_name(kind);
    // A load gives one sentence for every kind, including the large file that an import refuses
    // for other reasons.
    EXPECT_EQ(loaded.error(), "The sample's file is missing.");
  }
}

TEST_F(PadSamples, OneByteOverTheCapIsRefused) {
  const fs::path large = dir / "Over.wav";
  ASSERT_TRUE(vorn_test::place_hostile(large, vorn_test::Hostile::gigabyte));
  // The cap is 2^30 bytes, and this makes the file one byte longer without writing any data.
  ASSERT_EQ(::truncate(large.c_str(), (off_t{1} << 30) + 1), 0);
  EXPECT_EQ(ds::import(large, store, 48000).error(), "Over.wav is too large to read (over 1 GB).");
}

// The refusal above as the kernel sees it: the file is opened and sized,
// never read.
TEST(PadSampleReads, AnOversizedFileIsNeverRead) {
  // Traces this same test program running a single test. The process number is spelled out because
  // /proc/self would mean another process inside the shell. The trace goes to the error stream,
  // which is joined to the pipe before normal output is thrown away.
  const std::string trace = output_of("(strace -f -qq -e trace=openat,read /proc/" + std::to_string(::getpid()) +
                                      "/exe --gtest_filter=PadSamples.OneByteOverTheCapIsRefused 2>&1 >/dev/null)");
  const auto opened = trace.find("Over.wav\", O_RDONLY|O_NOCTTY");
  ASSERT_NE(opened, std::string::npos) << trace;
  const auto equals = trace.find("= ", opened);
  // The text between the equals sign and the line's end is the descriptor, so a line ending in = 7
  // makes the next search look for read(7,.
  const std::string fd = trace.substr(equals + 2, trace.find('\n', equals) - equals - 2);
  // The search starts at the open, since earlier files may have used the same descriptor number.
  EXPECT_EQ(trace.find("read(" + fd + ",", opened), std::string::npos) << trace.substr(opened);
}

TEST_F(PadSamples, ExactlyOneGibibyteIsStillRead) {
  const fs::path large = dir / "Big.wav";
  ASSERT_TRUE(vorn_test::place_hostile(large, vorn_test::Hostile::gigabyte));
  // The cap itself is allowed, so the file passes the size check and is refused for its content.
  EXPECT_EQ(ds::import(large, store, 48000).error(),
            "Big.wav: That isn't an audio file a pad can play. Use a WAV, AIFF or FLAC file.");
}

TEST_F(PadSamples, LoadChecksTheHashBeforeTheDisk) {
  // One is too short, one has a capital letter, one a letter outside hexadecimal, and the last has
  // the right length but would climb out of the folder.
  for (const std::string& hash : {std::string(63, 'a'), "A" + std::string(63, 'a'), std::string(64, 'g'),
                                 std::string("../") + std::string(61, 'a')}) {
    // The folder doesn't exist, so an answer about a missing file would mean the disk was asked
    // first.
    EXPECT_EQ(ds::load(dir / "nowhere", hash, 48000).error(), "Not a sample.") << hash;
  }
  EXPECT_EQ(ds::load(store, std::string(64, '0'), 48000).error(), "The sample's file is missing.");
}

TEST(PadSampleSteps, EngineConversionResamplesOnlyBetweenRates) {
  ds::Audio audio;
  audio.rate = 44100;
  // Makes one channel of 4,410 zeros, a tenth of a second, which the loop fills with a sine.
  audio.channels.emplace_back(4410);
  for (std::size_t i = 0; i < 4410; ++i) audio.channels[0][i] = static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
  auto same = ds::to_engine(audio, 44100);
  ASSERT_TRUE(same);
  EXPECT_EQ(std::vector<float>(same->left().begin(), same->left().end()), audio.channels[0]);
  // Mono stays mono: the right side is absent, not a copy of the left.
  EXPECT_FALSE(same->right());
  auto up = ds::to_engine(audio, 48000);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->rate(), 48000.0);
  EXPECT_EQ(up->channels(), 1u);
  EXPECT_EQ(std::vector<float>(up->left().begin(), up->left().end()),
            vorn_native_audio::audio_input::resample::resample_offline(audio.channels[0], 1, 48000.0 / 44100.0));
  // An engine rate the sample type won't accept comes back as an error with its reason in
  // brackets.
  EXPECT_EQ(ds::to_engine(audio, 1000).error(), "The sample could not be prepared (InvalidSampleRate).");
}

TEST(PadSampleSteps, FlacOutsideThePadRatesGetsTheRateSentence) {
  // A STREAMINFO claiming 0 Hz: the rate sentence, not the decoder's.
  std::string bytes = "fLaC";
  // The length is given because the text holds zero bytes, which would otherwise end it early. The
  // last byte, 0x22, is the 34 bytes of the block that follows.
  bytes += std::string("\x80\x00\x00\x22", 4);
  bytes += std::string(34, '\0');
  bytes += std::string(8, '\0');
  const auto span = vorn_audio_assets::wav::bytes_of(bytes);
  // The rate has to be checked before decoding starts, or the decoder's own complaint would come
  // back instead.
  EXPECT_EQ(ds::decode(span).error(),
            "That file's sample rate (0 Hz) is outside what a pad plays (8 to 384 kHz).");
}

}  // namespace
