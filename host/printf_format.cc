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

// ---- Plain placeholders ----
// The placeholders a listing's rows are made of, written straight into the output, byte for byte
// as fmt's printf writes them: %s with '-' or '0' (which a text ignores), a width and a
// precision, of an ASCII text or a number; %d, %i and %u (of a number not below zero) with '-' or
// '0' and a width. A listing is a few of them a line, a million lines; every other placeholder,
// and a text whose width fmt measures by its characters, goes to fmt.

// Whether `p` is plain by what it is written as; *part then holds how it is filled (not its
// argument's index).
bool plain_placeholder(const Placeholder& p, RowPlan::Part* part) {
  if (p.conversion == 0 || p.star || p.too_wide) return false;
  const bool integer = p.conversion == 'd' || p.conversion == 'i' || p.conversion == 'u';
  if ((!integer && p.conversion != 's') || (integer && p.precision >= 0)) return false;
  for (const char flag : p.flags) {
    if (flag == '-') {
      part->left = true;
    } else if (flag == '0') {
      part->zeros = integer;  // a text is padded with blanks
    } else {
      return false;
    }
  }
  part->width = static_cast<std::uint16_t>(p.width > 0 ? p.width : 0);
  part->precision = p.precision;
  part->conversion = p.conversion;
  return true;
}

bool is_ascii(const char* text, std::size_t size) {
  // Every byte looked at, without a branch each, so that the loop is a few vector instructions.
  unsigned char bits = 0;
  for (std::size_t i = 0; i < size; ++i) bits |= static_cast<unsigned char>(text[i]);
  return bits < 0x80;
}

// A plain placeholder's text before its padding. A plain struct (no string_view, whose
// constructor would clear each of an array of them): filled before it is read.
struct Filled {
  const char* data;
  std::size_t size;
  char digits[24];  // a number's decimal text, which `data` then points at
};

// Fills *f from `arg` for the plain placeholder `part`; false when the argument does not fit it
// the plain way (a text for a number, a text not all ASCII, a number below zero for %u).
bool plain_text(const RowPlan::Part& part, const HostArg& arg, Filled* f) {
  if (arg.kind == HostArg::kText && part.conversion == 's') {
    f->data = arg.text != nullptr ? arg.text : "";
    f->size = std::strlen(f->data);
    if (!is_ascii(f->data, f->size)) return false;
  } else if (arg.kind == HostArg::kInt && (part.conversion != 'u' || arg.number >= 0)) {
    // A number, for %d, %i, %u or as the decimal text %s shows.
    const fmt::format_int digits(arg.number);
    std::memcpy(f->digits, digits.data(), digits.size());
    f->data = f->digits;
    f->size = digits.size();
  } else {
    return false;
  }
  if (part.precision >= 0) f->size = std::min(f->size, static_cast<std::size_t>(part.precision));
  return true;
}

// How many bytes `f` takes padded.
std::size_t padded_size(const RowPlan::Part& part, const Filled& f) {
  return std::max<std::size_t>(f.size, part.width);
}

// Writes `f` padded to the part's width at `to`: with blanks on the left, or on the right for
// `left`, or with zeros after its sign for `zeros`. Returns the end of what it wrote.
char* write_padded(char* to, const RowPlan::Part& part, const Filled& f) {
  const std::size_t pad = part.width > f.size ? part.width - f.size : 0;
  if (pad == 0 || part.left) {
    std::memcpy(to, f.data, f.size);
    std::memset(to + f.size, ' ', pad);
  } else if (part.zeros) {
    const std::size_t sign = f.size > 0 && f.data[0] == '-' ? 1 : 0;
    std::memcpy(to, f.data, sign);
    std::memset(to + sign, '0', pad);
    std::memcpy(to + sign + pad, f.data + sign, f.size - sign);
  } else {
    std::memset(to, ' ', pad);
    std::memcpy(to + pad, f.data, f.size);
  }
  return to + f.size + pad;
}

