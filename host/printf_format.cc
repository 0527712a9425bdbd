// printf_format.cc: printf placeholders filled type-safely from a module's arguments.
#include <cstring>
#include <string>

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
  std::string_view text;  // as written, from '%' to the conversion letter
  std::string flags;
  int width = -1;
  int precision = -1;
  char conversion = 0;  // 0 when the text ends inside the placeholder
  bool star = false;    // '*' width or precision: would take an argument we cannot check
  bool too_wide = false;
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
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
  while (at < format.size() && std::strchr("-+ #0", format[at]) != nullptr && format[at] != 0) {
    p->flags += format[at++];
  }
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
  while (at < format.size() && std::strchr("hlLqjzt", format[at]) != nullptr && format[at] != 0) {
    ++at;
  }
  if (at < format.size()) p->conversion = format[at++];
  p->text = format.substr(start, at - start);
  return at;
}

std::string printf_spec(const Placeholder& p, char conversion) {
  std::string spec = "%" + p.flags;
  if (p.width >= 0) spec += std::to_string(p.width);
  if (p.precision >= 0) spec += "." + std::to_string(p.precision);
  spec += conversion;
  return spec;
}

bool is_integer_conversion(char c) {
  return c != 0 && std::strchr("diuxXo", c) != nullptr;
}

void note(std::string* problem, const std::string& text) {
  if (problem == nullptr) return;
  if (!problem->empty()) *problem += "; ";
  *problem += text;
}

// The placeholder filled from `arg` (nullptr: none left), or "" with *why set when it does not
// fit.
std::string render(const Placeholder& p, const HostArg* arg, int index, std::string* why) {
  if (p.conversion == 0) {
    *why = "unfinished placeholder";
    return {};
  }
  if (p.star) {
    *why = "'*' width or precision is not supported";
    return {};
  }
  if (p.too_wide) {
    *why = fmt::format("width or precision above {}", kMaxFieldWidth);
    return {};
  }
  const bool integer = is_integer_conversion(p.conversion);
  if (!integer && p.conversion != 's') {
    *why = "conversion not supported";
    return {};
  }
  if (arg == nullptr) {
    *why = fmt::format("no argument {} for it", index + 1);
    return {};
  }
  try {
    if (integer) {
      if (arg->kind != HostArg::kInt) {
        *why = fmt::format("argument {} is a text, not a number", index + 1);
        return {};
      }
      const char conversion = p.conversion == 'i' ? 'd' : p.conversion;
      return fmt::sprintf(printf_spec(p, conversion), static_cast<long long>(arg->number));
    }
    // %s prints a number as its decimal text; a text is never read as a number.
    const std::string number_text = std::to_string(arg->number);
    const char* text = arg->kind == HostArg::kText ? arg->text : number_text.c_str();
    return fmt::sprintf(printf_spec(p, 's'), std::string_view(text != nullptr ? text : ""));
  } catch (const fmt::format_error& e) {
    *why = e.what();
    return {};
  }
}

}  // namespace

std::string format_printf(std::string_view format, const HostArg* args, int count,
                          std::string* problem) {
  if (args == nullptr || count < 0) count = 0;
  std::string out;
  out.reserve(format.size());
  int next_arg = 0;
  std::size_t at = 0;
  while (at < format.size()) {
    const std::size_t percent = format.find('%', at);
    if (percent == std::string_view::npos) {
      out.append(format.substr(at));
      break;
    }
    out.append(format.substr(at, percent - at));
    if (percent + 1 < format.size() && format[percent + 1] == '%') {
      out += '%';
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
    std::string why;
    std::string filled = render(p, arg, index, &why);
    if (why.empty()) {
      out += filled;
    } else {
      out += "<?";
      out.append(p.text);
      out += '>';
      note(problem, fmt::format("placeholder {}: {}", p.text, why));
    }
  }
  return out;
}

}  // namespace bbs
