#include "native-audio/src/bounce/mp3.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "base/src/frame.h"
#include "test-support/src/temp_folder.h"

// Named, so that its helpers meet no neighbour's in a unity build.
namespace mp3_export_test {

namespace fs = std::filesystem;
using vorn_base::Frame;
using vorn_native_audio::bounce::File;
using vorn_native_audio::bounce::mp3::missing_text;
using vorn_native_audio::bounce::mp3::Mp3Addon;
using vorn_native_audio::bounce::mp3::Mp3File;
using vorn_test::output_of;
using vorn_test::quoted;
using vorn_test::read_file;
using vorn_test::shell;
using vorn_test::TempFolder;

// Folds both outcomes into one string, so a test can compare a version or an error text in the
// same way. The add-on is dropped on return.
std::string loaded_or_error(const fs::path& path) {
  auto addon = Mp3Addon::load(path);
  return addon ? "loaded " + addon->version : addon.error();
}

TEST(Mp3Addon, RefusesWhatIsNotAnAddOnOfThisInterface) {
  TempFolder dir;
  const fs::path frameworks = dir / "VORN.app/Contents/Frameworks";
  fs::create_directories(frameworks / "folder");
  vorn_test::write_file(frameworks / "text/libvorn_mp3.so", "not a library\n");
  // copy_file does not create folders, so the folder of each copied library is made first.
  fs::create_directories(frameworks / "abi2");
  fs::copy_file(VORN_MP3_STUB_ABI2, frameworks / "abi2/libvorn_mp3.so");
  fs::create_directories(frameworks / "no_lametag");
  fs::copy_file(VORN_MP3_STUB_NO_LAMETAG, frameworks / "no_lametag/libvorn_mp3.so");

  const std::string missing(missing_text);
  const std::string not_loaded = "The MP3 add-on in this copy of VORN could not be loaded (";
  struct Case {
    fs::path path;
    std::string text;
  };
  // Nothing at the path, a relative path and a folder give the same plain text. The last case
  // appends a NUL and an x to the ABI 2 path: a C string would end at the NUL and open that
  // library, so the error must name the NUL instead. Its position equals the length of the path
  // before it.
  for (const Case& c : {
           Case{frameworks / "libvorn_mp3.so", missing},
           Case{"Frameworks/libvorn_mp3.so", missing},
           Case{frameworks / "folder", missing},
           Case{frameworks / "abi2/libvorn_mp3.so", not_loaded + "it speaks ABI 2, VORN speaks 1)."},
           Case{frameworks / "no_lametag/libvorn_mp3.so", not_loaded + "it has no vorn_mp3_lametag)."},
           Case{fs::path(std::string(frameworks / "abi2/libvorn_mp3.so") + std::string("\0x", 2)),
                not_loaded + "its path holds a NUL byte at position " +
                    std::to_string((frameworks / "abi2/libvorn_mp3.so").native().size()) + ")."},
       }) {
    EXPECT_EQ(loaded_or_error(c.path), c.text) << c.path;
  }
  // The loader's own words around the system's.
  std::string text = loaded_or_error(frameworks / "text/libvorn_mp3.so");
  // A search with rfind limited to position 0 is a test for a prefix. The middle of the text comes
  // from the system's loader and can vary, so just the start, the file name and the end are
  // compared.
  EXPECT_EQ(text.rfind(not_loaded, 0), 0u) << text;
  EXPECT_NE(text.find("libvorn_mp3.so"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 2), ").") << text;
  // A refused library is closed again.
  for (const char* refused : {"abi2/libvorn_mp3.so", "no_lametag/libvorn_mp3.so"}) {
    // RTLD_NOLOAD loads nothing and gives a handle only for a library that is already in the
    // process, so null shows that the refusal left none behind.
    EXPECT_EQ(::dlopen((frameworks / refused).c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << refused;
  }
}

TEST(Mp3Addon, BindsTheRealLibraryAndReadsItsVersionText) {
  EXPECT_EQ(loaded_or_error(VORN_MP3_LIBRARY), "loaded 3.100");
  // A version text that is not UTF-8 is shown with replacements.
  EXPECT_EQ(loaded_or_error(VORN_MP3_STUB_LOG), "loaded stub \xEF\xBF\xBD");
}

TEST(Mp3Addon, LocatesTheAddOnBesideTheCanonicalProgram) {
  TempFolder dir;
  // The temporary folder may itself be reached through a link, and locate answers with a resolved
  // path, so the expected path is resolved too.
  const fs::path contents = fs::canonical(dir.path) / "VORN.app/Contents";
  // An empty file is enough, as the program has to exist but is not run.
  vorn_test::write_file(contents / "MacOS/vorn-desktop", "");
  fs::create_directories(dir / "elsewhere");
  fs::create_symlink(contents / "MacOS/vorn-desktop", dir / "elsewhere/vorn-desktop");
  const fs::path expected = contents / "Frameworks/libvorn_mp3.so";
  EXPECT_EQ(Mp3Addon::locate(contents / "MacOS/vorn-desktop").value_or(""), expected);
  EXPECT_EQ(Mp3Addon::locate(dir / "elsewhere/vorn-desktop").value_or(""), expected);
  EXPECT_EQ(Mp3Addon::locate(contents / "MacOS/../MacOS/vorn-desktop").value_or(""), expected);
  // A program that does not exist cannot be resolved, and the root has no bundle around it; both
  // give the text for a missing add-on.
  for (const fs::path& unusable : {dir / "no-such-program", fs::path("/")}) {
    auto found = Mp3Addon::locate(unusable);
    ASSERT_FALSE(found) << unusable << " gave " << *found;
    EXPECT_EQ(found.error(), missing_text);
  }
}

// The process's add-on, asked for by a program inside a bundle: missing at
// first, loaded once it is put back (the same for threads asking at once),
// and kept when its file goes again.
TEST(Mp3Addon, SharedLoadsOnceFromTheBundleAndTriesAgainAfterAFailure) {
  TempFolder dir;
  const fs::path contents = dir / "VORN.app/Contents";
  fs::create_directories(contents / "MacOS");
  fs::create_directories(contents / "Frameworks");
  // The probe is copied and not linked, because locate follows links and would look beside the
  // original program. It runs as a process of its own, so its shared add-on starts out unloaded.
  fs::copy_file(VORN_MP3_SHARED_PROBE, contents / "MacOS/vorn-desktop");
  // The library starts under another name, so the first request fails until the probe, given this
  // folder, puts it back.
  fs::copy_file(VORN_MP3_LIBRARY, contents / "Frameworks/libvorn_mp3.so.away");
  EXPECT_EQ(output_of(quoted(contents / "MacOS/vorn-desktop") + " " + quoted(contents / "Frameworks")),
            std::string(missing_text) + "\nloaded 3.100\nthe same add-on\n");
}

// The stand-in add-on that logs the frames of every encode call.
struct LoggingAddon {
  Mp3Addon addon = Mp3Addon::load(VORN_MP3_STUB_LOG).value();
  // A second handle on the library that addon has just loaded, so the functions below read the
  // same static counters the encoder calls change. It must stay declared after addon: before the
  // load, RTLD_NOLOAD would give null.
  void* self = ::dlopen(VORN_MP3_STUB_LOG, RTLD_NOW | RTLD_NOLOAD);
  ~LoggingAddon() {
    // RTLD_NOLOAD still counts as a reference, which has to be given back. This runs before addon
    // is destroyed.
    if (self != nullptr) ::dlclose(self);
  }

  std::vector<std::int32_t> pieces() const {
    auto read = reinterpret_cast<std::int32_t (*)(std::int32_t*, std::int32_t)>(::dlsym(self, "vorn_mp3_stub_pieces"));
    std::vector<std::int32_t> out(4096);
    out.resize(static_cast<std::size_t>(read(out.data(), 4096)));
    return out;
  }
  // Counts on across writers while the library stays loaded, unlike the log of pieces.
  int closed() const { return reinterpret_cast<std::int32_t (*)()>(::dlsym(self, "vorn_mp3_stub_closed"))(); }
};

File new_file(const fs::path& path) {
  auto file = File::create_new(path, O_RDWR);
  // ASSERT_TRUE returns without a value and cannot stand in a function with a result, so a failure
  // is noted here and an empty File goes back.
  EXPECT_TRUE(file) << path;
  return file ? std::move(*file) : File();
}

std::vector<Frame> sine(std::uint32_t rate, std::size_t frames, float amplitude = 0.5f) {
  std::vector<Frame> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    float v = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / rate));
    out[i] = {v, -v};
  }
  return out;
}