// One placeholder the plain way, appended to *out; false when it is not plain or its argument
// does not fit it so.
bool render_plain(const Placeholder& p, const HostArg& arg, std::string* out) {
  RowPlan::Part part;
  Filled f;  // NOLINT(cppcoreguidelines-pro-type-member-init): filled by plain_text
  if (!plain_placeholder(p, &part) || !plain_text(part, arg, &f)) return false;
  const std::size_t before = out->size();
  out->resize(before + padded_size(part, f));
  write_padded(out->data() + before, part, f);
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
  if (render_plain(p, *arg, out)) return true;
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

// The plan of `format`: its parts when every placeholder is plain, else plain == false.
void make_plan(std::string_view format, RowPlan* plan) {
  plan->format.assign(format);
  plan->parts.clear();
  plan->plain = false;
  const auto literal = [&](std::size_t from, std::size_t to) {
    if (to == from) return;
    // Next to a literal before it (text, then "%" of "%%"): one part.
    if (!plan->parts.empty() && plan->parts.back().arg < 0 &&
        plan->parts.back().offset + plan->parts.back().size == from) {
      plan->parts.back().size += static_cast<std::uint32_t>(to - from);
      return;
    }
    RowPlan::Part part;
    part.offset = static_cast<std::uint32_t>(from);
    part.size = static_cast<std::uint32_t>(to - from);
    plan->parts.push_back(part);
  };
  if (format.size() > UINT32_MAX) return;
  int next_arg = 0;
  std::size_t at = 0;
  while (at < format.size()) {
    std::size_t percent = format.find('%', at);
    if (percent == std::string_view::npos) percent = format.size();
    // "%%" is the literal '%' it starts with.
    const bool escaped = percent + 1 < format.size() && format[percent + 1] == '%';
    literal(at, percent + (escaped ? 1 : 0));
    if (percent == format.size()) break;
    if (escaped) {
      at = percent + 2;
      continue;
    }
    Placeholder p;
    at = parse_placeholder(format, percent, &p);
    RowPlan::Part part;
    if (!plain_placeholder(p, &part) || next_arg == RowPlan::kMaxFields) return;
    part.arg = next_arg++;
    plan->parts.push_back(part);
  }
  plan->literal_bytes = 0;
  for (const RowPlan::Part& part : plan->parts) plan->literal_bytes += part.size;
  plan->plain = true;
}

// Writes the row of `plan` into *out, as render_plain writes each placeholder; false, with *out
// as it was, when an argument does not fit its placeholder the plain way (a missing one, a text
// for a number, a text not all ASCII, a number below zero for %u): the message then goes the way
// placeholder by placeholder, which writes and tells what does not fit.
bool write_planned(const RowPlan& plan, std::string* out, const HostArg* args, int count) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): each is filled before it is read
  Filled filled[RowPlan::kMaxFields];
  // Every argument checked and measured first, then the row written in one go.
  std::size_t size = plan.literal_bytes;
  std::size_t field = 0;
  for (const RowPlan::Part& part : plan.parts) {
    if (part.arg < 0) continue;
    Filled& f = filled[field++];
    if (part.arg >= count || !plain_text(part, args[part.arg], &f)) return false;
    size += padded_size(part, f);
  }
  const std::size_t before = out->size();
  out->resize(before + size);
  char* to = out->data() + before;
  const char* format = plan.format.data();
  field = 0;
  for (const RowPlan::Part& part : plan.parts) {
    if (part.arg < 0) {
      std::memcpy(to, format + part.offset, part.size);
      to += part.size;
    } else {
      to = write_padded(to, part, filled[field++]);
    }
  }
  return true;
}

}  // namespace

void format_printf_to(std::string* out, std::string_view format, const HostArg* args, int count,
                      std::string* problem, RowPlan* plan) {
  if (args == nullptr || count < 0) count = 0;
  bool planned = plan->format == format;
  if (!planned) {
    // Planned when met twice running: the texts of a menu, each written once, are not.
    planned = plan->last_seen == format.data() && plan->last_seen_size == format.size();
    plan->last_seen = format.data();
    plan->last_seen_size = format.size();
    if (planned) make_plan(format, plan);
  }
  if (planned && plan->plain && write_planned(*plan, out, args, count)) return;
  format_printf_to(out, format, args, count, problem);
}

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
