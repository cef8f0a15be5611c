// Staging: the readers of a bundle's plist and programs, the bundle checks
// on signed bundles, and whole stagings from a fixture feed with what each
// failure leaves behind.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "desktop/src/update/feed/bundle.h"
#include "desktop/src/update/feed/feed.h"
#include "desktop/src/version.h"
#include "desktop/tests/update/feed_fixture.h"
#include "vorn-file/src/hash.h"

namespace vorn_desktop::update::feed {
namespace {

namespace fs = std::filesystem;
using feed_testing::put;
using feed_testing::quoted;
using feed_testing::shell;
using feed_testing::slurp;

using feed_testing::shared_key;

// Two decoys come before the real keys: an entry inside an XML comment and a CFBundleIdentifier in
// the nested dict. A reader that took the first match in the text would answer "commented" or
// "inner", so keys count only in the outer dict.
TEST(UpdateBundle, PlistStrings) {
  const std::string doc = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<!-- <key>CFBundleExecutable</key><string>commented</string> -->
<dict>
  <key>Nested</key>
  <dict><key>CFBundleIdentifier</key><string>inner</string></dict>
  <key>CFBundleIdentifier</key>
  <string> com.velmorit.vorn
  </string>
  <key>Escaped</key><string>a &amp; b &#x263A; &lt;</string>
  <key>Count</key><integer>3</integer>
  <key>Empty</key><string/>
  <key>CFBundleExecutable</key>
  <string>vorn-desktop</string>
</dict>
</plist>)";
  // White space inside a string is kept as written, line break included; a caller that wants it
  // trimmed has to do that itself.
  EXPECT_EQ(plist_string(doc, "CFBundleIdentifier"), " com.velmorit.vorn\n  ");
  EXPECT_EQ(plist_string(doc, "CFBundleExecutable"), "vorn-desktop");
  // Named entities and numeric references are both decoded: &#x263A; is U+263A and comes back as
  // UTF-8.
  EXPECT_EQ(plist_string(doc, "Escaped"), "a & b ☺ <");
  // An empty element is a present but empty string. That differs from nullopt, which covers both a
  // value that is not a string (Count) and an absent key (Missing).
  EXPECT_EQ(plist_string(doc, "Empty"), "");
  EXPECT_EQ(plist_string(doc, "Count"), std::nullopt);
  EXPECT_EQ(plist_string(doc, "Missing"), std::nullopt);
  // Malformed input gives nullopt instead of a partial value: an unknown entity, a string without
  // an end, and an array, where "A" is an element and no key.
  EXPECT_EQ(plist_string("<dict><key>A</key><string>x &bogus; y</string></dict>", "A"), std::nullopt);
  EXPECT_EQ(plist_string("<dict><key>A</key><string>never closed", "A"), std::nullopt);
  EXPECT_EQ(plist_string("<array><string>A</string></array>", "A"), std::nullopt);
}

TEST(UpdateBundle, ElfHeaders) {
  // 64 bytes are a whole 64-bit ELF header, and the least that elf_machine accepts: 63 bytes of
  // the same header are refused below.
  const std::string own = slurp(VORN_UPDATE_STUB).substr(0, 64);
  auto machine = elf_machine(own);
  ASSERT_TRUE(machine);
#if defined(__x86_64__)
  EXPECT_EQ(*machine, 62);
#endif
  std::string arm = own;
  // The machine is a two-byte little-endian field at offset 18, so the bytes 183 and 0 read as
  // 183, which is aarch64. The rest of the header stays as the stub has it.
  arm[18] = static_cast<char>(183);
  arm[19] = 0;
  EXPECT_EQ(elf_machine(arm), 183);
  // Each call starts again from the valid header, so a refusal can only come from the one byte it
  // changed.
  const auto changed = [&](std::size_t at, char value) {
    std::string h = own;
    h[at] = value;
    return elf_machine(h);
  };
  EXPECT_EQ(changed(0, 'x'), std::nullopt);  // not ELF
  EXPECT_EQ(changed(4, 1), std::nullopt);    // 32-bit
  EXPECT_EQ(changed(5, 2), std::nullopt);    // big-endian
  EXPECT_EQ(changed(16, 1), std::nullopt);   // a relocatable object, no program
  EXPECT_EQ(elf_machine(own.substr(0, 63)), std::nullopt);
  // The script is padded to 80 bytes, so it is refused for what it begins with and not for being
  // shorter than a header.
  EXPECT_EQ(elf_machine("#!/bin/sh\necho VORN-DESKTOP-PROTOCOL:47\n" + std::string(40, ' ')), std::nullopt);
}


// What make_bundle can vary. An edit in before_signing is covered by the signature, so it reaches
// the checks on the contents; an edit in after_signing makes the bundle differ from what was
// signed. An empty hook is skipped.
struct BundleOptions {
  std::string version = "0.9.22";
  // Written to Resources/stub-mode. Stagings with "47" and "48" succeed in the tests below;
  // "silent" and "hang" end in not_started.
  std::string stub_mode = "47";
  std::function<void(const fs::path& bundle)> before_signing;
  std::function<void(const fs::path& bundle)> after_signing;
};

using Edit = std::function<void(const fs::path& bundle)>;
// Lets a case spell out its options in one expression; {} in third place leaves before_signing
// empty when only the later hook is wanted.
BundleOptions options(std::string version = "0.9.22", std::string mode = "47", Edit before = {}, Edit after = {}) {
  BundleOptions o;
  o.version = std::move(version);
  o.stub_mode = std::move(mode);
  o.before_signing = std::move(before);
  o.after_signing = std::move(after);
  return o;
}

// A signed VORN.app in `folder` whose three programs are the stub.
fs::path make_bundle(const fs::path& folder, const BundleOptions& o = {}) {
  const fs::path app = folder / "VORN.app";
  const fs::path c = app / "Contents";
  std::string plist = slurp(std::string(VORN_UPDATE_TEST_FILES) + "/../../bundle/Info.plist.in");
  // Replaces every placeholder, searching from the start each time. This ends because the version
  // put in holds no placeholder itself; 22 is the length of "@VORN_DESKTOP_VERSION@".
  for (std::size_t at; (at = plist.find("@VORN_DESKTOP_VERSION@")) != std::string::npos;)
    plist.replace(at, 22, o.version);
  put(c / "Info.plist", plist);
  // The marker repeats the version of the plist. A test that wants the two to disagree overwrites
  // one of them in before_signing.
  put(c / "Resources/release.json", "{\"version\":\"" + o.version + "\"}");
  put(c / "Resources/stub-mode", o.stub_mode + "\n");
  put(c / "Resources/frontend/site/index.html", "<p>VORN</p>");
  // copy_file does not create the folders it writes into, so they must exist before the loop.
  fs::create_directories(c / "MacOS");
  fs::create_directories(c / "Frameworks");
  for (const char* part : {"MacOS/vorn-desktop", "MacOS/vorn-mcp", "Frameworks/libvorn_mp3.so"})
    fs::copy_file(VORN_UPDATE_STUB, c / part, fs::copy_options::overwrite_existing);
  if (o.before_signing) o.before_signing(app);
  // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. After a
  // failed signing the test is marked as failed but goes on with the bundle as it is.
  EXPECT_EQ(shell(std::string(VORN_SIGN_BUNDLE) + " " + quoted(shared_key().private_pem) + " " + quoted(app)), 0);
  if (o.after_signing) o.after_signing(app);
  return app;
}

std::string sha256_of(const fs::path& file) { return vorn_file::hash::sha256(slurp(file)); }

TEST(UpdateBundle, VerifiesIdentityInventoryAndMarker) {
  vorn_test::TempFolder dir;
  const std::string key = shared_key().public_pem;
  // Builds a new bundle for each call in a folder of its own, so no edit carries over to the next.
  // Scratch space goes to dir.path, where the loop at the end looks for leftovers.
  const auto verify = [&](const BundleOptions& o, std::string_view version = "0.9.22") {
    vorn_test::TempFolder place(dir.path);
    const fs::path app = make_bundle(place.path, o);
    auto got = verify_bundle(app, version, key, dir.path);
    return got ? std::string("ok") : got.error();
  };
  const auto edit = [](std::string part, std::string bytes) {
    return [part, bytes](const fs::path& app) { put(app / "Contents" / part, bytes); };
  };
  EXPECT_EQ(verify({}), "ok");
  // The signature is good and the bundle is consistent; it is just not the version asked for,
  // which counts as a failed identity and not as a failed signature.
  EXPECT_EQ(verify({}, "0.9.23"), text::not_vorn);
  const auto before = [](Edit e) { return options("0.9.22", "47", std::move(e)); };
  const auto after = [](Edit e) { return options("0.9.22", "47", {}, std::move(e)); };
  // The plist still says 0.9.22 and the signature covers the edited marker, so only the comparison
  // of the marker can refuse this bundle.
  EXPECT_EQ(verify(before(edit("Resources/release.json", R"({"version":"0.9.23"})"))), text::bad_marker);
  // A marker that is no JSON passes on the parser's own message. Only its first 19 characters, the
  // length of the expected text, are compared.
  EXPECT_EQ(verify(before(edit("Resources/release.json", "{"))).substr(0, 19), "the text ends early");
  EXPECT_EQ(verify(before(edit("Info.plist", "<dict></dict>"))), text::not_vorn);
  // Anything changed, added or removed after signing.
  EXPECT_EQ(verify(after(edit("Resources/frontend/site/index.html", "<p>VORM</p>"))), text::unsigned_app);
  EXPECT_EQ(verify(after(edit("Resources/extra", "x"))), text::unsigned_app);
  // An empty folder has no bytes to hash, yet it still counts as an addition.
  EXPECT_EQ(verify(after([](const fs::path& a) { fs::create_directory(a / "Contents/Empty"); })), text::unsigned_app);
  EXPECT_EQ(verify(after([](const fs::path& a) { fs::remove(a / "Contents/MacOS/vorn-mcp"); })), text::unsigned_app);
  // The link leads to a program with the same bytes as the one removed, so a check that followed
  // links would find the digest right. The kind of each entry has to match too.
  EXPECT_EQ(verify(after([](const fs::path& a) {
              fs::remove(a / "Contents/MacOS/vorn-mcp");
              fs::create_symlink("vorn-desktop", a / "Contents/MacOS/vorn-mcp");
            })),
            text::unsigned_app);
  EXPECT_EQ(verify(after(edit("Resources/bundle-files.json.sig", "forged"))), text::unsigned_app);
  // Signed with another key.
  {
    vorn_test::TempFolder place(dir.path);
    // This bundle is whole and signed with the shared key; what differs is the key it is verified
    // with.
    const fs::path app = make_bundle(place.path);
    feed_testing::Key other;
    EXPECT_EQ(verify_bundle(app, "0.9.22", other.public_pem, dir.path).error(), text::unsigned_app);
  }
  EXPECT_EQ(verify_bundle(dir / "nothing/VORN.app", "0.9.22", key, dir.path).error(), text::missing_app);
  // A path that exists but is a plain file gets the same answer as one that does not exist.
  put(dir / "file.app", "");
  EXPECT_EQ(verify_bundle(dir / "file.app", "0.9.22", key, dir.path).error(), text::missing_app);
  // Only the caller's own scratch folders were made, and all are gone.
  for (const auto& e : fs::directory_iterator(dir.path))
    EXPECT_FALSE(e.path().filename().string().starts_with("vorn-feed")) << e.path();
}

TEST(UpdateBundle, Architectures) {
  vorn_test::TempFolder dir;
  const fs::path app = make_bundle(dir.path);
  EXPECT_TRUE(check_architectures(Package::universal, app));
#if !defined(__aarch64__)
  // The stub is built for the machine running the tests, so an arm64 package of stubs is refused
  // everywhere but on aarch64, where this line is left out.
  EXPECT_EQ(check_architectures(Package::arm64, app).error(), text::wrong_processor);
#endif
  // From here vorn-mcp is replaced step by step by a link, a folder and a script. The first two
  // are no regular files and give bad_component; the script is one, but has no ELF header, and
  // gives wrong_processor.
  fs::remove(app / "Contents/MacOS/vorn-mcp");
  fs::create_symlink("vorn-desktop", app / "Contents/MacOS/vorn-mcp");
  EXPECT_EQ(check_architectures(Package::universal, app).error(), text::bad_component);
  fs::remove(app / "Contents/MacOS/vorn-mcp");
  fs::create_directory(app / "Contents/MacOS/vorn-mcp");
  EXPECT_EQ(check_architectures(Package::universal, app).error(), text::bad_component);
  fs::remove(app / "Contents/MacOS/vorn-mcp");
  put(app / "Contents/MacOS/vorn-mcp", "#!/bin/sh\n");
  EXPECT_EQ(check_architectures(Package::universal, app).error(), text::wrong_processor);
}

// An installed VORN in "Apps" and a fixture feed offering a newer one.
struct Install {
  // Must stay the first member: the paths below are initialised from it, in order of declaration,
  // and it is destroyed after source.
  vorn_test::TempFolder dir;
  fs::path apps = dir / "Apps";
  fs::path feed = dir / "feed";
  fs::path temp = dir / "tmp";
  Source source;
  // The digest stage() asks for. Tests change it, the manifest or the archive to make the three
  // disagree.
  std::string digest;

