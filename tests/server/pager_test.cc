#include "server/pager.h"

#include <gtest/gtest.h>

#include <string>

namespace bbs {
namespace {

// Rows are counted as the terminal fills them: a line longer than the screen is wide takes more
// than one, a UTF-8 character one column, a line of exactly the width one row.
TEST(PagerTest, RowsAreCountedAsTheTerminalWrapsThem) {
  static const struct {
    std::string text;
    std::size_t shown;  // bytes shown before the prompt, on a screen of 10 by 4 (3 rows a page)
  } rows[] = {
      {std::string(25, 'a') + "\nb\n", 26},  // 10 + 10 + 5: the third row ends at its LF
      {std::string(10, 'a') + "\n" + std::string(10, 'b') + "\nc\nd\n", 24},  // exact width
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9x\ny\nz\n",
       24},                 // ten two-byte characters fill a row; x wraps onto the second
      {"a\rb\rc\rd\n", 8},  // a CR stays on its row
  };
  for (const auto& row : rows) {
    Pager pager;
    pager.set_screen(10, 4);
    std::string show;
    pager.write(row.text, show);
    const std::string prompt(Pager::kPrompt);
    if (row.shown < row.text.size()) {
      ASSERT_TRUE(pager.paused()) << row.text;
      EXPECT_EQ(show, row.text.substr(0, row.shown) + prompt) << row.text;
      EXPECT_EQ(pager.held(), row.text.size() - row.shown);
    } else {
      EXPECT_FALSE(pager.paused()) << row.text;
      EXPECT_EQ(show, row.text);
    }
  }
}

TEST(PagerTest, OutputWhilePausedWaitsBehindThePromptInOrder) {
  Pager pager;
  pager.set_screen(80, 2);  // one row a page
  std::string show;
  pager.write("1\n2\n", show);
  pager.write("3\n", show);
  EXPECT_EQ(pager.held(), 4u);
  show.clear();
  pager.take('n', show);
  EXPECT_NE(show.find("2\n3\n"), std::string::npos) << show;
  EXPECT_EQ(pager.held(), 0u);
  show.clear();
  pager.write("4\n5\n", show);  // non-stop until a line is typed
  EXPECT_EQ(show, "4\n5\n");
  pager.line_typed();
  show.clear();
  pager.write("6\n7\n", show);
  EXPECT_TRUE(pager.paused());
}

}  // namespace
}  // namespace bbs
