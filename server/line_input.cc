#include "server/line_input.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace bbs {

namespace {

// Longer parameters than any editing key has: the sequence is dropped as it stands.
constexpr std::size_t kMaxEscapeParams = 8;

// What a byte outside an escape sequence is: a character of the line, a byte that is dropped
// (which alters the line), a NUL (nothing at all), or a line end or an editing key.
enum class Kind : unsigned char { kPrintable, kDropped, kNothing, kEditing };

// A look-up, so that a run of bytes of one kind costs one comparison a byte.
constexpr std::array<Kind, 256> kKinds = [] {
  std::array<Kind, 256> kinds{};
  for (std::size_t byte = 0; byte < kinds.size(); ++byte) {
    kinds[byte] = byte >= 0x20 && byte <= 0x7e ? Kind::kPrintable : Kind::kDropped;
  }
  kinds[0] = Kind::kNothing;
  for (const char c : {'\r', '\n', '\x1b', '\b', '\x7f'}) {
    kinds[static_cast<unsigned char>(c)] = Kind::kEditing;
  }
  return kinds;
}();

Kind kind_of(char c) {
  return kKinds[static_cast<unsigned char>(c)];
}

}  // namespace

std::optional<std::string> LineInput::feed(char c, bool masked, std::string& echo) {
  std::string line;
  if (step(c, masked, echo, line)) return line;
  return std::nullopt;
}

bool LineInput::step(char c, bool masked, std::string& echo, std::string& line) {
  const bool after_cr = after_cr_;
  after_cr_ = false;
  const auto byte = static_cast<unsigned char>(c);
  if (escape_ != Escape::kNone) {
    // A line end or a new escape breaks off the sequence; it counts as itself.
    if (c == '\r' || c == '\n' || c == '\x1b') {
      escape_ = Escape::kNone;
      altered_ = true;
    } else if (escape_ == Escape::kEsc) {
      escape_ = c == '[' ? Escape::kCsi : c == 'O' ? Escape::kSs3 : Escape::kNone;
      params_.clear();
      if (escape_ == Escape::kNone) altered_ = true;  // a two-byte sequence
      return false;
    } else if (escape_ == Escape::kSs3) {
      escape_ = Escape::kNone;
      end_escape(c, masked, echo);
      return false;
    } else if (byte >= 0x40 && byte <= 0x7e) {  // the final byte of a CSI sequence
      escape_ = Escape::kNone;
      end_escape(c, masked, echo);
      return false;
    } else {
      if (byte < 0x20 || byte > 0x3f || params_.size() >= kMaxEscapeParams) {
        escape_ = Escape::kNone;
        altered_ = true;
      } else {
        params_ += c;
      }
      return false;
    }
  }
  switch (c) {
    case '\r':
      after_cr_ = true;
      break;
    case '\n':
      if (after_cr) return false;  // second half of CR LF
      break;
    case '\0':
      // The second half of CR NUL is nothing; any other NUL was typed, and is dropped.
      if (!after_cr) altered_ = true;
      return false;
    case '\x1b':
      escape_ = Escape::kEsc;
      return false;
    case '\b':
    case '\x7f':
      erase_before(masked, echo);
      return false;
    default:
      if (byte < 0x20 || byte > 0x7e || line_.size() >= max_length_) {
        altered_ = true;
      } else {
        insert({&c, 1}, masked, echo);
      }
      return false;
  }
  echo.append("\r\n", 2);
  // Copied out, so that the next line has the room this one made.
  line.assign(line_);
  line_.clear();
  cursor_ = 0;
  last_altered_ = altered_;
  altered_ = false;
  return true;
}

std::optional<std::string> LineInput::feed(std::string_view& bytes, bool masked,
                                           std::string& echo) {
  const char* at = bytes.data();
  const char* const end = at + bytes.size();
  std::string line;
  while (at != end) {
    const char* const run_end = escape_ == Escape::kNone ? take_run(at, end, masked, echo) : at;
    if (run_end != at) {
      at = run_end;
    } else if (step(*at++, masked, echo, line)) {
      bytes.remove_prefix(static_cast<std::size_t>(at - bytes.data()));
      return line;
    }
  }
  bytes = {};
  return std::nullopt;
}

