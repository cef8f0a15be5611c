/*
 * Checks the file side of rendering: recordings, impulse responses and the sample manifest, all
 * looked up by name below a given folder. Each test that needs files writes them into a temporary
 * Folder and compares the decoded values or the error text. Names that leave the folder are
 * refused, while unusable manifest entries are skipped without failing the whole manifest.
 */
#include "instrument-lab/src/render/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "instrument-lab/src/render/impulse_folder.h"
#include "test-support/src/audio_file_bytes.h"

namespace render = vorn_instrument_lab::render;
namespace fs = std::filesystem;

namespace {

// Creates the folder on construction and removes it on destruction. The path depends only on the
// process id, so two Folder objects must not be alive at once in one process: the second would
// wipe the first one's files.
struct Folder {
  fs::path root = fs::path(VORN_TEST_BINARY_DIR) / ("render-files-" + std::to_string(::getpid()));
  Folder() {
    fs::remove_all(root);
    fs::create_directories(root / "samples");
  }
  ~Folder() { fs::remove_all(root); }
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(root / name, std::ios::binary) << bytes;
  }
};

// 16-bit PCM WAV with the given channel count, samples interleaved.
std::string wav16(std::uint16_t channels, std::uint32_t rate, const std::vector<std::int16_t>& samples) {
  // The header wants frames, not samples: four samples in two channels make two frames.
  std::string b = vorn_test::wav_header(1, channels, rate, 16, samples.size() / channels);
  // The cast keeps the bit pattern, so -16384 is written as 0xC000, low byte first.
  for (std::int16_t s : samples) vorn_test::put_le(b, static_cast<std::uint16_t>(s), 2);
  return b;
}

TEST(RenderFiles, RecordingsAndImpulsesFromTheFolder) {
  Folder f;
  f.write("mono.wav", wav16(1, 44100, {16384, -16384, 0}));
  f.write("stereo.wav", wav16(2, 48000, {16384, -8192, 0, 0}));
  f.write("quad.wav", wav16(4, 48000, {1, 2, 3, 4}));

  const auto mono = render::library_recording(f.root, "mono.wav");
  ASSERT_TRUE(mono) << mono.error();
  EXPECT_EQ(mono->planes().size(), 1u);
  EXPECT_EQ(mono->sample_rate, 44100u);

  render::ImpulseFolder impulses(f.root);
  const auto stereo = impulses.load("stereo.wav");
  ASSERT_TRUE(stereo) << stereo.error();
  // Samples are split by channel and divided by 32768: left gets 16384 and 0, giving 0.5 and 0,
  // and right gets -8192 and 0, giving -0.25 and 0.
  EXPECT_EQ(stereo->left, (std::vector<float>{0.5f, 0.0f}));
  EXPECT_EQ(stereo->right, (std::vector<float>{-0.25f, 0.0f}));
  EXPECT_EQ(stereo->rate, 48000.0);
  const auto one = impulses.load("mono.wav");
  ASSERT_TRUE(one);
  // A mono file leaves the right side empty; the left is not copied into it.
  EXPECT_FALSE(one->right);

  EXPECT_EQ(render::ImpulseFolder(std::nullopt).load("mono.wav").error(),
            "no instrument folder was given (Options::folder)");
  EXPECT_EQ(render::library_recording(f.root, "quad.wav").error(),
            "quad.wav: has 4 channels; recordings are mono or stereo");
}

TEST(RenderFiles, RefusalsNameTheFile) {
  Folder f;
  f.write("empty.wav", "");
  // The target exists, so the refusal below is about the link itself and not about a missing file.
  fs::create_symlink("/etc/passwd", f.root / "link.wav");
  // Sparse: no test writes half a gigabyte.
  { std::ofstream(f.root / "big.wav"); }
  // One byte over the limit of 512 MiB, the smallest size that must be refused.
  fs::resize_file(f.root / "big.wav", render::max_recording_bytes + 1);

  EXPECT_EQ(render::library_recording(f.root, "missing.wav").error(), "missing.wav: No such file or directory");
  EXPECT_EQ(render::library_recording(f.root, "big.wav").error(),
            "big.wav is 536870913 bytes; at most 536870912 are read");
  for (const char* name : {"../x.wav", "/x.wav", "link.wav"}) {
    const auto refused = render::library_recording(f.root, name);
    ASSERT_FALSE(refused) << name;
    // The refusal starts with the name as the caller gave it, followed by a space and the reason.
    EXPECT_TRUE(refused.error().starts_with(std::string(name) + " ")) << refused.error();
  }
  EXPECT_TRUE(render::library_recording(f.root, "empty.wav").error().starts_with("empty.wav: "));
  EXPECT_FALSE(render::bank_file(f.root, "../x.flac"));
}

TEST(RenderFiles, ManifestEntries) {
  // Just one key survives. The entries between the first and the last are dropped for a negative,
  // fractional, missing, textual or too large field, or for not being an object. 316 and 257 are
  // 60 and 1 plus 256, so storing them in eight bits without a range check would turn them into
  // key {60, 1}. The last entry repeats the first one's key and replaces its file.
  const auto manifest = render::parse_manifest(R"({"samples":[
      {"midi":60,"layer":1,"file":"a.flac"},
      {"midi":-1,"layer":1,"file":"neg.flac"},
      {"midi":61.5,"layer":1,"file":"frac.flac"},
      {"midi":62,"layer":2},
      {"midi":"63","layer":0,"file":"text.flac"},
      7,
      {"midi":316,"layer":257,"file":"wrapped.flac"},
      {"midi":60,"layer":1,"file":"later.flac"}]})");
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(*manifest, (render::Manifest{{{60, 1}, "later.flac"}}));

  // An object in place of the array and a top level that is no object give the same message; only
  // broken JSON reports a parse error.
  EXPECT_EQ(render::parse_manifest(R"({"samples":{}})").error(), "recording manifest has no samples");
  EXPECT_EQ(render::parse_manifest("[]").error(), "recording manifest has no samples");
  EXPECT_TRUE(render::parse_manifest("{").error().starts_with("recording manifest: "));

  Folder f;
  // The samples directory exists but holds no manifest yet, and the message names the directory
  // the user has to supply.
  EXPECT_EQ(render::read_manifest(f.root / "samples").error(),
            "sampled instruments need the recordings (" + (f.root / "samples").string() +
                "): No such file or directory");
  f.write("samples/manifest.json", R"({"samples":[{"midi":21,"layer":0,"file":"k21.flac"}]})");
  // Layer 0 is a valid layer and is kept.
  EXPECT_EQ(render::read_manifest(f.root / "samples")->at({21, 0}), "k21.flac");
}

TEST(RenderFiles, DefaultSamplesFollowTheEnvironment) {
  ::unsetenv("VORN_PIANO_ASSETS");
  // The variable is read on each call, so changing it between calls takes effect. Unset gives an
  // empty path.
  EXPECT_EQ(render::default_samples(), fs::path());
  ::setenv("VORN_PIANO_ASSETS", "/srv/bank", 1);
  EXPECT_EQ(render::default_samples(), fs::path("/srv/bank"));
  ::unsetenv("VORN_PIANO_ASSETS");
}

}  // namespace
