#include "server/line_input.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace bbs {
namespace {

using namespace std::string_literals;

struct Fed {
  std::vector<std::string> lines;
  std::string echo;
  std::vector<bool> altered;  // of each line
};

Fed feed_all(LineInput& in, const std::string& bytes, bool masked = false) {
  Fed f;
  for (char c : bytes) {
    if (auto line = in.feed(c, masked, f.echo)) {
      f.lines.push_back(*line);
      f.altered.push_back(in.altered());
    }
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
      {"a\x01\x1b[2Jb\tc\x80\xff\r\n", {"abc"}},
      // Editing keys: left, right, Home, End (both forms), Delete, up and down.
      {"ac\x1b[Db\r", {"abc"}},
      {"bc\x1b[Ha\x1b[Fd\r", {"abcd"}},
      {"bc\x1bOHa\x1bOFd\r", {"abcd"}},
      {"bc\x1b[1~a\x1b[4~d\r", {"abcd"}},
      {"axbc\x1b[D\x1b[D\x1b[D\x1b[3~\r", {"abc"}},
      {"ab\x1b[D\x1b[D\x1b[D\x1b[C\x7fX\r", {"Xb"}},
      {"ab\x1b[A\x1b[B\x1bOA\r", {"ab"}},
      {"ab\x1b[1;5D\x1b[C\x1b[Cc\r", {"abc"}},
      // Sequences that are no editing key vanish whole; a line end breaks one off.
      {"fr\x1b[31med\r", {"fred"}},
      {"a\x1b[12345678901b\r", {"a01b"}},  // parameters past any key: cut off
      {"a\x1b\rb\r", {"a", "b"}},
      {"a\x1b[\nb\n", {"a", "b"}},
      {"\0a\0\r\n"s, {"a"}},
      {"no end", {}},
  };
  for (const auto& row : cases) {
    LineInput in(255);
    EXPECT_EQ(feed_all(in, row.bytes).lines, row.lines) << testing::PrintToString(row.bytes);
  }
}

TEST(LineInputTest, ALineThatLostWhatWasTypedSaysSo) {
  static const struct {
    std::string bytes;
    bool altered;
  } cases[] = {
      {"david\r", false},
      {"dav\tid\r", true},
      {"j\xc3\xbcrgen\r", true},
      {"fr\x1b[31med\r", true},
      {"ab\x1b[D\x7f\r", false},
      {"a\x1bxb\r", true},
      {"abcdefg\r", true},
      {"abc\r\0"s, false},
      {"ab\x1b[A\x1b[3~\r", false},
      // A NUL typed, not the second half of CR NUL, is dropped like any control byte.
      {"qa\0cd\r"s, true},
      {"\0abc\r"s, true},
  };
  for (const auto& row : cases) {
    LineInput in(6);
    ASSERT_EQ(feed_all(in, row.bytes).lines.size(), 1u) << testing::PrintToString(row.bytes);
    EXPECT_EQ(in.altered(), row.altered) << testing::PrintToString(row.bytes);
  }
  LineInput in(255);
  feed_all(in, "a\tb\rok\r");
  EXPECT_FALSE(in.altered()) << "one altered line marks only itself";
}

TEST(LineInputTest, EditingInTheMiddleRedrawsTheRestOfTheLine) {
  LineInput in(255);
  // "ac", left, "b": b, then the tail "c" and one step back.
  EXPECT_EQ(feed_all(in, "ac\x1b[Db").echo, "ac\bbc\b");
  // Backspace over "b": step back, the tail and a blank, back over both.
  EXPECT_EQ(feed_all(in, "\x7f").echo, "\bc \b\b");
  EXPECT_EQ(feed_all(in, "\x1b[3~").echo, " \b");  // Delete under the cursor: the "c"
  EXPECT_EQ(feed_all(in, "\x1b[H\x1b[F\r").echo, "\ba\r\n");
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

TEST(LineInputTest, BytesFedAtOnceGiveWhatTheyGiveOneByOne) {
  static const struct {
    std::string bytes;
    bool masked;
  } cases[] = {
      {"abc\r\ndef\nghi\rjkl\r\0mno"s, false},
      {"bc\x1b[Ha\x1b[Fd\r\x1b[1~\x1bOD\x1b[3~\r", false},
      {"hello\x1b[D\x1b[D\x1b[DXYZ\x7f\x7f\b!\r", false},  // typed in the middle of the line
      {"ab\x01\x02\x80\xff\0\0cd\t\x1b[31mef\x1b[12345678901g\r"s, false},
      {std::string(300, 'x') + "\x1b[H" + std::string(10, 'y') + "\r", false},  // cut at the limit
      {"abc" + std::string(20, '\x1b') + "[Dq\r", false},
      {"secret\x1b[Dx\x7f\r\nmore", true},
      {"\r\r\n\n\0\r\0\n"s, false},
  };
  for (const auto& row : cases) {
    LineInput one(255);
    const Fed expected = feed_all(one, row.bytes, row.masked);
    LineInput many(255);
    Fed got;
    std::string_view rest = row.bytes;
    while (!rest.empty()) {
      const std::size_t before = rest.size();
      if (auto line = many.feed(rest, row.masked, got.echo)) {
        got.lines.push_back(*line);
        got.altered.push_back(many.altered());
        // It stops at the end of the line: what follows is left for the next call.
        EXPECT_TRUE(got.echo.ends_with("\r\n")) << testing::PrintToString(row.bytes);
      } else {
        EXPECT_TRUE(rest.empty());
      }
      ASSERT_LT(rest.size(), before);
    }
    EXPECT_EQ(got.lines, expected.lines) << testing::PrintToString(row.bytes);
    EXPECT_EQ(got.echo, expected.echo) << testing::PrintToString(row.bytes);
    EXPECT_EQ(got.altered, expected.altered) << testing::PrintToString(row.bytes);
  }
}

TEST(LineInputTest, NetworkTextEndsLinesWithCrLf) {
  static const struct {
    std::string text, wire;
  } cases[] = {
      {"a\nb\n", "a\r\nb\r\n"},
      {"a\r\nb", "a\r\nb"},
      {"a\rb", "a\r\0b"s},
      {"\n\n", "\r\n\r\n"},
      {"end\r", "end\r\0"s},
      {"", ""},
      {"\r\r\n\n\r", "\r\0\r\n\r\n\r\0"s},
      {"\n\r", "\r\n\r\0"s},
      {"no end", "no end"},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(to_terminal_text(row.text), row.wire) << testing::PrintToString(row.text);
  }
}

}  // namespace
}  // namespace bbs
