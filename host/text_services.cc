// text_services.cc: dates as text, numbers as text, and text comparison for modules.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "host/ascii.h"
#include "host/bbshost.h"

namespace {

constexpr int kFirstYear = 1980;
constexpr int kLastYear = 2107;  // the last year the 7-bit year field holds

// Reads 1 to max_digits digits at text[*at] into *value; false when there are none or more.
bool read_field(std::string_view text, std::size_t* at, std::size_t max_digits, int* value,
                std::size_t* digits) {
  const std::size_t start = *at;
  int v = 0;
  while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') {
    if (*at - start == max_digits) return false;
    v = v * 10 + (text[*at] - '0');
    ++*at;
  }
  *digits = *at - start;
  *value = v;
  return *digits > 0;
}

}  // namespace

extern "C" {

const char* date_to_text(PackedDate date) noexcept {
  static char text[16];
  // MM/DD/YY written digit by digit: every field is below 100, and a listing writes two dates a
  // line, which a printf each would cost more than the rest of the line.
  const unsigned fields[] = {(date >> 5) & 0x0fu, date & 0x1fu,
                             (static_cast<unsigned>(kFirstYear) + (date >> 9u)) % 100u};
  char* at = text;
  for (const unsigned field : fields) {
    if (at != text) *at++ = '/';
    *at++ = static_cast<char>('0' + field / 10);
    *at++ = static_cast<char>('0' + field % 10);
  }
  *at = '\0';
  return text;
}

// 0 stands for every text that is no date: its month field is 0, which no valid date has.
PackedDate text_to_date(const char* text) noexcept {
  if (text == nullptr) return 0;
  const std::string_view t(text);
  std::size_t at = 0;
  std::size_t digits = 0;
  int month = 0;
  int day = 0;
  int year = 0;
  if (!read_field(t, &at, 2, &month, &digits) || at >= t.size() || t[at++] != '/') return 0;
  if (!read_field(t, &at, 2, &day, &digits) || at >= t.size() || t[at++] != '/') return 0;
  if (!read_field(t, &at, 4, &year, &digits) || at != t.size()) return 0;
  if (digits == 2) {
    year += year >= 80 ? 1900 : 2000;
  } else if (digits != 4) {
    return 0;
  }
  // A day such as 31 April fits the fields and is left to the date check to refuse; values
  // that do not fit the fields at all would turn into another, valid date.
  if (year < kFirstYear || year > kLastYear || month < 1 || month > 12 || day < 1 || day > 31) {
    return 0;
  }
  return static_cast<PackedDate>(((year - kFirstYear) << 9) | (month << 5) | day);
}

const char* number_to_text(std::int32_t n) noexcept {
  static char text[16];
  const auto result = std::to_chars(text, text + sizeof text - 1, n);
  *result.ptr = '\0';
  return text;
}

int same_text(const char* a, const char* b) noexcept {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  for (;; ++a, ++b) {
    if (bbs::fold_ascii(*a) != bbs::fold_ascii(*b)) return 0;
    if (*a == '\0') return 1;
  }
}

void copy_bounded(char* dst, const char* src, std::size_t size) noexcept {
  if (dst == nullptr || size == 0) return;
  if (src == nullptr) src = "";
  const std::size_t n = strnlen(src, size - 1);
  std::memmove(dst, src, n);
  dst[n] = '\0';
}

}  // extern "C"