  // A manifest_digest that is not empty goes into the manifest in place of the real one, while
  // digest stays that of the archive.
  explicit Install(const BundleOptions& release = {}, std::string_view manifest_digest = "") {
    fs::create_directories(apps);
    fs::create_directories(feed);
    fs::create_directories(temp);
    // The installed bundle carries app_version, so tests can tell it from the release and verify
    // it against that version later.
    make_bundle(apps, options(std::string(app_version)));
    const fs::path built = dir / "built";
    fs::create_directories(built);
    make_bundle(built, release);
    // zip runs inside the folder so that the paths in the archive begin with VORN.app. -y stores
    // links as links; without it the linked vorn-mcp would arrive as an ordinary copy of the
    // program.
    EXPECT_EQ(shell("cd " + quoted(built) + " && /usr/bin/zip -q -r -y -X " + quoted(feed / "VORN-mac-universal.zip") +
                    " VORN.app"),
              0);
    digest = sha256_of(feed / "VORN-mac-universal.zip");
    publish(manifest_digest.empty() ? digest : std::string(manifest_digest));
    source.app = apps / "VORN.app";
    source.fixture = feed;
    source.publisher.key = shared_key().public_pem;
    // A fixed answer, so that stagings do not depend on the system the tests run on.
    source.publisher.system = [] { return std::string("2.36"); };
    source.temporary = temp;
  }
  // Reads the size from the archive as it is now. A test that replaces the archive must publish
  // again, or else keep the size, if it wants to get past the size in the manifest.
  void publish(const std::string& sha256) {
    feed_testing::publish(shared_key(), feed,
                          feed_testing::manifest("0.9.22", "universal", "VORN-mac-universal.zip",
                                                 fs::file_size(feed / "VORN-mac-universal.zip"), sha256));
  }
  // On success the prepared update is dropped when this returns, and its scratch folder and lock
  // go with it. A test that needs to look at the staged bundle calls source.stage itself and keeps
  // the result.
  std::string stage(std::chrono::milliseconds probe = probe_limit) {
    auto got = source.stage("0.9.22", digest, probe);
    return got ? std::string("ok") : got.error();
  }
  // Nothing but the installed bundle is left beside it.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    // The lock file is listed as well, so an empty answer means that both the scratch folder and
    // the lock file are gone.
    for (const auto& e : fs::directory_iterator(apps))
      if (e.path().filename() != "VORN.app") names.push_back(e.path().filename().string());
    return names;
  }
};

