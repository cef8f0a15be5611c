/*
 * Pins the exact wording of the error variants and checks SHA-256 against known digests and
 * against the sha256sum tool. The hash is tested both in one call and through an incremental
 * hasher fed in pieces, with lengths chosen around its 64-byte block.
 */
#include <gtest/gtest.h>

#include <random>
#include <system_error>

#include "test-support/src/temp_folder.h"
#include "vorn-file/src/error.h"
#include "vorn-file/src/hash.h"

namespace {

using vorn_file::Error;
using vorn_file::hash::Sha256;
using vorn_file::hash::sha256;

// A refusal gets the "VORN file: " prefix and a final period added, so its reason is passed
// without one. An I/O error is only path, colon and message, and an error code contributes the
// system's own text.
TEST(Error, SentencesOfEachVariant) {
  EXPECT_EQ(Error::refused("kit.json", "does not name the kit").text(), "VORN file: kit.json does not name the kit.");
  EXPECT_EQ(Error::refused("archive", "appears twice").text(), "VORN file: archive appears twice.");
  EXPECT_EQ(Error::newer("kit").text(), "This kit was made by a newer VORN. Update VORN to open it.");
  EXPECT_EQ(Error::io("takes/a.wav", "changed while the file was being written; save again").text(),
            "takes/a.wav: changed while the file was being written; save again");
  EXPECT_EQ(Error::io("a.wav", std::make_error_code(std::errc::no_such_file_or_directory)).text(),
            "a.wav: No such file or directory");
  EXPECT_EQ(Error::refused("x", "y").debug(), R"(Refused { entry: "x", reason: "y" })");
  EXPECT_EQ(Error::newer("song").debug(), R"(Newer { what: "song" })");
  EXPECT_EQ(Error::io("p", "m").debug(), R"(Io { path: "p", message: "m" })");
}

// substr shortens the last piece by itself: a million bytes in pieces of 63 give 15873 full pieces
// and one single byte. Empty text causes no update at all, so finish must also work on an
// untouched hasher. finish is called on an rvalue, so the hasher is not used again.
std::string fed_in_pieces(std::string_view text, std::size_t piece) {
  Sha256 hasher;
  for (std::size_t at = 0; at < text.size(); at += piece) hasher.update(text.substr(at, piece));
  return std::move(hasher).finish();
}

TEST(Sha256, PublishedVectorsWholeAndInPieces) {
  const struct {
    std::string input;
    std::string digest;
  } vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(sha256(v.input), v.digest) << v.input.size();
    // Pieces of 64 match the block size, while 63 and 65 leave a partial block that must be
    // carried between updates.
    for (std::size_t piece : {1, 63, 64, 65}) EXPECT_EQ(fed_in_pieces(v.input, piece), v.digest) << piece;
  }
}

TEST(Sha256, AgreesWithSha256sumAcrossBlockEdges) {
  vorn_test::TempFolder folder;
  std::mt19937 random(7);
  std::vector<std::string> inputs;
  // Padding adds one byte and an 8-byte length. 55 bytes thus fill one block exactly (55 + 1 + 8 =
  // 64), while 56 bytes need a second block.
  for (std::size_t n = 55; n <= 65; ++n) inputs.emplace_back(n, 'q');
  for (std::size_t n : {1, 127, 128, 1000, 4097}) {
    std::string text(n, '\0');
    for (char& c : text) c = static_cast<char>(random());
    inputs.push_back(text);
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto file = folder / ("in" + std::to_string(i));
    vorn_test::write_file(file, inputs[i]);
    // sha256sum prints the digest followed by the file name. cut keeps the 64 hex digits and ends
    // the line, hence the newline added to the expected text.
    ASSERT_TRUE(vorn_test::shell("sha256sum " + vorn_test::quoted(file) + " | cut -c1-64 > " +
                                 vorn_test::quoted(folder / "out")));
    EXPECT_EQ(sha256(inputs[i]) + "\n", vorn_test::read_file(folder / "out")) << inputs[i].size();
  }
}

}  // namespace
