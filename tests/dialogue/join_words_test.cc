// join_words on the host's word list: one blank between words, never beyond its buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dialogue/dialogue.h"
#include "host/bbshost.h"

namespace {

struct Words {
  explicit Words(std::vector<std::string> words) : texts(std::move(words)) {
    for (std::string& w : texts) pointers.push_back(w.data());
    saved_count = input_word_count;
    saved_words = input_words;
    input_word_count = static_cast<int>(pointers.size());
    input_words = pointers.data();
  }
  ~Words() {
    input_word_count = saved_count;
    input_words = saved_words;
  }
  std::vector<std::string> texts;
  std::vector<char*> pointers;
  int saved_count;
  char** saved_words;
};

std::string joined(const std::vector<std::string>& words, int first, int last) {
  Words line(words);
  // Guard bytes behind the buffer show any write past its end.
  std::vector<char> buffer(vacat::kTypedUseridSize + 16, '#');
  vacat::join_words(buffer.data(), first, last);
  for (std::size_t i = vacat::kTypedUseridSize; i < buffer.size(); ++i) {
    EXPECT_EQ(buffer[i], '#') << "written past the buffer at " << i;
  }
  EXPECT_NE(std::memchr(buffer.data(), '\0', vacat::kTypedUseridSize), nullptr);
  return buffer.data();
}

TEST(JoinWordsTest, OneBlankBetweenTheChosenWords) {
  const std::vector<std::string> words = {"D", "Cy", "Young", "III"};
  EXPECT_EQ(joined(words, 1, 3), "Cy Young III");
  EXPECT_EQ(joined(words, 0, 0), "D");
  EXPECT_EQ(joined(words, 2, 3), "Young III");
  EXPECT_EQ(joined(words, 1, 0), "");
}

TEST(JoinWordsTest, CutsAtTheBufferWhateverTheWords) {
  const std::string long_word(300, 'w');
  EXPECT_EQ(joined({long_word}, 0, 0), long_word.substr(0, 255));
  // Many short words: the blank that would be the 256th byte is left out too.
  std::vector<std::string> many(200, "ab");
  const std::string text = joined(many, 0, 199);
  EXPECT_EQ(text.size(), 255u);
  EXPECT_EQ(text.substr(0, 5), "ab ab");
  // A word that ends exactly at the limit, followed by more words.
  std::vector<std::string> exact = {std::string(254, 'x'), "y", "z"};
  EXPECT_EQ(joined(exact, 0, 2), std::string(254, 'x') + " ");
}

}  // namespace
