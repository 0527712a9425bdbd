// printf_format.cc: printf placeholders filled type-safely from a module's arguments.
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "host/internal.h"
#include "host/runtime.h"

namespace bbs {

namespace {

// Wider fields or longer precisions are refused: they would let one message grow the output
// buffer without bound.
constexpr int kMaxFieldWidth = 256;

struct Placeholder {
  std::string_view text;   // as written, from '%' to the conversion letter
  std::string_view flags;  // a part of `text`
  int width = -1;
  int precision = -1;
  char conversion = 0;  // 0 when the text ends inside the placeholder
  bool star = false;    // '*' width or precision: would take an argument we cannot check
  bool too_wide = false;
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Switches rather than chains of comparisons: under the fuzzer each comparison is traced, and
// these run for every character of a placeholder.
bool is_flag(char c) {
  switch (c) {
    case '-':
    case '+':
    case ' ':
    case '#':
    case '0':
      return true;
    default:
      return false;
  }
}

bool is_length_modifier(char c) {
  switch (c) {
    case 'h':
    case 'l':
    case 'L':
    case 'q':
    case 'j':
    case 'z':
    case 't':
      return true;
    default:
      return false;
  }
}

// Reads digits at format[*at], stopping the value at a cap so that it cannot overflow.
int read_count(std::string_view format, std::size_t* at, bool* too_wide) {
  int value = 0;
  while (*at < format.size() && is_digit(format[*at])) {
    if (value <= kMaxFieldWidth) value = value * 10 + (format[*at] - '0');
    ++*at;
  }
  if (value > kMaxFieldWidth) *too_wide = true;
  return value;
}

// Parses the placeholder starting at format[start] == '%'; returns the index after it.
std::size_t parse_placeholder(std::string_view format, std::size_t start, Placeholder* p) {
  std::size_t at = start + 1;
  while (at < format.size() && is_flag(format[at])) ++at;
  p->flags = std::string_view(format.data() + start + 1, at - start - 1);
  if (at < format.size() && format[at] == '*') {
    p->star = true;
    ++at;
  } else if (at < format.size() && is_digit(format[at])) {
    p->width = read_count(format, &at, &p->too_wide);
  }
  if (at < format.size() && format[at] == '.') {
    ++at;
    if (at < format.size() && format[at] == '*') {
      p->star = true;
      ++at;
    } else {
      p->precision = read_count(format, &at, &p->too_wide);
    }
  }
  // Length modifiers mean nothing here: every number arrives as 64 bits.
  while (at < format.size() && is_length_modifier(format[at])) ++at;
  if (at < format.size()) p->conversion = format[at++];
  p->text = std::string_view(format.data() + start, at - start);
  return at;
}

// The placeholder as fmt's printf reads it: the flags, width and precision as written, without
// length modifiers, and `conversion`. Kept on the stack: this runs for every placeholder.
using Spec = fmt::basic_memory_buffer<char, 64>;

void printf_spec(const Placeholder& p, char conversion, Spec* spec) {
  spec->push_back('%');
  spec->append(p.flags);
  if (p.width >= 0) {
    const fmt::format_int width(p.width);
    spec->append(width.data(), width.data() + width.size());
  }
  if (p.precision >= 0) {
    const fmt::format_int precision(p.precision);
    spec->push_back('.');
    spec->append(precision.data(), precision.data() + precision.size());
  }
  spec->push_back(conversion);
}

bool is_integer_conversion(char c) {
  switch (c) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      return true;
    default:
      return false;
  }
}

// Appends "placeholder TEXT: " and the pieces of why (numbers in decimal) to *problem, after
// "; " when it holds one already. Pieces rather than a format: a text full of misfits notes
// each, and formatting each note costs more than appending its pieces.
template <class... T>
void note(std::string* problem, std::string_view placeholder, const T&... why) {
  if (problem == nullptr) return;
  problem->append(problem->empty() ? "placeholder " : "; placeholder ")
      .append(placeholder)
      .append(": ");
  (append_piece(problem, why), ...);
}

// Appends `text` to *out padded to `width`: with blanks on the left, or on the right for `left`,
// or with zeros after its sign for `zeros`.
void append_padded(std::string* out, std::string_view text, std::size_t width, bool left,
                   bool zeros) {
  if (text.size() >= width) {
    out->append(text);
    return;
  }
  const std::size_t pad = width - text.size();
  if (left) {
    out->append(text).append(pad, ' ');
  } else if (zeros) {
    const std::size_t sign = !text.empty() && text.front() == '-' ? 1 : 0;
    out->append(text.substr(0, sign)).append(pad, '0').append(text.substr(sign));
  } else {
    out->append(pad, ' ').append(text);
  }
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The placeholders a plain row is made of, written straight into *out, byte for byte as fmt's
// printf writes them: %s with '-' or '0' (which a text ignores), a width and a precision, of an
// ASCII text or a number; %d, %i and %u (of a number not below zero) with '-' or '0' and a
// width. A listing is a few of them a line, a million lines; every other placeholder, and a text
// whose width fmt measures by its characters, goes to fmt. false when it did not take `p`.
bool render_plain(const Placeholder& p, const HostArg& arg, bool integer, std::string* out) {
  bool left = false;
  bool zeros = false;
  for (const char flag : p.flags) {
    if (flag == '-') {
      left = true;
    } else if (flag == '0') {
      zeros = true;
    } else {
      return false;
    }
  }
  const std::size_t width = p.width > 0 ? static_cast<std::size_t>(p.width) : 0;
  if (integer) {
    const bool plain =
        p.conversion == 'd' || p.conversion == 'i' || (p.conversion == 'u' && arg.number >= 0);
    if (!plain || p.precision >= 0) return false;
    const fmt::format_int digits(arg.number);
    append_padded(out, std::string_view(digits.data(), digits.size()), width, left, zeros);
    return true;
  }
  const auto append_text = [&](std::string_view text) {
    if (p.precision >= 0) text = text.substr(0, static_cast<std::size_t>(p.precision));
    append_padded(out, text, width, left, false);
  };
  if (arg.kind != HostArg::kText) {
    const fmt::format_int digits(arg.number);
    append_text(std::string_view(digits.data(), digits.size()));
    return true;
  }
  const std::string_view text = arg.text != nullptr ? std::string_view(arg.text) : "";
  if (!is_ascii(text)) return false;
  append_text(text);
  return true;
}

// Appends the placeholder filled from `arg` (nullptr: none left) to *out and returns true; or,
// when it does not fit, says why in *problem and returns false with *out as it was.
bool render(const Placeholder& p, const HostArg* arg, int index, std::string* out,
            std::string* problem) {
  if (p.conversion == 0) {
    note(problem, p.text, "unfinished placeholder");
    return false;
  }
  if (p.star) {
    note(problem, p.text, "'*' width or precision is not supported");
    return false;
  }
  if (p.too_wide) {
    note(problem, p.text, "width or precision above ", kMaxFieldWidth);
    return false;
  }
  const bool integer = is_integer_conversion(p.conversion);
  if (!integer && p.conversion != 's') {
    note(problem, p.text, "conversion not supported");
    return false;
  }
  if (arg == nullptr) {
    note(problem, p.text, "no argument ", index + 1, " for it");
    return false;
  }
  if (integer && arg->kind != HostArg::kInt) {
    note(problem, p.text, "argument ", index + 1, " is a text, not a number");
    return false;
  }
  if (render_plain(p, *arg, integer, out)) return true;
  Spec spec;
  try {
    if (integer) {
      printf_spec(p, p.conversion == 'i' ? 'd' : p.conversion, &spec);
      out->append(fmt::sprintf(fmt::string_view(spec.data(), spec.size()),
                               static_cast<long long>(arg->number)));
      return true;
    }
    printf_spec(p, 's', &spec);
    // %s prints a number as its decimal text; a text is never read as a number.
    if (arg->kind == HostArg::kText) {
      const char* text = arg->text != nullptr ? arg->text : "";
      out->append(fmt::sprintf(fmt::string_view(spec.data(), spec.size()), std::string_view(text)));
    } else {
      const fmt::format_int number(arg->number);
      out->append(fmt::sprintf(fmt::string_view(spec.data(), spec.size()),
                               std::string_view(number.data(), number.size())));
    }
    return true;
  } catch (const fmt::format_error& e) {
    note(problem, p.text, e.what());
    return false;
  }
}

}  // namespace

void format_printf_to(std::string* out, std::string_view format, const HostArg* args, int count,
                      std::string* problem) {
  if (args == nullptr || count < 0) count = 0;
  int next_arg = 0;
  std::size_t at = 0;
  while (at < format.size()) {
    const std::size_t percent = format.find('%', at);
    if (percent == std::string_view::npos) {
      out->append(format.data() + at, format.size() - at);
      break;
    }
    out->append(format.data() + at, percent - at);
    if (percent + 1 < format.size() && format[percent + 1] == '%') {
      out->push_back('%');
      at = percent + 2;
      continue;
    }
    Placeholder p;
    at = parse_placeholder(format, percent, &p);
    // Every placeholder but an unfinished one stands for an argument, fitting or not, so that
    // one bad placeholder does not shift the arguments of those after it.
    const int index = next_arg;
    if (p.conversion != 0) ++next_arg;
    const HostArg* arg = index < count ? &args[index] : nullptr;
    if (!render(p, arg, index, out, problem)) out->append("<?").append(p.text).push_back('>');
  }
}

std::string format_printf(std::string_view format, const HostArg* args, int count,
                          std::string* problem) {
  std::string out;
  out.reserve(format.size());
  format_printf_to(&out, format, args, count, problem);
  return out;
}

}  // namespace bbs