TEST(UpdateStage, StagesAVerifiedBundleAndDropsIt) {
  // Mode "48" where other tests use "47": a release whose program gives this other answer must be
  // accepted too.
  Install install(options("0.9.22", "48"));
  {
    // The prepared update owns the scratch folder and the lock. This inner scope ends its life
    // before the checks at the end, which need both to be gone.
    auto prepared = install.source.stage("0.9.22", install.digest);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->version, "0.9.22");
    // app names the installed bundle that is to be replaced; the new one is at staged().
    EXPECT_EQ(prepared->app, install.source.app);
    EXPECT_EQ(prepared->package, Package::universal);
    EXPECT_TRUE(fs::is_directory(prepared->staged()));
    EXPECT_TRUE(verify_bundle(prepared->staged(), "0.9.22", shared_key().public_pem, install.temp));
    EXPECT_TRUE(prepared->scratch.path().filename().string().starts_with(".vorn-update-"));
    // Compared over all permission bits, so any access for the group or others fails the test.
    EXPECT_EQ((fs::status(prepared->scratch.path()).permissions() & fs::perms::all), fs::perms::owner_all);
    // The archive is gone once unpacked; "new" holds the bundle alone.
    std::vector<std::string> inside;
    for (const auto& e : fs::directory_iterator(prepared->scratch.path())) inside.push_back(e.path().filename());
    EXPECT_EQ(inside, std::vector<std::string>{"new"});
    EXPECT_TRUE(fs::exists(install.apps / ".VORN.install-lock"));
    // A second install of this folder is refused while this one is held.
    EXPECT_EQ(install.stage(), install_busy);
  }
  EXPECT_TRUE(install.leftovers().empty());
  EXPECT_TRUE(fs::is_empty(install.temp));
}

