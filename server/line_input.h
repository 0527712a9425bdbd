// line_input.h: assembling typed lines from the bytes a terminal sends, whatever the transport.
#ifndef BBSHOST_SERVER_LINE_INPUT_H_
#define BBSHOST_SERVER_LINE_INPUT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bbs {

// Collects one line at a time. A line ends at a bare CR, CR LF, CR NUL or a lone LF, each one
// line. Editing: backspace and DEL erase before the cursor; the terminal's escape sequences for
// left and right, Home and End move the cursor within the line, Delete erases under it, up and
// down are swallowed. Every other byte outside printable ASCII, and any other escape sequence,
// is dropped; characters beyond `max_length` are dropped until the line ends.
class LineInput {
 public:
  explicit LineInput(std::size_t max_length) : max_length_(max_length) {}

  // Feeds one byte. Returns the finished line when `c` ended one. Appends to `echo` what a
  // server that echoes should send back (nothing while `masked`).
  std::optional<std::string> feed(char c, bool masked, std::string& echo);
  // The same for the bytes at the front of `bytes` up to the first that ends a line, which it
  // takes off `bytes`; all of them when none ends one.
  std::optional<std::string> feed(std::string_view& bytes, bool masked, std::string& echo);

  // Whether the line last returned lost something that was typed (a control byte, a NUL other
  // than the second half of CR NUL, a byte outside
  // ASCII, an escape sequence that is no editing key, characters past the length): it is not
  // what the caller meant, which matters where the line names something to be kept.
  bool altered() const { return last_altered_; }

 private:
  enum class Escape { kNone, kEsc, kCsi, kSs3 };

  // feed() of one byte; when it ended a line, that line is in `line`.
  bool step(char c, bool masked, std::string& echo, std::string& line);
  // Takes at once a run of bytes of one kind from `from` on: printable characters, bytes that
  // are dropped, or NULs. Where it stopped: `from` when the byte there is for step().
  const char* take_run(const char* from, const char* end, bool masked, std::string& echo);
  void insert(std::string_view chars, bool masked, std::string& echo);
  void erase_before(bool masked, std::string& echo);
  void erase_at(bool masked, std::string& echo);
  void move_to(std::size_t at, bool masked, std::string& echo);
  void end_escape(char final, bool masked, std::string& echo);
  // Echoes the line from the cursor on, then `blanks` blanks, and moves back to the cursor.
  void redraw_tail(std::size_t blanks, std::string& echo) const;

  std::size_t max_length_;
  std::string line_;
  std::size_t cursor_ = 0;
  bool after_cr_ = false;
  bool altered_ = false;
  bool last_altered_ = false;
  Escape escape_ = Escape::kNone;
  std::string params_;  // of a CSI sequence under way
};

// The line editor as a connection drives it: typed bytes in, the echo and each finished line out.
class TypedInput {
 public:
  explicit TypedInput(std::size_t max_length) : editor_(max_length) {}

  // Takes the bytes at the front of `bytes` up to and including the first that ends a line (all
  // of them when none does), appending their echo to `echo`: nothing while masked or ignoring.
  // Returns the line when one ended, unless ignoring.
  std::optional<std::string> feed(std::string_view& bytes, std::string& echo) {
    std::optional<std::string> line = editor_.feed(bytes, masked || ignoring, echo);
    if (ignoring) return std::nullopt;
    return line;
  }
  // See LineInput::altered().
  bool altered() const { return editor_.altered(); }

  // While masked nothing typed is echoed (passwords).
  bool masked = false;
  // Typed lines are thrown away, and nothing echoed, while ignoring (a failed logon's pause).
  bool ignoring = false;

 private:
  LineInput editor_;
};

// Output text as a remote terminal takes it, over telnet and SSH alike: "\n" becomes CR LF, a
// lone CR becomes CR NUL.
std::string to_terminal_text(std::string_view text);

}  // namespace bbs

#endif  // BBSHOST_SERVER_LINE_INPUT_H_