const char* LineInput::take_run(const char* from, const char* end, bool masked, std::string& echo) {
  const char* at = from;
  const Kind kind = kind_of(*at);
  if (kind == Kind::kEditing) return from;
  do ++at;
  while (at != end && kind_of(*at) == kind);
  const auto run = static_cast<std::size_t>(at - from);
  switch (kind) {
    case Kind::kPrintable: {
      const std::size_t kept = std::min(run, max_length_ - std::min(line_.size(), max_length_));
      if (kept > 0) insert({from, kept}, masked, echo);
      if (kept < run) altered_ = true;
      break;
    }
    case Kind::kDropped:
      altered_ = true;
      break;
    case Kind::kNothing:
      // NULs: the first one right after a CR is the second half of CR NUL; any other was typed.
      if (!after_cr_ || run > 1) altered_ = true;
      break;
    case Kind::kEditing:
      break;
  }
  after_cr_ = false;
  return at;
}

void LineInput::end_escape(char final, bool masked, std::string& echo) {
  // CSI n ~ keys: 1 and 7 Home, 4 and 8 End, 3 Delete; the rest end with a letter.
  if (final == '~') {
    switch (params_.size() == 1 ? params_[0] : '\0') {
      case '1':
      case '7':
        move_to(0, masked, echo);
        break;
      case '4':
      case '8':
        move_to(line_.size(), masked, echo);
        break;
      case '3':
        erase_at(masked, echo);
        break;
      default:
        altered_ = true;
        break;
    }
    return;
  }
  // Letter keys carry no parameters, or a modifier ("1;5C" for control-right).
  if (!params_.empty() && !std::string_view(params_).starts_with("1;")) {
    altered_ = true;
    return;
  }
  switch (final) {
    case 'A':
    case 'B':
      break;  // no history to move through
    case 'C':
      if (cursor_ < line_.size()) move_to(cursor_ + 1, masked, echo);
      break;
    case 'D':
      if (cursor_ > 0) move_to(cursor_ - 1, masked, echo);
      break;
    case 'H':
      move_to(0, masked, echo);
      break;
    case 'F':
      move_to(line_.size(), masked, echo);
      break;
    default:
      altered_ = true;
      break;
  }
}

void LineInput::insert(std::string_view chars, bool masked, std::string& echo) {
  const std::size_t tail = line_.size() - cursor_;
  if (tail == 0) {
    line_.append(chars);
    cursor_ += chars.size();
    if (!masked) echo.append(chars);
    return;
  }
  line_.insert(cursor_, chars);
  cursor_ += chars.size();
  if (masked) return;
  // Each character typed in the middle of the line is echoed with the rest of the line, and the
  // cursor moved back over that: the same rest after each of them.
  std::size_t at = echo.size();
  echo.resize(at + chars.size() * (1 + 2 * tail));
  char* out = echo.data() + at;
  for (const char c : chars) {
    *out++ = c;
    std::memcpy(out, line_.data() + cursor_, tail);
    out += tail;
    std::memset(out, '\b', tail);
    out += tail;
  }
}

void LineInput::erase_before(bool masked, std::string& echo) {
  if (cursor_ == 0) return;
  --cursor_;
  line_.erase(cursor_, 1);
  if (masked) return;
  echo += '\b';
  redraw_tail(1, echo);
}

void LineInput::erase_at(bool masked, std::string& echo) {
  if (cursor_ >= line_.size()) return;
  line_.erase(cursor_, 1);
  if (!masked) redraw_tail(1, echo);
}

void LineInput::move_to(std::size_t at, bool masked, std::string& echo) {
  if (!masked) {
    if (at < cursor_) {
      echo.append(cursor_ - at, '\b');
    } else {
      echo.append(line_, cursor_, at - cursor_);
    }
  }
  cursor_ = at;
}

void LineInput::redraw_tail(std::size_t blanks, std::string& echo) const {
  echo.append(line_, cursor_);
  if (blanks > 0) echo.append(blanks, ' ');
  echo.append(line_.size() - cursor_ + blanks, '\b');
}

std::string to_terminal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 2);
  // Copied a stretch at a time, from one line end (LF, CR LF or a lone CR) to the next.
  std::size_t from = 0;
  std::size_t lf = text.find('\n');
  std::size_t cr = text.find('\r');
  while (lf != std::string_view::npos || cr != std::string_view::npos) {
    const std::size_t at = std::min(lf, cr);
    out.append(text.data() + from, at - from);
    if (at == cr && at + 1 != lf) {
      out.append("\r\0", 2);
      from = at + 1;
    } else {
      out.append("\r\n", 2);
      from = lf + 1;
      lf = text.find('\n', from);
    }
    if (cr < from) cr = text.find('\r', from);
  }
  out.append(text.data() + from, text.size() - from);
  return out;
}

}  // namespace bbs