TEST(UpdateStage, EveryRefusalLeavesNothingBehind) {
  // Flips the lowest bit of the middle byte and does not publish again. The length still agrees
  // with the manifest, so only the digest can give the change away.
  const auto corrupt_one_byte = [](Install& i) {
    std::string bytes = slurp(i.feed / "VORN-mac-universal.zip");
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
    put(i.feed / "VORN-mac-universal.zip", bytes);
  };
  // release shapes the bundle in the feed before it is zipped; change edits a finished Install and
  // may be null. expected is compared with the whole error text.
  struct Case {
    std::string name;
    BundleOptions release;
    std::function<void(Install&)> change;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"another digest", {}, [](Install& i) { i.digest = std::string(64, '0'); }, std::string(text::release_changed)},
      {"one byte changed at the right size", {}, corrupt_one_byte, std::string(text::mismatched)},
      {"upper-case digest in the manifest",
       {},
       [](Install& i) {
         // Manifest and requested digest both get the upper-case form, so they agree with each
         // other and release_changed is not the answer. The refusal comes later, where the text is
         // compared with the archive's own lower-case digest.
         std::string upper = i.digest;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         i.publish(upper);
         i.digest = upper;
       },
       std::string(text::mismatched)},
      {"a __MACOSX folder beside the bundle",
       {},
       [](Install& i) {
         const fs::path built = i.dir / "built";
         put(built / "__MACOSX/VORN.app/._Info.plist", "resource fork");
         // zip adds to the archive that is already there, so VORN.app stays in it and __MACOSX
         // joins it.
         ASSERT_EQ(shell("cd " + quoted(built) + " && /usr/bin/zip -q -r -y -X " +
                         quoted(i.feed / "VORN-mac-universal.zip") + " __MACOSX"),
                   0);
         // Digest and manifest follow the new archive; otherwise staging would stop at the digest
         // and never look at the unpacked files.
         i.digest = sha256_of(i.feed / "VORN-mac-universal.zip");
         i.publish(i.digest);
       },
       std::string(text::unexpected_files)},
      {"not an archive",
       {},
       [](Install& i) {
         put(i.feed / "VORN-mac-universal.zip", "not a zip");
         // With a matching digest and size the download is accepted, and the failure comes from
         // unpacking.
         i.digest = sha256_of(i.feed / "VORN-mac-universal.zip");
         i.publish(i.digest);
       },
       std::string(text::unpack_failed)},
      {"a linked vorn-mcp",
       options("0.9.22", "47", {},
            [](const fs::path& a) {
              // A link is bad_component to check_architectures, but the expected text is
              // unsigned_app: the signed inventory is checked first.
              fs::remove(a / "Contents/MacOS/vorn-mcp");
              fs::create_symlink("vorn-desktop", a / "Contents/MacOS/vorn-mcp");
            }),
       nullptr,
       std::string(text::unsigned_app)},
      {"an aarch64 vorn-desktop",
       options("0.9.22", "47",
            [](const fs::path& a) {
              // Edited before signing, so the inventory matches and verification passes. Bytes 18
              // and 19 are the machine field, as in the ElfHeaders test.
              std::string bytes = slurp(a / "Contents/MacOS/vorn-desktop");
              bytes[18] = static_cast<char>(183);
              bytes[19] = 0;
              put(a / "Contents/MacOS/vorn-desktop", bytes);
            }),
       nullptr,
       std::string(text::wrong_processor)},
      {"a file changed after signing",
       options("0.9.22", "47", {}, [](const fs::path& a) { put(a / "Contents/Resources/stub-mode", "48\n"); }),
       nullptr,
       std::string(text::unsigned_app)},
      {"another version inside", options("0.9.23"), nullptr, std::string(text::not_vorn)},
      {"a program that answers nothing", options("0.9.22", "silent"), nullptr, std::string(text::not_started)},
  };
  for (const Case& c : cases) {
    // Each case gets its own Install, so whatever one refusal left behind cannot be blamed on the
    // next.
    Install install(c.release);
    if (c.change) c.change(install);
    EXPECT_EQ(install.stage(), c.expected) << c.name;
    EXPECT_TRUE(install.leftovers().empty()) << c.name;
    EXPECT_TRUE(fs::is_empty(install.temp)) << c.name;
  }
}