TEST(Mp3File, CutsPiecesThatNeverYieldMoreThan4096OutputFrames) {
  struct Case {
    std::uint32_t rate;
    std::vector<std::int32_t> pieces;
  };
  // At 8000 Hz the output runs at 48000 Hz, six frames for one, so a piece holds 4096 / 6 = 682
  // frames, giving 4092. Fourteen of them take 9548 of the 10000 frames and leave 452. At 16000 Hz
  // the factor is three: 1365 frames a piece, and 445 at the end.
  std::vector<std::int32_t> at_8k(14, 682);
  at_8k.push_back(10000 - 14 * 682);
  for (const Case& c : {Case{44100, {4096, 4096, 1808}}, Case{48000, {4096, 4096, 1808}},
                        Case{32000, {4096, 4096, 1808}}, Case{96000, {4096, 4096, 1808}}, Case{8000, at_8k},
                        Case{16000, {1365, 1365, 1365, 1365, 1365, 1365, 1365, 445}}}) {
    SCOPED_TRACE(c.rate);
    LoggingAddon stub;
    TempFolder dir;
    auto writer = Mp3File::create(stub.addon, new_file(dir / "song.mp3"), c.rate);
    ASSERT_TRUE(writer) << writer.error();
    std::vector<Frame> frames = sine(c.rate, 10000);
    ASSERT_TRUE(writer->write(frames));
    // An empty write must not reach the encoder; a call with 0 frames would show up in the log.
    ASSERT_TRUE(writer->write({}));
    EXPECT_EQ(stub.pieces(), c.pieces);
    const int closed = stub.closed();
    auto file = std::move(*writer).finish();
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(stub.closed(), closed + 1);
    // The tag over the placeholder, every piece's bytes, the flush; the file
    // handed back at its end.
    std::string expected = "TAG!";
    for (std::size_t i = 0; i < c.pieces.size(); ++i) expected += "enc!";
    EXPECT_EQ(read_file(dir / "song.mp3"), expected + "flushed!");
    // The 8 is the length of the flushed text. The tag was put at byte 0, so the position has to
    // be at the end again afterwards.
    EXPECT_EQ(::lseek(file->fd(), 0, SEEK_CUR), static_cast<off_t>(expected.size() + 8));
  }
}

