#include "server/line_input.h"

namespace bbs {

namespace {

// Longer parameters than any editing key has: the sequence is dropped as it stands.
constexpr std::size_t kMaxEscapeParams = 8;

}  // namespace

std::optional<std::string> LineInput::feed(char c, bool masked, std::string& echo) {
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
      return std::nullopt;
    } else if (escape_ == Escape::kSs3) {
      escape_ = Escape::kNone;
      end_escape(c, masked, echo);
      return std::nullopt;
    } else if (byte >= 0x40 && byte <= 0x7e) {  // the final byte of a CSI sequence
      escape_ = Escape::kNone;
      end_escape(c, masked, echo);
      return std::nullopt;
    } else {
      if (byte < 0x20 || byte > 0x3f || params_.size() >= kMaxEscapeParams) {
        escape_ = Escape::kNone;
        altered_ = true;
      } else {
        params_ += c;
      }
      return std::nullopt;
    }
  }
  switch (c) {
    case '\r':
      after_cr_ = true;
      break;
    case '\n':
      if (after_cr) return std::nullopt;  // second half of CR LF
      break;
    case '\0':
      return std::nullopt;  // second half of CR NUL, or nothing at all
    case '\x1b':
      escape_ = Escape::kEsc;
      return std::nullopt;
    case '\b':
    case '\x7f':
      erase_before(masked, echo);
      return std::nullopt;
    default:
      if (byte < 0x20 || byte > 0x7e || line_.size() >= max_length_) {
        altered_ = true;
      } else {
        insert(c, masked, echo);
      }
      return std::nullopt;
  }
  echo += "\r\n";
  std::string line;
  line.swap(line_);
  cursor_ = 0;
  last_altered_ = altered_;
  altered_ = false;
  return line;
}

void LineInput::end_escape(char final, bool masked, std::string& echo) {
  // CSI n ~ keys: 1 and 7 Home, 4 and 8 End, 3 Delete; the rest end with a letter.
  if (final == '~') {
    if (params_ == "1" || params_ == "7") {
      move_to(0, masked, echo);
    } else if (params_ == "4" || params_ == "8") {
      move_to(line_.size(), masked, echo);
    } else if (params_ == "3") {
      erase_at(masked, echo);
    } else {
      altered_ = true;
    }
    return;
  }
  // Letter keys carry no parameters, or a modifier ("1;5C" for control-right).
  if (!params_.empty() && params_.rfind("1;", 0) != 0) {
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

void LineInput::insert(char c, bool masked, std::string& echo) {
  line_.insert(cursor_, 1, c);
  ++cursor_;
  if (masked) return;
  echo += c;
  redraw_tail(0, echo);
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
  echo.append(blanks, ' ');
  echo.append(line_.size() - cursor_ + blanks, '\b');
}

std::string to_network_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      out += "\r\n";
    } else if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        out += "\r\n";
        ++i;
      } else {
        out += '\r';
        out += '\0';
      }
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace bbs