TEST(UpdateStage, AHangingProgramIsKilledAtTheLimit) {
  Install install(options("0.9.22", "hang"));
  // Children other tests left to end on their own are reaped first.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  const auto started = std::chrono::steady_clock::now();
  // 500 ms replaces the default probe_limit. A program killed at the limit gives the same text as
  // one that answers nothing.
  EXPECT_EQ(install.stage(std::chrono::milliseconds(500)), text::not_started);
  // The time covers the whole staging, download and unpacking included, so the bound is far wider
  // than the limit itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(install.leftovers().empty());
  // Reaped: no child of ours is left a zombie.
  EXPECT_LE(::waitpid(-1, nullptr, WNOHANG), 0);
}

TEST(UpdateStage, RefusesALockHeldElsewhereAndALinkedBundle) {
  Install install;
  const fs::path lock = install.apps / ".VORN.install-lock";
  // The lock is taken by a shell in another process, which shows with the file "held" that it has
  // it and lets go once "release" exists.
  const std::string command = feed_testing::holding(lock, install.dir / "held", install.dir / "release");
  // The child goes straight to exec. Should that fail, _exit ends it without running the test's
  // destructors, which would act on the parent's folders.
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Without this wait the staging could take the lock before the other process does.
  EXPECT_TRUE(feed_testing::wait_for(install.dir / "held")) << "the other holder never took the lock";
  EXPECT_EQ(install.stage(), install_busy);
  EXPECT_TRUE(fs::exists(lock));  // the other holder's file stays
  // Lets the holder end; waiting for it makes sure the lock is free before the next staging.
  put(install.dir / "release", "");
  ::waitpid(holder, nullptr, 0);

  // The link leads to the good installed bundle, so the refusal is due to the link alone; the same
  // Install stages from the real path at the end.
  fs::create_directory_symlink(install.apps / "VORN.app", install.dir / "Linked.app");
  install.source.app = install.dir / "Linked.app";
  EXPECT_EQ(install.stage(), text::move_first);
  install.source.app = install.apps / "VORN.app";
  fs::remove(lock);
  EXPECT_EQ(install.stage(), "ok");
}

}  // namespace
}  // namespace vorn_desktop::update::feed

