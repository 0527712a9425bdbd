#include "server/pager.h"

namespace bbs {

void Pager::set_screen(unsigned columns, unsigned rows) {
  columns_ = columns;
  rows_ = rows;
}

std::size_t Pager::fits(std::string_view text) {
  // The prompt takes the last row.
  const unsigned page = rows_ > 1 ? rows_ - 1 : 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      column_ = 0;
      if (++used_rows_ >= page) return i + 1;
    } else if (byte == '\r') {
      column_ = 0;
    } else if (byte >= 0x20 && (byte < 0x80 || byte >= 0xc0)) {
      // A character (a UTF-8 sequence counts at its first byte); past the last column the
      // terminal wraps it onto the next row.
      if (columns_ > 0 && column_ >= columns_) {
        column_ = 0;
        if (++used_rows_ >= page) return i;
      }
      ++column_;
    }
  }
  return text.size();
}

void Pager::write(std::string_view text, std::string& show) {
  if (paused_) {
    held_.append(text);
    return;
  }
  if (rows_ == 0 || non_stop_) {
    show.append(text);
    return;
  }
  const std::size_t n = fits(text);
  show.append(text.substr(0, n));
  if (n < text.size()) {
    held_.assign(text.substr(n));
    held_from_ = 0;
    pause(show);
  }
}

void Pager::show_held(std::string& show) {
  const std::string_view rest = std::string_view(held_).substr(held_from_);
  const std::size_t n = non_stop_ || rows_ == 0 ? rest.size() : fits(rest);
  show.append(rest.substr(0, n));
  held_from_ += n;
  if (held() > 0) {
    pause(show);
  } else {
    held_.clear();
    held_.shrink_to_fit();
    held_from_ = 0;
  }
}

void Pager::pause(std::string& show) {
  paused_ = true;
  show.append(kPrompt);
}

void Pager::end_prompt(std::string& show) {
  paused_ = false;
  used_rows_ = 0;
  column_ = 0;
  show += '\r';
  show.append(kPrompt.size(), ' ');
  show += '\r';
}

bool Pager::take(char typed, std::string& show) {
  if (!paused_) {
    const bool rest_of_enter = after_cr_ && (typed == '\n' || typed == '\0');
    after_cr_ = false;
    return rest_of_enter;
  }
  if (after_cr_ && (typed == '\n' || typed == '\0')) {
    after_cr_ = false;  // the rest of the Enter that showed this page
    return true;
  }
  after_cr_ = typed == '\r';
  switch (typed) {
    case '\r':
    case '\n':
    case ' ':
    case 'c':
    case 'C':
      end_prompt(show);
      show_held(show);
      break;
    case 's':
    case 'S':
    case 'q':
    case 'Q':
    case '\x03': {
      end_prompt(show);
      const std::string_view rest = std::string_view(held_).substr(held_from_);
      const std::size_t last_end = rest.rfind('\n');
      show.append(last_end == std::string_view::npos ? rest : rest.substr(last_end + 1));
      held_.clear();
      held_.shrink_to_fit();
      held_from_ = 0;
      break;
    }
    case 'n':
    case 'N':
      end_prompt(show);
      non_stop_ = true;
      show_held(show);
      break;
    default:  // anything else leaves the prompt standing
      break;
  }
  return true;
}

void Pager::line_typed() {
  used_rows_ = 0;
  column_ = 0;
  non_stop_ = false;
}

void Pager::release(std::string& show) {
  if (paused_) end_prompt(show);
  show.append(std::string_view(held_).substr(held_from_));
  held_.clear();
  held_from_ = 0;
}

}  // namespace bbs
