// Small document files made by the tests: items for the writer, an archive
// over memory, and a song, kit or instrument file with its manifest.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vorn-file/src/container/read.h"
#include "vorn-file/src/container/write.h"
#include "vorn-file/src/hash.h"
#include "vorn-file/src/manifest.h"
#include "vorn-file/src/open.h"

namespace vorn_file_test {

using vorn_file::container::write::Item;
namespace io = vorn_file::container::io;
namespace manifest = vorn_file::manifest;

// The string becomes the item's body directly, so tests can get it back with
// std::get<std::string>; streamed items are built by hand instead.
inline Item bytes_item(std::string name, std::string bytes) { return Item{std::move(name), std::move(bytes)}; }

// With `document` true the rules for VORN documents apply, such as the leading mimetype entry;
// with false only the plain ZIP form is written. A failed write returns its error and drops the
// partial output.
inline vorn_file::Result<std::string> zip(const std::vector<Item>& items, bool document = true) {
  std::string out;
  io::MemorySink sink(out);
  auto written = document ? vorn_file::container::write::write(sink, items)
                          : vorn_file::container::write::write_zip(sink, items);
  if (!written) return std::unexpected(written.error());
  // The writer's reported size must match what reached the sink. EXPECT is used because ASSERT
  // can't return from a function that has a result.
  EXPECT_EQ(*written, out.size());
  return out;
}

// The caller keeps `bytes` alive while the archive lives.
inline vorn_file::Result<vorn_file::container::read::Archive> open_archive(const std::string& bytes) {
  return vorn_file::container::read::Archive::open(std::make_unique<io::MemorySource>(bytes));
}

inline std::string text_of(const vorn_file::Error& e) { return e.text(); }

// Turns success into "ok" and failure into its sentence, so one string comparison covers both
// cases and shows the actual error when it fails.
template <class T>
std::string outcome(const vorn_file::Result<T>& r) {
  return r ? std::string("ok") : r.error().text();
}

// One asset as a test states it. document_items makes both its manifest row and its archive entry
// from this, so the two agree.
struct AssetBytes {
  std::string path;
  std::string bytes;
  manifest::Role role;
  std::optional<std::string> id;
};

// Digest and size are computed from the bytes, so the row is right for whatever contents a test
// picks.
inline manifest::Asset asset_of(const AssetBytes& a) {
  return {a.path, vorn_file::hash::sha256(a.bytes), a.id, a.bytes.size(), a.role};
}

// mimetype, manifest.json, the document, then the assets.
inline std::vector<Item> document_items(manifest::Kind kind, std::string document, const std::vector<AssetBytes>& assets,
                                        std::uint64_t version = 0) {
  const manifest::KindInfo& k = manifest::info(kind);
  manifest::Manifest m;
  m.kind = kind;
  // 0 stands for the newest version of the kind, so a manifest with version 0 can't be made
  // through this helper.
  m.version = version ? version : k.newest;
  m.app = {"VORN", "1.0"};
  m.title = "Test";
  for (const AssetBytes& a : assets) m.assets.push_back(asset_of(a));
  // The manifest lists its assets sorted by path, while the archive entries below keep the
  // caller's order. Tests can therefore pass assets in any order.
  std::sort(m.assets.begin(), m.assets.end(), [](auto& x, auto& y) { return x.path < y.path; });
  std::vector<Item> items{bytes_item("mimetype", std::string(k.mimetype)), bytes_item("manifest.json", m.to_json()),
                          bytes_item(std::string(k.document), std::move(document))};
  for (const AssetBytes& a : assets) items.push_back(bytes_item(a.path, a.bytes));
  return items;
}

// Opens the bytes as the given kind, so a test can check what opening itself refuses. The source
// reads the caller's bytes as in open_archive, and the same lifetime rule applies to them.
inline vorn_file::Result<vorn_file::open::SongFile> open_document(const std::string& bytes, manifest::Kind kind) {
  return vorn_file::open::open_kind(std::make_unique<io::MemorySource>(bytes), kind);
}

}  // namespace vorn_file_test
