// The release feed: decoding and the rules of a supported release, the
// checks in fixture mode, and the real curl and openssl against an HTTPS
// feed on 127.0.0.1.
#include "desktop/src/update/feed/feed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/src/version.h"
#include "desktop/tests/update/feed_fixture.h"

namespace vorn_desktop::update::feed {
namespace {

namespace fs = std::filesystem;
using feed_testing::manifest;
using feed_testing::publish;
using feed_testing::put;

// Runs the steps in the order decode, parse the version, apply the rules, and returns the text of
// the first one that fails. A table row's expected text therefore also tells which step refused
// the input.
std::string checked(std::string_view text) {
  auto m = read_manifest(text);
  if (!m) return m.error();
  auto v = parse_version(m->version);
  if (!v) return v.error();
  auto kind = supported(*m, *v);
  if (!kind) return kind.error();
  return "ok";
}

// Builds a `notes` member with its leading comma, alternating a one-byte and a two-byte UTF-8
// character. 1200 characters make 1800 bytes, so the rows with 1200 and 1201 show that the limit
// counts characters and not bytes.
std::string notes_of(std::size_t characters) {
  std::string notes;
  for (std::size_t i = 0; i < characters; ++i) notes += i % 2 ? "é" : "a";
  return ",\"notes\":\"" + notes + "\"";
}

using feed_testing::shared_key;

TEST(UpdateFeed, ManifestRules) {
  // The closing brace is left off so that a row can append members before it closes the object.
  // The uppercase digest is deliberate too: "ok" rows built on it show that hex digits of either
  // case pass.
  const std::string no_notes = "{\"name\":\"VORN\",\"version\":\"1.0.0\",\"file\":\"VORN-mac-universal.zip\","
                               "\"bytes\":5,\"sha256\":\"" + std::string(64, 'F') +
                               "\",\"architecture\":\"universal\",\"minimumMacOS\":\"2\"";
  // The rows pin both sides of a limit where there is one: 2,000,000,000 bytes pass and one more
  // is refused, as is 0. The column 199 in the trailing-text row follows from the text above: 196
  // characters, the brace, a space, then the x. Changing any member of `no_notes` moves that
  // number.
  const std::vector<std::pair<std::string, std::string>> cases{
      {manifest("1.0.0"), "ok"},
      {no_notes + ",\"other\":[1]}", "ok"},  // notes default to empty; unknown keys ignored
      {no_notes + "} x", "unexpected 'x' after the document at line 1, column 199"},
      {no_notes + ",\"uncommittedChanges\":true}", std::string(text::unsupported)},
      {no_notes + ",\"uncommittedChanges\":false}", "ok"},
      {no_notes + notes_of(1200) + "}", "ok"},
      {no_notes + notes_of(1201) + "}", std::string(text::unsupported)},
      {R"({"name":"VORN","version":"1.0.0"})", "missing field `file`"},
      {manifest("1.0.0", "universal", "VORN-mac-universal.zip", 0), std::string(text::unsupported)},
      {manifest("1.0.0", "universal", "VORN-mac-universal.zip", 2'000'000'000), "ok"},
      {manifest("1.0.0", "universal", "VORN-mac-universal.zip", 2'000'000'001), std::string(text::unsupported)},
      {manifest("1.0.0", "universal", "VORN-mac-universal.zip", 1, std::string(63, 'a')),
       std::string(text::unsupported)},
      {manifest("1.0.0", "universal", "VORN-mac-universal.zip", 1, std::string(63, 'a') + "g"),
       std::string(text::unsupported)},
      {manifest("1.0.0-rc.1"), std::string(text::unsupported)},
      {manifest("1.0.0+build.5"), std::string(text::unsupported)},
      {manifest("1.0"), "unexpected end of input while parsing minor version number"},
      {manifest("01.0.0"), "invalid leading zero in major version number"},
      {manifest("1.0.0", "arm64", "VORN-mac-arm64.zip"), "ok"},
      {manifest("1.0.0", "arm64", "VORN-mac-universal.zip"), std::string(text::unknown_type)},
      {manifest("1.0.0", "x86_64", "VORN-mac-universal.zip"), std::string(text::unknown_type)},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(checked(input), expected) << input;
  // "vorn" is not the product's name.
  std::string lower = manifest("1.0.0");
  // The search includes the closing quote so that it finds the name's value and not the "VORN-"
  // that begins the file name. Four characters are replaced, which leaves the quote in place.
  lower.replace(lower.find("VORN\""), 4, "vorn");
  EXPECT_EQ(checked(lower), text::unsupported);
  // The digest is absent here as well, but the wrong type of `bytes` is what gets reported.
  auto wrong = read_manifest(R"({"name":"VORN","version":"1.0.0","file":"f","bytes":"5"})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "invalid type: string \"5\", expected u64");
}

// `os` turns a version text into three numbers. Surrounding white space is dropped, absent parts
// count as zero, and a plus sign before a number is accepted.
TEST(UpdateFeed, SystemVersions) {
  using V = std::array<std::uint32_t, 3>;
  EXPECT_EQ(os(" 2.36\n"), (V{2, 36, 0}));
  EXPECT_EQ(os("11"), (V{11, 0, 0}));
  EXPECT_EQ(os("+11.0.1"), (V{11, 0, 1}));
  // Comparison goes number by number from the left, not by text: {11,0,0} is below {11,0,1}, and
  // {10,15,7} is below {11,0,0} because the first number already decides.
  EXPECT_LT(*os("11"), *os("11.0.1"));
  EXPECT_LT(*os("10.15.7"), *os("11"));
  // An empty part, a lone sign, a minus sign and a fourth part each fail with their own text.
  // 4294967296 is 2^32, one more than a 32-bit part can hold.
  const std::vector<std::pair<std::string, std::string>> failures{
      {"1.2.3.4", "Invalid glibc version."},
      {"1..3", "cannot parse integer from empty string"},
      {"", "cannot parse integer from empty string"},
      {"1.x", "invalid digit found in string"},
      {"1.+", "invalid digit found in string"},
      {"1.-2", "invalid digit found in string"},
      {"4294967296", "number too large to fit in target type"},
  };
  for (const auto& [input, expected] : failures) {
    auto got = os(input);
    // The error may be read only when there is no value, so a wrongly accepted input has to end
    // the test here.
    ASSERT_FALSE(got) << input;
    EXPECT_EQ(got.error(), expected) << input;
  }
  // The largest 32-bit value still fits, the other side of the overflow row.
  EXPECT_EQ(os("4294967295.0"), (V{4294967295u, 0, 0}));
}

// A source over a fixture folder, with a fixed system version.
struct Fixture {
  feed_testing::Key& key;
  // Declared before `feed` and `temp`, whose initialisers use it; members are initialised in the
  // order of declaration.
  vorn_test::TempFolder dir;
  fs::path feed = dir / "feed";
  fs::path temp = dir / "tmp";
  Source source;

  // The default system version lies above the 2.17 that `manifest` asks for, so a test meets the
  // minimum-version rule only when it sets out to.
  explicit Fixture(feed_testing::Key& k, std::string system = "2.36") : key(k) {
    fs::create_directories(feed);
    fs::create_directories(temp);
    source.app = dir / "Applications/VORN.app";
    // With a folder set here the source reads its files from that folder; the HTTPS test resets it
    // to make the same source use curl.
    source.fixture = feed;
    source.publisher.key = key.public_pem;
    // The text is captured by value because the source calls this long after the constructor's
    // parameter is gone.
    source.publisher.system = [system] { return system; };
    source.temporary = temp;
  }
  // The folder starts out empty, so this shows after a call that `inspect` removed its working
  // files, whether it succeeded or failed.
  bool temp_empty() const { return fs::is_empty(temp); }
};


TEST(UpdateFeed, ChecksAFixtureFeed) {
  Fixture f(shared_key());
  // The same version: not available, no notes, and no signature needed.
  put(f.feed / "version.json", manifest(app_version));
  // No signature file exists at this point, so success proves that a release which is not newer is
  // answered before a signature is looked for.
  auto same = f.source.inspect();
  ASSERT_TRUE(same) << same.error();
  // The whole text is compared, which fixes the order of the keys as well as their values. The
  // manifest's "New" must come back as empty notes. The version is spelled out, as are the 0.9.20
  // and 0.9.22 below, so they have to move together with `app_version`.
  EXPECT_EQ(vorn_base::json::dump(json(*same)),
            R"({"latest":"0.9.21","available":false,"notes":"","bytes":1000,"digest":")" + std::string(64, 'a') +
                R"(","location":")" + f.source.app.string() + R"("})");
  EXPECT_TRUE(f.temp_empty());

  // An older release is not offered either.
  put(f.feed / "version.json", manifest("0.9.20"));
  EXPECT_FALSE(f.source.inspect()->available);

  // From here on the version is newer than ours, so the signature counts and `publish` has to sign
  // exactly the bytes it wrote.
  publish(f.key, f.feed, manifest("0.9.22"));
  auto newer_one = f.source.inspect();
  ASSERT_TRUE(newer_one) << newer_one.error();
  EXPECT_TRUE(newer_one->available);
  EXPECT_EQ(newer_one->notes, "New");
  EXPECT_EQ(newer_one->package, Package::universal);
  EXPECT_TRUE(f.temp_empty());

  // A newer release without its signature is refused by the copy's failure.
  fs::remove(f.feed / "version.json.sig");
  EXPECT_EQ(f.source.inspect().error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(f.temp_empty());
}

TEST(UpdateFeed, RefusesWhatThisComputerCannotRun) {
  Fixture f(shared_key(), "2.31");
  // An arm64 release not newer than ours is merely not available.
  put(f.feed / "version.json", manifest(app_version, "arm64", "VORN-mac-arm64.zip"));
  // The folder holds no signature and the package is for arm64, yet neither matters, because the
  // version comparison comes first.
  EXPECT_FALSE(f.source.inspect()->available);
  // A newer one is refused only once its signature holds.
  put(f.feed / "version.json", manifest("1.0.0", "arm64", "VORN-mac-arm64.zip"));
  put(f.feed / "version.json.sig", "nonsense");
  // The signature is judged before the architecture. Otherwise an unsigned manifest could decide
  // which message the user sees.
  EXPECT_EQ(f.source.inspect().error(), text::unverified);
  publish(f.key, f.feed, manifest("1.0.0", "arm64", "VORN-mac-arm64.zip"));
#if !defined(__aarch64__)
  // Compiled out on an ARM build, where an arm64 package is not refused for its architecture.
  EXPECT_EQ(f.source.inspect().error(), text::arm_only);
#endif
  // The system's version against the release's minimum.
  const auto with_minimum = [&](std::string_view minimum) {
    // Puts another minimum into an otherwise good release and signs it again, since a changed text
    // no longer matches the earlier signature. "2.17" occurs once in this manifest, so the
    // replacement cannot hit another field.
    std::string text = manifest("1.0.0");
    text.replace(text.find("2.17"), 4, minimum);
    publish(f.key, f.feed, text);
    auto got = f.source.inspect();
    return got ? std::string("ok") : got.error();
  };
  // Against a system of {2,31,0}, the minimum "2.31" is equal and "2" reads as {2,0,0}, so both
  // pass. "2.31.1" and "3" are higher and are refused, with the minimum quoted as the manifest
  // wrote it and not padded to three parts.
  EXPECT_EQ(with_minimum("2.31"), "ok");
  EXPECT_EQ(with_minimum("2"), "ok");
  EXPECT_EQ(with_minimum("2.31.1"), "VORN 1.0.0 needs Linux with glibc 2.31.1 or later.");
  EXPECT_EQ(with_minimum("3"), "VORN 1.0.0 needs Linux with glibc 3 or later.");
  EXPECT_EQ(with_minimum("2.31.0.1"), "Invalid glibc version.");
  // The same error arises from the other side: here the release's minimum is good and the system's
  // own version has four parts.
  Fixture odd(shared_key(), "2.31.0.1");
  publish(odd.key, odd.feed, manifest("1.0.0"));
  EXPECT_EQ(odd.source.inspect().error(), "Invalid glibc version.");
  EXPECT_TRUE(f.temp_empty());
}

TEST(UpdateFeed, FixtureFetchTakesTheLastPartAndKeepsTheSizeRule) {
  vorn_test::TempFolder dir;
  put(dir / "feed/VORN-mac-universal.zip", "0123456789");
  // The file lies directly in the feed folder although the path asks for "download/...", so
  // fixture mode uses just the file name. Ten bytes under a limit of ten pass, which makes the
  // limit inclusive; nine does not.
  EXPECT_TRUE(fetch(dir / "feed", "", "download/VORN-mac-universal.zip", dir / "got.zip", 10));
  EXPECT_EQ(feed_testing::slurp(dir / "got.zip"), "0123456789");
  EXPECT_EQ(fetch(dir / "feed", "", "download/VORN-mac-universal.zip", dir / "got2.zip", 9).error(),
            text::unexpected_file);
  put(dir / "feed/empty", "");
  // An empty file is refused however generous the limit is.
  EXPECT_EQ(fetch(dir / "feed", "", "empty", dir / "got3", 9).error(), text::unexpected_file);
}

TEST(UpdateFeed, CurlGetsTheFixedArguments) {
  std::vector<vorn_platform::process::Command> seen;
  vorn_platform::process::set_runner([&](const vorn_platform::process::Command& c, std::chrono::milliseconds) {
    seen.push_back(c);
    vorn_platform::process::Finished failed;
    failed.status = 22;
    return vorn_base::Result<vorn_platform::process::Finished>(failed);
  });
  vorn_test::TempFolder dir;
  EXPECT_EQ(fetch(std::nullopt, "https://feed.test/vorn", "version.json", dir / "v", 65'536).error(), text::unreachable);
  EXPECT_EQ(fetch(std::nullopt, "https://feed.test/vorn", "download/A.zip", dir / "a", 65'537).error(),
            text::unreachable);
  // The runner holds a reference to `seen` and serves the whole process. It is taken out before
  // the first assertion that can leave the test, or later tests would call into a dead local.
  vorn_platform::process::set_runner(nullptr);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].program, "/usr/bin/curl");
  // The order matters: curl honours -q, which skips the user's configuration file, only as the
  // first argument. "--proto =https" restricts the transfer to HTTPS.
  const std::vector<std::string> expected{"-q",         "--fail",          "--silent",
                                          "--proto",    "=https",          "--connect-timeout",
                                          "10",         "--max-time",      "18",
                                          "--max-filesize", "65536",       "-H",
                                          "Cache-Control: no-cache",       "--output",
                                          (dir / "v").string(),            "https://feed.test/vorn/version.json"};
  EXPECT_EQ(seen[0].args, expected);
  // Index 8 is the value of --max-time and index 10 that of --max-filesize. The small manifest
  // request gets 18 seconds, the package download 1200.
  EXPECT_EQ(seen[1].args[8], "1200");
  EXPECT_EQ(seen[1].args[10], "65537");
  EXPECT_EQ(seen[1].args.back(), "https://feed.test/vorn/download/A.zip");
  // Whatever the server says of its length, curl may write one byte past the
  // limit and no more.
  EXPECT_EQ(seen[0].file_size_limit, 65'537u);
  // The second request's limit of 65,537 plus one.
  EXPECT_EQ(seen[1].file_size_limit, 65'538u);
}

TEST(UpdateFeed, ABodyWithoutALengthStopsOneBytePastTheLimit) {
  feed_testing::Server server;
  vorn_test::TempFolder dir;
  put(server.feed / "download/VORN-mac-universal.zip", std::string(65'536, 'z'));
  // A marker file beside the package makes the server send a body without a length that runs on
  // past the file's end. The limit is far above the 65,536 bytes on disk, so a plain transfer
  // would not reach it.
  put(server.feed / "download/VORN-mac-universal.zip.endless", "");
  const fs::path got = dir / "VORN-mac-universal.zip";
  constexpr std::uint64_t limit = 1'000'000;
  EXPECT_EQ(fetch(std::nullopt, server.base(), "download/VORN-mac-universal.zip", got, limit).error(),
            text::unexpected_file);
  // The one extra byte is what tells a body that is too long from one that fills the limit
  // exactly: here at most 1,000,001 bytes reach the disk.
  EXPECT_LE(fs::file_size(got), limit + 1);
  // Sent with its length, the same file is taken whole.
  fs::remove(server.feed / "download/VORN-mac-universal.zip.endless");
  EXPECT_TRUE(fetch(std::nullopt, server.base(), "download/VORN-mac-universal.zip", got, limit));
  // The target still held the larger remains of the failed fetch, so the exact size shows that
  // they were replaced.
  EXPECT_EQ(fs::file_size(got), 65'536u);
}

TEST(UpdateFeed, OverHttps) {
  feed_testing::Server server;
  Fixture f(shared_key());
  // Without a fixture folder `inspect` goes through curl to the test server; the key and the
  // system version stay those of the fixture.
  f.source.fixture.reset();
  f.source.publisher.base = server.base();
  // Reduces a result to one text and checks on each call that the temporary folder was emptied, on
  // the failing paths too.
  const auto inspect = [&] {
    auto got = f.source.inspect();
    EXPECT_TRUE(f.temp_empty());
    return got ? std::string(got->available ? "available" : "not available") : got.error();
  };
  const std::string release = manifest("0.9.22");
  publish(f.key, server.feed, release);
  EXPECT_EQ(inspect(), "available");

  // Signatures that do not hold.
  put(server.feed / "version.json", release + " ");
  // The extra space leaves the JSON valid, so nothing but the signature over the exact bytes can
  // refuse it.
  EXPECT_EQ(inspect(), text::unverified);
  // A correct signature by the wrong key. It needs a key of its own because `shared_key` returns
  // the same one each time.
  feed_testing::Key other;
  publish(other, server.feed, release);
  EXPECT_EQ(inspect(), text::unverified);
  publish(f.key, server.feed, release);
  const std::string signature = feed_testing::slurp(server.feed / "version.json.sig");
  put(server.feed / "version.json.sig", signature.substr(0, 100));
  EXPECT_EQ(inspect(), text::unverified);
  put(server.feed / "version.json.sig", "");
  // An empty signature is stopped by the fetch's rule against empty files, before verification,
  // hence a different text from the shortened one.
  EXPECT_EQ(inspect(), text::unexpected_file);
  put(server.feed / "version.json.sig", signature);
  EXPECT_EQ(inspect(), "available");

  // The server cannot be reached, or sends too much, or stops mid-file.
  put(server.feed / "version.json", release + std::string(70'000 - release.size(), ' '));
  // Padded with spaces to 70,000 bytes the manifest is still valid JSON. Its signature no longer
  // matches either, so this text shows that the size stopped it first.
  EXPECT_EQ(inspect(), text::unreachable);
  put(server.feed / "version.json", release);
  // Another marker file, which makes the server break off in the middle of the body. Manifest and
  // signature are both good again, so the broken transfer is the sole cause.
  put(server.feed / "version.json.cut", "");
  EXPECT_EQ(inspect(), text::unreachable);
  fs::remove(server.feed / "version.json.cut");
  fs::remove(server.feed / "version.json.sig");
  EXPECT_EQ(inspect(), text::unreachable);  // a 404
  fs::remove(server.feed / "version.json");
  EXPECT_EQ(inspect(), text::unreachable);
  const std::string saved = f.source.publisher.base;
  f.source.publisher.base = "http://127.0.0.1:" + std::to_string(server.port) + "/vorn";
  EXPECT_EQ(inspect(), text::unreachable);
  // The cases below need the HTTPS address again.
  f.source.publisher.base = saved;

  // An empty answer, and texts that are no release.
  put(server.feed / "version.json", "");
  EXPECT_EQ(inspect(), text::unexpected_file);
  put(server.feed / "version.json", release + "trailing");
  // The first 21 characters end just before the part of the message that depends on the manifest's
  // length. The signature was removed above, so this and the next two answers come from decoding
  // and the rules, before a signature is asked for.
  EXPECT_EQ(inspect().substr(0, 21), "unexpected 't' after ");
  put(server.feed / "version.json", R"({"name":"VORN"})");
  EXPECT_EQ(inspect(), "missing field `version`");
  std::string lower = release;
  lower.replace(lower.find("VORN\""), 4, "vorn");
  put(server.feed / "version.json", lower);
  EXPECT_EQ(inspect(), text::unsupported);
}

TEST(UpdateFeed, SourceIsTheReleaseBundle) {
  vorn_test::TempFolder dir;
  const fs::path bundle = dir / "Apps/VORN.app";
  put(bundle / "Contents/Resources/release.json", "{\"version\":\"" + std::string(app_version) + "\"}");
  put(bundle / "Contents/MacOS/vorn-desktop", "");
  const fs::path exe = bundle / "Contents/MacOS/vorn-desktop";
  const Environment env{{"VORN_UPDATE_FIXTURE", "/fixture"}, {"TMPDIR", "/scratch"}};
  // The second argument is the automation folder. With none given the fixture variable has no
  // effect, while TMPDIR is used in either case.
  auto plain = source(exe, std::nullopt, env, {});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->app, bundle);
  EXPECT_FALSE(plain->fixture);  // outside automated runs the variable is ignored
  EXPECT_EQ(plain->temporary, "/scratch");
  EXPECT_EQ(source(exe, dir.path, env, {})->fixture, fs::path("/fixture"));
  // An executable path that could not be found passes its own error through unchanged.
  EXPECT_EQ(source(std::unexpected(std::string("gone")), std::nullopt, env, {}).error(), "gone");
  EXPECT_EQ(source(fs::path("vorn-desktop"), std::nullopt, env, {}).error(), text::unknown_location);
  put(bundle / "Contents/Resources/release.json", R"({"version":"0.0.1"})");
  // The bundle's layout is still right, but its recorded version differs from the one built into
  // this program, so it does not count as a release.
  EXPECT_EQ(source(exe, std::nullopt, env, {}).error(), text::not_release);
  // The same inner folders and a matching version, but the enclosing folder is not an .app, which
  // is what gets refused.
  const fs::path loose = dir / "Contents/MacOS/vorn-desktop";
  put(dir / "Contents/Resources/release.json", "{\"version\":\"" + std::string(app_version) + "\"}");
  EXPECT_EQ(source(loose, std::nullopt, env, {}).error(), text::no_bundle);
}

TEST(UpdateFeed, TheShippedKeyIsAReleaseKey) {
  EXPECT_EQ(shipped_key.size(), 625u);
  // The base has to be HTTPS because curl is told to accept nothing else, and it ends without a
  // slash because the path is joined on with one.
  EXPECT_TRUE(shipped_base.starts_with("https://"));
  EXPECT_TRUE(shipped_base.ends_with("/vorn"));
}

}  // namespace
}  // namespace vorn_desktop::update::feed