TEST(Mp3File, ASongWithNoFramesHoldsTheFlushWithTheTagAtByteZero) {
  LoggingAddon stub;
  TempFolder dir;
  auto writer = Mp3File::create(stub.addon, new_file(dir / "song.mp3"), 44100);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(std::move(*writer).finish());
  EXPECT_EQ(read_file(dir / "song.mp3"), "TAG!flushed!");
  EXPECT_TRUE(stub.pieces().empty());
}

TEST(Mp3File, FailuresCarryTheirTextAndCloseTheEncoderOnce) {
  LoggingAddon stub;
  TempFolder dir;
  {
    auto writer = Mp3File::create(stub.addon, new_file(dir / "a.mp3"), 44100);
    ASSERT_TRUE(writer);
    std::vector<Frame> frames(5000, Frame{0.1f, 0.1f});
    frames[4096] = {-2.0f, 0.0f};  // the stand-in fails the second piece
    auto written = writer->write(frames);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "The MP3 encoder stopped (error -1).");
    const int closed = stub.closed();
    // Replacing the writer with an error destroys it unfinished, and its destructor has to close
    // the encoder.
    writer = std::unexpected(std::string("dropped"));
    EXPECT_EQ(stub.closed(), closed + 1);
  }
  {
    // The device that is always full: the bytes fail when they leave the buffer.
    int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto writer = Mp3File::create(stub.addon, File(fd), 44100);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write(sine(44100, 44100)));
    const int closed = stub.closed();
    auto file = std::move(*writer).finish();
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "No space left on device (os error 28)");
    EXPECT_EQ(stub.closed(), closed + 1);
  }
  Mp3Addon real = Mp3Addon::load(VORN_MP3_LIBRARY).value();
  auto refused = Mp3File::create(real, new_file(dir / "b.mp3"), 7999);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The MP3 encoder refused a 7999 Hz song.");
}

