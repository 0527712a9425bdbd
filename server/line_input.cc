#include "server/line_input.h"

#include <string_view>

namespace bbs {

std::optional<std::string> LineInput::feed(char c, bool masked, std::string& echo) {
  const bool after_cr = after_cr_;
  after_cr_ = false;
  switch (c) {
    case '\r':
      after_cr_ = true;
      break;
    case '\n':
    case '\0':
      if (after_cr) return std::nullopt;  // second half of CR LF or CR NUL
      if (c == '\0') return std::nullopt;
      break;
    case '\b':
    case '\x7f':
      if (!line_.empty()) {
        line_.pop_back();
        if (!masked) echo += "\b \b";
      }
      return std::nullopt;
    default: {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte > 0x7e || line_.size() >= max_length_) return std::nullopt;
      line_ += c;
      if (!masked) echo += c;
      return std::nullopt;
    }
  }
  echo += "\r\n";
  std::string line;
  line.swap(line_);
  return line;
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
