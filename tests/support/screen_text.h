// screen_text.h: what a test's client has read from the board, and the wait for what comes after
// the previous match, the same for the client of every transport.
#ifndef BBSHOST_TESTS_SUPPORT_SCREEN_TEXT_H_
#define BBSHOST_TESTS_SUPPORT_SCREEN_TEXT_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace bbs::testing {

class ScreenText {
 public:
  const std::string& text() const { return text_; }
  // Where the previous match ended.
  std::size_t mark() const { return mark_; }
  void append(std::string_view bytes) { text_.append(bytes); }
  // Starts afresh, as if nothing had been read.
  void clear() {
    text_.clear();
    mark_ = 0;
  }

  // Waits until `what` stands after the previous match and moves past it. `read_more()` appends
  // what came meanwhile and returns false once nothing more will come before `until`.
  template <class ReadMore>
  bool expect(std::string_view what, std::chrono::steady_clock::time_point until,
              ReadMore&& read_more) {
    for (;;) {
      const std::size_t at = text_.find(what, mark_);
      if (at != std::string::npos) {
        mark_ = at + what.size();
        return true;
      }
      if (std::chrono::steady_clock::now() >= until || !read_more()) return false;
    }
  }

 private:
  std::string text_;
  std::size_t mark_ = 0;
};

}  // namespace bbs::testing

#endif  // BBSHOST_TESTS_SUPPORT_SCREEN_TEXT_H_
