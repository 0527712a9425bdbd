// pager.h: output longer than the caller's screen, a screen at a time: the rest waits behind a
// "More" prompt until the caller asks for the next page, stops it, or lets it all run on.
#ifndef BBSHOST_SERVER_PAGER_H_
#define BBSHOST_SERVER_PAGER_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace bbs {

class Pager {
 public:
  // The prompt the caller answers, on the screen's last row.
  static constexpr std::string_view kPrompt = "-- More -- Enter: next page, S: stop, N: non-stop ";

  // Zero rows (a size the terminal never told): nothing is paged.
  void set_screen(unsigned columns, unsigned rows);

  // Takes text for the screen: appends to `show` what fits now, and the prompt once the screen
  // is full; what does not fit waits.
  void write(std::string_view text, std::string& show);
  // A byte the caller typed: true when it answered the prompt (Enter or space: the next page;
  // S or Q: the rest is dropped but for its last, unfinished line, the prompt of what comes
  // next; N: the rest at once, and no more pages until the caller types a line), appending to
  // `show` what follows. While the prompt stands every byte is taken; the LF or NUL after a CR
  // that answered it is taken too.
  bool take(char typed, std::string& show);
  // The caller typed a line: what is on the screen has been read.
  void line_typed();
  // Appends everything waiting to `show` (the connection is closing).
  void release(std::string& show);

  bool paused() const { return paused_; }
  // Bytes waiting behind the prompt.
  std::size_t held() const { return held_.size() - held_from_; }

 private:
  // Of `text`, how many bytes fill the screen, counting rows as the terminal wraps them.
  std::size_t fits(std::string_view text);
  // Shows from what waits up to a screenful.
  void show_held(std::string& show);
  void pause(std::string& show);
  void end_prompt(std::string& show);

  unsigned columns_ = 0;
  unsigned rows_ = 0;
  unsigned used_rows_ = 0;  // rows filled since the caller last read the screen
  unsigned column_ = 0;     // of the cursor on its row
  bool paused_ = false;
  bool non_stop_ = false;
  bool after_cr_ = false;  // the prompt was answered with a CR
  std::string held_;
  std::size_t held_from_ = 0;  // what was shown of held_ already
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_PAGER_H_