// Whole files through the real add-on, at the rates whose pieces once
// overflowed the output buffer, with samples no encoder should meet.
TEST(Mp3File, SongsAtEveryRateMakeFilesTheToolsAccept) {
  Mp3Addon addon = Mp3Addon::load(VORN_MP3_LIBRARY).value();
  struct Case {
    std::uint32_t rate, output_rate;
  };
  for (Case c : {Case{8000, 48000}, Case{16000, 48000}, Case{22050, 48000}, Case{44100, 44100}, Case{88200, 48000},
                 Case{192000, 48000}}) {
    SCOPED_TRACE(c.rate);
    TempFolder dir;
    const fs::path path = dir / "song.mp3";
    auto writer = Mp3File::create(addon, new_file(path), c.rate);
    ASSERT_TRUE(writer);
    // Three seconds at the case's own rate, so the length checked at the end is the same for each
    // case.
    std::vector<Frame> frames = sine(c.rate, 3 * c.rate);
    frames[100].left = std::numeric_limits<float>::quiet_NaN();
    frames[2000].right = std::numeric_limits<float>::infinity();
    frames[9000].left = -std::numeric_limits<float>::infinity();
    // Slices of any length, as a bounce renders them.
    std::size_t at = 0;
    // These slices add up to 21050 frames. The shortest song, at 8000 Hz, has 24000, so a rest
    // always remains for the last write.
    for (std::size_t slice : {1u, 511u, 4096u, 4097u, 12345u}) {
      ASSERT_TRUE(writer->write(vorn_base::ConstFrames(frames).subspan(at, slice)));
      at += slice;
    }
    ASSERT_TRUE(writer->write(vorn_base::ConstFrames(frames).subspan(at)));
    auto file = std::move(*writer).finish();
    ASSERT_TRUE(file) << file.error();
    const std::string bytes = read_file(path);
    EXPECT_EQ(::lseek(file->fd(), 0, SEEK_CUR), static_cast<off_t>(bytes.size()));
    // The tag frame at byte 0: after the 4-byte header and 32 bytes of side
    // information, LAME's CBR "Info" tag.
    ASSERT_GT(bytes.size(), 200u);
    EXPECT_EQ(bytes.substr(36, 4), "Info");
    // The version text lies 120 bytes after "Info": the name, flags, frame count and byte count
    // take 16 bytes, the seek table 100 and the quality 4.
    EXPECT_EQ(bytes.substr(156, 9), "LAME3.100");

    EXPECT_TRUE(shell("mpg123 -q -t " + quoted(path)));
    // A note about missing tags is expected and filtered out; what is left would be a real
    // complaint.
    std::string problems = output_of("mp3val " + quoted(path) + " | grep -E 'WARNING|ERROR' | grep -v 'No supported tags'");
    EXPECT_EQ(problems, "");
    EXPECT_EQ(output_of("ffprobe -v error -show_entries stream=sample_rate,bit_rate -of csv=p=0 " + quoted(path)),
              std::to_string(c.output_rate) + ",320000\n");
    std::string seconds = output_of(
        "/usr/bin/python3 -c 'import sys; from mutagen.mp3 import MP3; print(\"%.2f\" % MP3(sys.argv[1]).info.length)' " +
        quoted(path));
    EXPECT_EQ(seconds, "3.00\n");
  }
}

}  // namespace mp3_export_test
