#include "mcp/src/rpc.h"

#include <gtest/gtest.h>

namespace {

using namespace vorn_mcp::rpc;

// A reader over fixed text, handing out at most `chunk` bytes per fill so
// lines cross buffer edges.
BufferedReader reader_of(std::string text, std::size_t chunk = 3, std::size_t capacity = 4) {
  auto data = std::make_shared<std::string>(std::move(text));
  auto pos = std::make_shared<std::size_t>(0);
  return BufferedReader(
      [data, pos, chunk](char* into, std::size_t space, int&) -> long {
        std::size_t n = std::min({space, chunk, data->size() - *pos});
        std::copy_n(data->data() + *pos, n, into);
        *pos += n;
        return static_cast<long>(n);
      },
      capacity);
}

std::string line(const LineRead& read) {
  if (auto* l = std::get_if<Line>(&read)) return "line:" + std::string(l->text);
  if (auto* t = std::get_if<TooLong>(&read)) return "too long:" + std::to_string(t->bytes);
  if (std::holds_alternative<NotUtf8>(read)) return "not utf-8";
  if (std::holds_alternative<End>(read)) return "end";
  return "failed";
}

TEST(McpReadLine, BoundsAndLineEnds) {
  auto reader = reader_of("0123456789\n0123456789A\nnext\r\ntwo\r\r\n\xC3\x28\nlast");
  EXPECT_EQ(line(read_line(reader, 10)), "line:0123456789");
  EXPECT_EQ(line(read_line(reader, 10)), "too long:11");
  EXPECT_EQ(line(read_line(reader, 10)), "line:next");
  EXPECT_EQ(line(read_line(reader, 10)), "line:two\r");
  EXPECT_EQ(line(read_line(reader, 10)), "not utf-8");
  EXPECT_EQ(line(read_line(reader, 10)), "line:last");
  EXPECT_EQ(line(read_line(reader, 10)), "end");
}

// The ASCII run is skipped a word at a time: what follows it, on either side
// of a word's edge, is still checked.
TEST(McpReadLine, Utf8IsCheckedPastTheAsciiRun) {
  const std::pair<std::string, std::string> cases[] = {
      {"1234567\xC3\xA9", "line:1234567\xC3\xA9"},
      {"12345678\xC3\xA9x", "line:12345678\xC3\xA9x"},
      {"12345678abcdefgh\xC3", "not utf-8"},
      {"1234567\xC3" "abcdefgh", "not utf-8"},
      {"\xFF", "not utf-8"},
      {"1234567812345678\xED\xA0\x80", "not utf-8"},  // a surrogate
  };
  for (const auto& [text, expected] : cases) {
    auto reader = reader_of(text + "\n", 64);
    EXPECT_EQ(line(read_line(reader, 100)), expected) << text;
  }
}

// A line longer than the buffer is read straight into its own storage; what
// that read brings past the line feed is the next lines' start.
TEST(McpReadLine, LongLinesHandBackWhatFollows) {
  auto reader = reader_of("abcdefghijkl\nmn\nopqrstuvwxyz0123456789\nlast", 8, 8);
  EXPECT_EQ(line(read_line(reader, 12)), "line:abcdefghijkl");
  EXPECT_EQ(line(read_line(reader, 12)), "line:mn");
  EXPECT_EQ(line(read_line(reader, 12)), "too long:22");
  EXPECT_EQ(line(read_line(reader, 12)), "line:last");
  EXPECT_EQ(line(read_line(reader, 12)), "end");
}

// Lines of some MiB outgrow the heap storage into mapped storage, which the
// next long line reuses or grows; every byte comes back in place.
TEST(McpReadLine, LinesOfMegabytesReadWhole) {
  const auto text_of = [](std::size_t bytes, char first) {
    std::string s(bytes, ' ');
    for (std::size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>(first + i % 23);
    return s + "\xC3\xA9";
  };
  const std::string first = text_of((3u << 20) + 5, 'a');
  const std::string second = text_of((7u << 20) + 1, 'A');
  auto reader = reader_of(first + "\nshort\n" + second + "\n" + first + "x\nend", 65536, 65536);
  EXPECT_TRUE(line(read_line(reader, 8u << 20)) == "line:" + first);
  EXPECT_EQ(line(read_line(reader, 8u << 20)), "line:short");
  EXPECT_TRUE(line(read_line(reader, 8u << 20)) == "line:" + second);
  EXPECT_TRUE(line(read_line(reader, 8u << 20)) == "line:" + first + "x");
  EXPECT_EQ(line(read_line(reader, 8u << 20)), "line:end");
}

TEST(McpReadLine, CarriageReturnCountsTowardsTheLimit) {
  auto reader = reader_of("abcd\r\n\nx\n");
  EXPECT_EQ(line(read_line(reader, 4)), "too long:5");
  EXPECT_EQ(line(read_line(reader, 4)), "line:");
  EXPECT_EQ(line(read_line(reader, 4)), "line:x");
  EXPECT_EQ(line(read_line(reader, 4)), "end");
}

TEST(McpReadLine, ReadErrorsAndInterruptions) {
  int calls = 0;
  BufferedReader reader(
      [&calls](char* into, std::size_t, int& error) -> long {
        ++calls;
        if (calls == 1) {
          error = EINTR;
          return -1;
        }
        if (calls == 2) {
          into[0] = 'a';
          return 1;
        }
        error = EIO;
        return -1;
      },
      8);
  auto read = read_line(reader, 100);
  ASSERT_TRUE(std::holds_alternative<Failed>(read));
  EXPECT_EQ(std::get<Failed>(read).error, EIO);
}

TEST(McpRecords, KeyOrderAndOneLinePerMessage) {
  std::string written;
  auto out = Out::make([&](std::string_view text) {
    written += text;
    return false;  // a failed write is dropped silently
  });
  out->send(response(Value("x"), Value::object()));
  out->send(error(Value(), -32700, "bad"));
  out->send(notification("notifications/progress", Value::array()));
  EXPECT_EQ(written,
            "{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"result\":{}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"bad\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":[]}\n");
}

TEST(McpVersions, Negotiation) {
  EXPECT_EQ(supported_versions.size(), 4u);
  for (std::string_view v : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"}) EXPECT_EQ(negotiate(v), v);
  for (std::string_view v : {"2025-06-19", "2025-06-18 ", "1.0", ""}) EXPECT_EQ(negotiate(v), "2025-11-25");
  EXPECT_EQ(negotiate(std::nullopt), "2025-11-25");
}

}  // namespace
