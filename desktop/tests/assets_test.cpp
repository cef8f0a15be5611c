/*
 * Checks that the front end serves only files its manifest lists and that lie inside the site
 * folder, and that the built bundle opens under the same rules. Most tests lay out a Tree in a
 * temporary folder, open FrontendAssets on its site and compare keys, bytes or error texts.
 * Opening reads the manifest beside the site folder and fixes the set of keys, while contents are
 * read from disk at each request, so a test may change files after opening. The rest cover finding
 * the site from the executable's path and the pages of the real bundle.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "desktop/src/assets.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using vorn_desktop::assets::FrontendAssets;
using vorn_test::read_file;
using vorn_test::TempFolder;
using vorn_test::write_file;

using Keys = std::set<std::string, std::less<>>;

// A bundle's front-end folder: frontend/manifest.json beside frontend/site.
struct Tree {
  TempFolder folder;
  fs::path frontend() const { return folder / "frontend"; }
  fs::path site() const { return frontend() / "site"; }
  // Tests call this before the frontend folder exists and rely on write_file to make it.
  void manifest(std::string_view text) const { write_file(frontend() / "manifest.json", text); }
  void file(std::string_view path, std::string_view bytes) const { write_file(site() / path, bytes); }
};

TEST(FrontendAssets, OpeningChecksTheManifestOnly) {
  struct Case {
    std::string_view manifest;
    std::variant<Keys, std::string> outcome;
  };
  const std::string invalid = "Invalid frontend resource path";
  // Builds a manifest listing the given paths: "a" and "b" give
  // {"files":[{"path":"a"},{"path":"b"}]}. The text ends in '[' only before the first entry, which
  // is how that one goes without a comma. Paths are not escaped, so they must not need it.
  const auto paths = [](std::initializer_list<std::string_view> ps) {
    std::string text = R"({"files":[)";
    for (auto p : ps) text += std::string(text.back() == '[' ? "" : ",") + R"({"path":")" + std::string(p) + R"("})";
    return text + "]}";
  };
  // A key is the path with a slash in front; keys come out sorted and without duplicates. Paths
  // are judged segment by segment: an empty one, "." or "..", or one that starts with "._" is
  // refused, so "a/", "/a" and "a//b" all fail. Other dots are fine, as in "...", "..b" or "x._".
  std::vector<std::pair<std::string, std::variant<Keys, std::string>>> cases = {
      {paths({"index.html", "js/app.js"}), Keys{"/index.html", "/js/app.js"}},
      {paths({".a", "...", "a/.b", "a/..b", "x._"}), Keys{"/...", "/.a", "/a/..b", "/a/.b", "/x._"}},
      {paths({"b.css", "a.js", "b.css"}), Keys{"/a.js", "/b.css"}},
      {R"({"files":[]})", Keys{}},
      {R"({"version":3,"files":[{"path":"index.html","sha256":"ab","size":12}]})", Keys{"/index.html"}},
      {paths({"a//b"}), invalid},
      {paths({"a/"}), invalid},
      {paths({"/a"}), invalid},
      {paths({""}), invalid},
      {paths({"."}), invalid},
      {paths({"a/./b"}), invalid},
      {paths({".."}), invalid},
      {paths({"a/../b"}), invalid},
      {paths({"._x"}), invalid},
      {paths({"ok.html", "sub/._x"}), invalid},
      {R"({"other":1})", std::string("missing member `files` at line 1, column 12")},
      {"{\n  \"files\": [{\"name\": \"a\"}]\n}\n", std::string("missing member `path` at line 3, column 2")},
      {R"({"files":[{"path":7}]})", std::string("invalid type: `path` is not a string at line 1, column 23")},
      {R"({"files":{}})", std::string("invalid type: `files` is not an array at line 1, column 13")},
      {R"([])", std::string("invalid type: expected the manifest's object at line 1, column 3")},
  };
  for (const auto& [manifest, outcome] : cases) {
    Tree tree;
    // The folder stays empty although the manifests list files, since opening does not look for
    // them.
    fs::create_directories(tree.site());
    tree.manifest(manifest);
    const auto opened = FrontendAssets::open(tree.site());
    if (const auto* keys = std::get_if<Keys>(&outcome)) {
      ASSERT_TRUE(opened) << manifest << ": " << opened.error();
      EXPECT_EQ(opened->files(), *keys) << manifest;
      EXPECT_EQ(opened->root(), fs::canonical(tree.site()));
    } else {
      ASSERT_FALSE(opened) << manifest;
      // Errors about the manifest's shape point just past the end of the whole object or array,
      // not at the bad member: {"other":1} has 11 characters, so its text says column 12.
      EXPECT_EQ(opened.error(), std::get<std::string>(outcome)) << manifest;
    }
  }

  // The reader's own sentence for text that is not JSON, or has more after it.
  for (std::string_view broken : {R"({"files":[)", R"({"files":[]} x)"}) {
    Tree tree;
    fs::create_directories(tree.site());
    tree.manifest(broken);
    const auto opened = FrontendAssets::open(tree.site());
    ASSERT_FALSE(opened);
    EXPECT_TRUE(std::regex_search(opened.error(), std::regex(" at line 1, column \\d+$"))) << opened.error();
  }
}

TEST(FrontendAssets, AMissingFolderOrManifestGivesTheSystemsText) {
  Tree tree;
  EXPECT_EQ(FrontendAssets::open(tree.site()).error(), "No such file or directory (os error 2)");
  fs::create_directories(tree.site());
  // The site is there now but its manifest is not, which gives the same text as a missing site.
  EXPECT_EQ(FrontendAssets::open(tree.site()).error(), "No such file or directory (os error 2)");
  fs::create_directories(tree.frontend() / "manifest.json");
  EXPECT_EQ(FrontendAssets::open(tree.site()).error(), "Is a directory (os error 21)");
  write_file(tree.folder / "plain", "x");
  // "plain" is a file, so looking up anything below it fails with the system's error for a path
  // through a non-folder.
  EXPECT_EQ(FrontendAssets::open(tree.folder / "plain" / "site").error(), "Not a directory (os error 20)");
}

TEST(FrontendAssets, ServesListedRegularFilesInsideTheRootOnly) {
  Tree tree;
  // The list includes links, a folder and a file that is never written. Opening takes them all;
  // each is judged only when it is asked for.
  tree.manifest(R"({"files":[{"path":"index.html"},{"path":"in.js"},{"path":"out.js"},{"path":"near.js"},
    {"path":"dir"},{"path":"abs-in.js"},{"path":"gone.css"},{"path":"sub/page.html"}]})");
  tree.file("index.html", "<p>hi</p>");
  tree.file("unlisted.html", "secret");
  tree.file("sub/page.html", "nested");
  fs::create_directories(tree.site() / "dir");
  write_file(tree.folder / "outside.js", "outside");
  // The path of "site2" begins with the text of the path of "site", so a check that compared plain
  // prefixes would wrongly count this file as inside.
  write_file(tree.frontend() / "site2" / "near.js", "sibling");
  // Both relative and absolute links appear on each side of the root: what decides is where the
  // link ends, not how it is written.
  fs::create_symlink("index.html", tree.site() / "in.js");
  fs::create_symlink(tree.folder / "outside.js", tree.site() / "out.js");
  fs::create_symlink("../site2/near.js", tree.site() / "near.js");
  fs::create_symlink(tree.site() / "sub" / "page.html", tree.site() / "abs-in.js");

  // The root itself may be reached through a link: keys resolve against its
  // canonical form.
  fs::create_directory_symlink(tree.site(), tree.folder / "frontend" / "link-to-site");
  // The link lies in the frontend folder too, so the manifest is beside it just as it is beside
  // the real site.
  const auto assets = FrontendAssets::open(tree.frontend() / "link-to-site");
  ASSERT_TRUE(assets) << assets.error();

  struct Case {
    std::string_view key;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"/index.html", "<p>hi</p>"},
      {"/sub/page.html", "nested"},
      {"/in.js", "<p>hi</p>"},
      {"/abs-in.js", "nested"},
      {"/out.js", std::nullopt},
      {"/near.js", std::nullopt},
      {"/dir", std::nullopt},
      {"/gone.css", std::nullopt},
      {"/unlisted.html", std::nullopt},
      {"index.html", std::nullopt},
      {"/index.html?x=1", std::nullopt},
      {"/INDEX.HTML", std::nullopt},
  };
  // Keys must match exactly: a missing slash, an added query or other letter case finds nothing.
  for (const Case& c : cases) {
    EXPECT_EQ(assets->read(c.key), c.bytes) << c.key;
    EXPECT_EQ(assets->get(c.key), c.bytes) << c.key;
  }

  // Nothing is kept: a deleted page is gone until it is back, and a changed
  // one is served changed.
  fs::remove(tree.site() / "index.html");
  EXPECT_EQ(assets->get("/index.html"), std::nullopt);
  tree.file("index.html", "<p>back</p>");
  EXPECT_EQ(assets->get("/index.html"), "<p>back</p>");
  EXPECT_TRUE(assets->csp_hashes("/index.html").empty());
}

TEST(FrontendAssets, IterWalksTheKeysInOrderAndSkipsWhatCannotBeRead) {
  Tree tree;
  tree.manifest(R"({"files":[{"path":"c.js"},{"path":"a.html"},{"path":"b.css"}]})");
  tree.file("a.html", "A");
  tree.file("c.js", "C");
  const auto assets = FrontendAssets::open(tree.site());
  ASSERT_TRUE(assets);
  std::vector<std::pair<std::string, std::string>> seen;
  assets->iter([&](const std::string& key, std::string bytes) {
    seen.emplace_back(key, std::move(bytes));
    // True asks for the next file; the second walk returns false and must stop after one.
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"/a.html", "A"}, {"/c.js", "C"}}));

  seen.clear();
  assets->iter([&](const std::string& key, std::string bytes) {
    seen.emplace_back(key, std::move(bytes));
    return false;
  });
  EXPECT_EQ(seen.size(), 1u) << "the walk goes on after its visitor asked to stop";

  Tree empty;
  empty.manifest(R"({"files":[]})");
  // No file is written to this tree, so the site folder has to be made by hand.
  fs::create_directories(empty.site());
  const auto none = FrontendAssets::open(empty.site());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->get("/index.html"), std::nullopt);
}

TEST(FrontendRoot, SitsBesideTheExecutableInTheBundle) {
  // The lookup of the executable is passed in, so this path need not exist. Paths compare by their
  // text, so the ".." must still be in the result.
  const auto root = vorn_desktop::assets::frontend_root(
      [] { return vorn_base::Result<fs::path>(fs::path("/Apps/VORN.app/Contents/MacOS/vorn-desktop")); });
  EXPECT_EQ(root, fs::path("/Apps/VORN.app/Contents/MacOS/../Resources/frontend/site"));
  // On Linux, /proc/self/exe is a link to the program that is running.
  EXPECT_EQ(vorn_desktop::assets::running_executable().value(), fs::canonical("/proc/self/exe"));
}

TEST(FrontendRootDeathTest, AnUnknownExecutableEndsTheProcess) {
  // The call runs in a child process, so its exit with code 101 does not end the test run; the
  // text is matched against what the child wrote to stderr.
  EXPECT_EXIT(vorn_desktop::assets::frontend_root(
                  [] { return vorn_base::Result<fs::path>(std::unexpected(std::string("Permission denied"))); }),
              testing::ExitedWithCode(101), "Cannot locate the VORN executable: Permission denied");
}

TEST(Bundle, TheBuiltFrontEndOpensAndItsPagesCarryNoInlineScript) {
  const fs::path contents = VORN_BUNDLE_CONTENTS;
  EXPECT_NE(read_file(contents / "Info.plist").find("<string>com.velmorit.vorn</string>"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(contents / "Frameworks"));
  EXPECT_TRUE(fs::is_directory(contents / "MacOS"));
  const auto assets = FrontendAssets::open(contents / "Resources" / "frontend" / "site");
  ASSERT_TRUE(assets) << assets.error();
  // The whole set is compared, so a file added to the bundle's manifest has to be added here too.
  EXPECT_EQ(assets->files(), (Keys{"/index.html", "/panel.html", "/stub.css", "/stub.js", "/video-out.html"}));
  // Finds a script tag with no src before its closing bracket: <script type="module"> matches,
  // <script src="stub.js"> does not.
  const std::regex inline_script("<script(?![^>]*\\bsrc=)[^>]*>", std::regex::icase);
  // This searches the whole page and not just its tags, so plain text such as " one = 1" would
  // match too.
  const std::regex handler_attribute("\\son[a-z]+\\s*=", std::regex::icase);
  int pages = 0;
  assets->iter([&](const std::string& key, std::string bytes) {
    if (key.ends_with(".html")) {
      ++pages;
      EXPECT_FALSE(std::regex_search(bytes, inline_script)) << key;
      EXPECT_FALSE(std::regex_search(bytes, handler_attribute)) << key;
    }
    return true;
  });
  // The walk skips files it cannot read, so without this count the checks above could pass with no
  // page looked at.
  EXPECT_EQ(pages, 3);
}

}  // namespace
