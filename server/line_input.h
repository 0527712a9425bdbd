// line_input.h: assembling typed lines from the bytes a telnet client sends.
#ifndef BBSHOST_SERVER_LINE_INPUT_H_
#define BBSHOST_SERVER_LINE_INPUT_H_

#include <cstddef>
#include <optional>
#include <string>

namespace bbs {

// Collects one line at a time. A line ends at CR (a following LF or NUL is swallowed) or at a
// lone LF. Backspace and DEL erase the last character; every other byte outside printable ASCII
// is dropped; characters beyond `max_length` are dropped until the line ends.
class LineInput {
 public:
  explicit LineInput(std::size_t max_length) : max_length_(max_length) {}

  // Feeds one byte. Returns the finished line when `c` ended one. Appends to `echo` what a
  // server that echoes should send back (nothing while `masked`).
  std::optional<std::string> feed(char c, bool masked, std::string& echo);

 private:
  std::size_t max_length_;
  std::string line_;
  bool after_cr_ = false;
};

// Output text in telnet's network form: "\n" becomes CR LF, a lone CR becomes CR NUL.
std::string to_network_text(std::string_view text);

}  // namespace bbs

#endif  // BBSHOST_SERVER_LINE_INPUT_H_
