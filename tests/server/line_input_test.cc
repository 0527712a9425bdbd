#include "server/line_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bbs {
namespace {

using namespace std::string_literals;

struct Fed {
  std::vector<std::string> lines;
  std::string echo;
};

Fed feed_all(LineInput& in, const std::string& bytes, bool masked = false) {
  Fed f;
  for (char c : bytes) {
    if (auto line = in.feed(c, masked, f.echo)) f.lines.push_back(*line);
  }
  return f;
}

TEST(LineInputTest, LineEndsEditingAndControlBytes) {
  static const struct {
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"abc\r\n", {"abc"}},
      {"abc\r\0def\r\0"s, {"abc", "def"}},
      {"abc\ndef\n", {"abc", "def"}},
      {"abc\rdef\r", {"abc", "def"}},
      {"\r\n\r\n", {"", ""}},
      {"\n\n", {"", ""}},
      {"\r\r\n", {"", ""}},  // CR, then CR LF
      {"ab\bc\r\n", {"ac"}},
      {"ab\x7f\x7f\x7fxy\r\n", {"xy"}},  // erasing past the start does nothing
      {"a\x01\x1b[2Jb\tc\x80\xff\r\n", {"a[2Jbc"}},
      {"\0a\0\r\n"s, {"a"}},
      {"no end", {}},
  };
  for (const auto& row : cases) {
    LineInput in(255);
    EXPECT_EQ(feed_all(in, row.bytes).lines, row.lines) << testing::PrintToString(row.bytes);
  }
}

TEST(LineInputTest, LongLinesAreCutAndTheRestStillWorks) {
  LineInput in(5);
  const Fed f = feed_all(in, "abcdefgh\r\nxy\bz\r\n");
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(f.lines[0], "abcde");
  EXPECT_EQ(f.lines[1], "xz");
}

TEST(LineInputTest, EchoesWhatWasTypedButNothingOfAMaskedLine) {
  LineInput in(255);
  EXPECT_EQ(feed_all(in,
                     "ab\x7f\x01"
                     "c\r\n")
                .echo,
            "ab\b \bc\r\n");
  EXPECT_EQ(feed_all(in,
                     "ab\x7f\x01"
                     "c\r\n",
                     true)
                .echo,
            "\r\n");
  EXPECT_EQ(feed_all(in, "\x7f").echo, "");  // nothing to erase
}

TEST(LineInputTest, NetworkTextEndsLinesWithCrLf) {
  static const struct {
    std::string text, wire;
  } cases[] = {
      {"a\nb\n", "a\r\nb\r\n"}, {"a\r\nb", "a\r\nb"},  {"a\rb", "a\r\0b"s},
      {"\n\n", "\r\n\r\n"},     {"end\r", "end\r\0"s}, {"", ""},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(to_network_text(row.text), row.wire) << testing::PrintToString(row.text);
  }
}

}  // namespace
}  // namespace bbs
