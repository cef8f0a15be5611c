// A writer killed at seeded moments while it saves 64 MiB song files over one
// destination: after every kill the destination is, byte for byte, the old
// or the new file (both pass `unzip -t`), and at most one part file is left.
// Under the sanitizers the take is 16 MiB: each round reads and compares the
// whole file, and at 64 MiB the 200 rounds took over ten minutes there; the
// write's steps, and so its kill moments, are the same at either size.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "desktop/src/song_file/save.h"
#include "test-support/src/temp_folder.h"

namespace save_kill_test {

namespace fs = std::filesystem;
namespace save = vorn_desktop::song_file::save;
using vorn_test::quoted;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int take_mib = 16;
#else
constexpr int take_mib = 64;
#endif

// A stored ZIP of `take_mib` MiB: "mimetype" first, a small song, and a take of
// bytes from `seed`.
std::string make_zip(const fs::path& dir, int seed) {
  const fs::path file = dir / ("v" + std::to_string(seed) + ".vornsong");
  const std::string script =
      "import random,sys,zipfile\n"
      "r=random.Random(int(sys.argv[2]))\n"
      "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_STORED)\n"
      "z.writestr('mimetype','application/vnd.vorn.song')\n"
      "z.writestr('song.json','{\"version\": 8}')\n"
      "z.writestr('audio/take.wav',r.randbytes(int(sys.argv[3])*1024*1024))\n"
      "z.close()\n";
  const fs::path program = dir / "zip.py";
  vorn_test::write_file(program, script);
  EXPECT_TRUE(vorn_test::shell("/usr/bin/python3 " + quoted(program) + " " + quoted(file) + " " + std::to_string(seed) + " " +
                               std::to_string(take_mib)));
  EXPECT_TRUE(vorn_test::shell("unzip -tq " + quoted(file) + " >/dev/null"));
  return vorn_test::read_file(file);
}

auto streams_whole(const std::string& bytes) {
  return [&bytes](vorn_file::container::io::Sink& out) -> vorn_base::Result<void, std::string> {
    for (std::size_t at = 0; at < bytes.size(); at += 65536) {
      auto done = out.write(std::string_view(bytes).substr(at, 65536));
      if (!done) return std::unexpected(done.error());
    }
    return {};
  };
}

std::vector<fs::path> parts_left(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().ends_with(".part")) out.push_back(e.path());
  return out;
}

TEST(ReplacingWriteKills, TheDestinationIsAlwaysTheOldOrTheNewFile) {
  vorn_test::TempFolder work;
  vorn_test::TempFolder dir;
  const std::string first = make_zip(work.path, 1);
  const std::string second = make_zip(work.path, 2);
  const fs::path jam = dir / "Jam.vornsong";
  vorn_test::write_file(jam, first);

  // Three writes' time bounds the kill moments, so they land before, inside
  // and after the child's renames: the child alternates the two contents,
  // and on a loaded machine the sleep before a kill overshoots while the
  // child writes on, so a span of one write could end every round after
  // the first rename.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(save::write_replacing(jam, streams_whole(second)));
  const auto once = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  const auto span = static_cast<std::uint32_t>(3 * once.count() + 2000);

  std::mt19937 seeded(200);
  int old_seen = 0;
  int new_seen = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) {
        if (!save::write_replacing(jam, streams_whole(i % 2 == 0 ? first : second))) ::_exit(3);
      }
    }
    ::usleep(static_cast<useconds_t>(seeded() % span));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;

    const std::string now = vorn_test::read_file(jam);
    const bool is_old = now == first;
    const bool is_new = now == second;
    ASSERT_TRUE(is_old || is_new) << "a mixed file of " << now.size() << " bytes";
    old_seen += is_old;
    new_seen += is_new;
    const auto parts = parts_left(dir.path);
    ASSERT_LE(parts.size(), 1u);
    for (const auto& p : parts) fs::remove(p);
  }
  const std::string sums = vorn_test::output_of("sha256sum " + quoted(jam) + " " + quoted(work / "v1.vornsong") +
                                                " " + quoted(work / "v2.vornsong") + " | cut -d' ' -f1");
  const std::string last = sums.substr(0, 65);
  EXPECT_NE(sums.find(last, 65), std::string::npos) << sums;
  EXPECT_TRUE(vorn_test::shell("unzip -tq " + quoted(jam) + " >/dev/null"));
  // Both contents were met, so kills landed on both sides of renames.
  EXPECT_GT(old_seen, 0);
  EXPECT_GT(new_seen, 0);
}

}  // namespace save_kill_test