namespace vorn_desktop::update::feed {
namespace {

// What a staging in a forked child ended with: its text, or "killed".
std::string stage_in_child(Install& install, std::optional<std::chrono::microseconds> kill_after,
                           const std::function<bool()>& before = {},
                           const std::function<std::string()>& after = {}) {
  // The child cannot hand a string back, so it writes it to this file. Removing it first keeps the
  // text of an earlier round from being read as this one's.
  const fs::path result = install.dir / "result";
  fs::remove(result);
  const pid_t child = ::fork();
  // The child leaves through _exit, which skips destructors: its copy of install must not remove
  // the folder the parent is still using.
  if (child == 0) {
    // 77 stands for a set-up that could not be made; the parent turns it into "skipped".
    if (before && !before()) ::_exit(77);
    std::string outcome = install.stage();
    if (after) outcome += after();
    put(result, outcome);
    ::_exit(0);
  }
  if (kill_after) {
    // The child may have ended before the signal. It has not been waited for yet, so its pid
    // cannot belong to another process, and its result is then read as usual.
    std::this_thread::sleep_for(*kill_after);
    ::kill(child, SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return "skipped";
  if (WIFSIGNALED(status)) return "killed";
  return slurp(result);
}

// A kill at any moment of a staging leaves the installed bundle whole, and
// the next install cleans up after it and succeeds.
TEST(UpdateStage, AKilledStagingLeavesTheInstalledBundleWhole) {
  Install install;
  const auto started = std::chrono::steady_clock::now();
  // One undisturbed staging gives the time span from which the moments of the kills are drawn.
  ASSERT_EQ(stage_in_child(install, std::nullopt), "ok");
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  // The fixed seed repeats the same random numbers, but the moments still scale with the time
  // measured above.
  std::mt19937 seeded(121);
  std::uniform_int_distribution<std::int64_t> moment(0, whole.count());
  int killed = 0;
  for (int round = 0; round < 100; ++round) {
    const auto outcome = stage_in_child(install, std::chrono::microseconds(moment(seeded)));
    if (outcome == "killed") ++killed;
    else EXPECT_EQ(outcome, "ok") << round;
    // Checked against app_version and not 0.9.22: staging must not put the new bundle in place.
    // ASSERT ends the test at the first damage, since later rounds use the same bundle.
    ASSERT_TRUE(verify_bundle(install.source.app, app_version, shared_key().public_pem, install.temp)) << round;
    // Taking the lock is what clears a killed staging's folder. Its unzip
    // dies with it, a moment after: until then it may still hold the lock it
    // inherited, or write into the folder.
    bool taken = false;
    // At most 200 tries with pauses of 10 ms, about two seconds in all.
    for (int attempt = 0; attempt < 200 && !taken; ++attempt) {
      // The lock is a temporary and is released at the end of this statement; what is wanted is
      // the clearing done by taking it.
      taken = InstallLock::acquire(install.apps).has_value();
      if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(taken) << round;
    // A full staging follows in rounds 9, 19 and so on up to 99; the other rounds only take the
    // lock.
    if (round % 10 == 9) {
      EXPECT_EQ(install.stage(), "ok") << round;
    }
    EXPECT_TRUE(install.leftovers().empty()) << round;
  }
  // How many moments fall inside a staging depends on the machine's load
  // (the first, timed, run may be slower than the rest); some must.
  EXPECT_GT(killed, 0);
}

// A full disk beside the bundle: the download, or the unpacking, fails and
// the installed bundle stays whole (root in CI: a small tmpfs in a mount
// namespace of the child's own).
TEST(UpdateStage, AFullDiskLeavesTheInstalledBundleWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const auto noise = [](std::size_t bytes) {
    std::string s(bytes, '\0');
    std::uint64_t x = 88172645463325252u;
    // The sum wraps modulo 2^64 and its top byte is used. The bytes are the same in every run, yet
    // zip cannot shrink them.
    for (char& c : s) c = static_cast<char>((x = x * 6364136223846793005u + 1442695040888963407u) >> 56);
    return s;
  };
  struct Row {
    std::string name;
    std::string extra;  // a file the release carries
    std::string expected;
  };
  // 4 MiB of noise stay that size in the archive, so the download alone overfills the disk. 8 MiB
  // of zeros shrink to very little, so the download fits and the unpacking runs out of room.
  const std::vector<Row> rows{
      {"download", noise(4 << 20), "No space left on device (os error 28)"},
      {"unpack", std::string(8 << 20, '\0'), std::string(text::unpack_failed)},
  };
  for (const Row& row : rows) {
    Install install(options("0.9.22", "47", [&](const fs::path& a) { put(a / "Contents/Resources/extra", row.extra); }));
    // Moved out of Apps because the file system mounted there would hide it; small_disk copies it
    // back on top.
    const fs::path installed = install.dir / "installed";
    fs::rename(install.apps / "VORN.app", installed);
    const auto small_disk = [&] {
      // Room for the three programs of the installed bundle, which are all copies of the stub, and
      // 2 MiB for everything else, staging included.
      const std::string size = "size=" + std::to_string(fs::file_size(installed / "Contents/MacOS/vorn-desktop") * 3 +
                                                        (2 << 20));
      // The order matters: the child first gets its own mount namespace, then makes every mount in
      // it private, as a shared one would pass the tmpfs on to the parent's namespace. Any failure
      // ends in "skipped".
      if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", install.apps.c_str(), "tmpfs", 0, size.c_str()) != 0)
        return false;
      return shell("cp -a " + quoted(installed) + " " + quoted(install.apps / "VORN.app")) == 0;
    };
    // The small file system lives as long as the child: what staging left
    // on it is judged there.
    const auto judged = [&] {
      // Stays empty when all is well, so the outcome is then exactly the error text of the
      // staging. A note makes the comparison with row.expected fail and shows the reason.
      std::string notes;
      if (!verify_bundle(install.apps / "VORN.app", app_version, shared_key().public_pem, install.temp))
        notes += "; the installed bundle is broken";
      if (!install.leftovers().empty()) notes += "; staging left " + install.leftovers().front();
      return notes;
    };
    const std::string outcome = stage_in_child(install, std::nullopt, small_disk, judged);
    // Skipping returns from the whole test, the remaining rows included.
    if (outcome == "skipped") GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(outcome, row.expected) << row.name;
  }
}

}  // namespace
}  // namespace vorn_desktop::update::feed
