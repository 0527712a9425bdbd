// messages.cc: printf placeholders filled type-safely, and the message-file compiler.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/printf.h>
#include <toml++/toml.h>

#include "host/internal.h"
#include "host/message_file.h"
#include "host/runtime.h"
#include "module/catalogue.h"

namespace bbs {

// ---- Placeholders ---------------------------------------------------------------------------

namespace {

// Wider fields or longer precisions are refused: they would let one message grow the output
// buffer without bound.
constexpr int kMaxFieldWidth = 256;

// One parsed '%' item, filled by parse_placeholder and judged by render. A width or precision of
// -1 means none was written, and printf_spec then leaves it out; 0 is a real value.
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
    // Once the value passes the cap, later digits are skipped but still consumed. "99999" stops at
    // 999, sets *too_wide, and leaves *at after the last digit, so the conversion letter is still
    // found.
    if (value <= kMaxFieldWidth) value = value * 10 + (format[*at] - '0');
    ++*at;
  }
  if (value > kMaxFieldWidth) *too_wide = true;
  return value;
}

// Parses the placeholder starting at format[start] == '%'; returns the index after it.
std::size_t parse_placeholder(std::string_view format, std::size_t start, Placeholder* p) {
  std::size_t at = start + 1;
  // strchr also matches the terminating NUL of its set, so a NUL in the format needs the separate
  // test or it would be taken as a flag.
  while (at < format.size() && std::strchr("-+ #0", format[at]) != nullptr && format[at] != 0) {
    p->flags += format[at++];
  }
  // The star is stepped over and not refused here, so that the whole placeholder is parsed and can
  // be shown as written when render refuses it.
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
      // A '.' with no digits after it gives precision 0, as in printf: "%.s" prints no characters
      // of its text.
      p->precision = read_count(format, &at, &p->too_wide);
    }
  }
  // Length modifiers mean nothing here: every number arrives as 64 bits.
  while (at < format.size() && std::strchr("hlLqjzt", format[at]) != nullptr && format[at] != 0) {
    ++at;
  }
  // At the end of the format the conversion stays 0, which render reports as unfinished.
  if (at < format.size()) p->conversion = format[at++];
  p->text = format.substr(start, at - start);
  return at;
}

// Rebuilds the placeholder from its checked parts, without the length modifiers: "%-5ld" is parsed
// as flags "-", width 5, conversion 'd', and comes out as "%-5d".
std::string printf_spec(const Placeholder& p, char conversion) {
  std::string spec = "%" + p.flags;
  if (p.width >= 0) spec += std::to_string(p.width);
  if (p.precision >= 0) spec += "." + std::to_string(p.precision);
  spec += conversion;
  return spec;
}

// The test for 0 is needed because strchr would find the terminator of the list and accept it.
bool is_integer_conversion(char c) {
  return c != 0 && std::strchr("diuxXo", c) != nullptr;
}

// Adds to what is already in *problem, separated by "; ", so one message can report several bad
// placeholders. A null problem means the caller does not want them.
void note(std::string* problem, const std::string& text) {
  if (problem == nullptr) return;
  if (!problem->empty()) *problem += "; ";
  *problem += text;
}

// The placeholder filled from `arg` (nullptr: none left), or "" with *why set when it does not
// fit.
std::string render(const Placeholder& p, const HostArg* arg, int index, std::string* why) {
  // The form of the placeholder is judged before its argument, so a malformed one is reported as
  // such even when the arguments have run out.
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
  // index counts from 0, the texts shown to the operator from 1.
  if (arg == nullptr) {
    *why = fmt::format("no argument {} for it", index + 1);
    return {};
  }
  // Whatever fmt rejects in the rebuilt placeholder becomes a reason in *why, so a bad message
  // does not throw format_error into the caller.
  try {
    if (integer) {
      if (arg->kind != HostArg::kInt) {
        *why = fmt::format("argument {} is a text, not a number", index + 1);
        return {};
      }
      // 'i' and 'd' mean the same when printing, so only 'd' is passed on.
      const char conversion = p.conversion == 'i' ? 'd' : p.conversion;
      return fmt::sprintf(printf_spec(p, conversion), static_cast<long long>(arg->number));
    }
    // %s prints a number as its decimal text; a text is never read as a number.
    const std::string number_text = std::to_string(arg->number);
    // number_text must outlive this pointer, which is why it is a named local and not a temporary.
    const char* text = arg->kind == HostArg::kText ? arg->text : number_text.c_str();
    // A null text prints as empty. Width and precision still apply: "%.3s" with "hello" gives
    // "hel".
    return fmt::sprintf(printf_spec(p, 's'), std::string_view(text != nullptr ? text : ""));
  } catch (const fmt::format_error& e) {
    *why = e.what();
    return {};
  }
}

}  // namespace

// Copies literal text and replaces placeholders from left to right. One that cannot be filled
// appears as "<?...>" and is noted in *problem: "%d of %s" with the single number 3 gives "3 of
// <?%s>" and "placeholder %s: no argument 2 for it". Arguments left over are not reported.
std::string format_printf(std::string_view format, const HostArg* args, int count,
                          std::string* problem) {
  // With no usable arguments the count becomes 0, so args is never indexed and each placeholder
  // that needs an argument reports it missing.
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
    // Only two adjacent percent signs make a literal one, and they use no argument. "%5%" goes
    // through parse_placeholder and is refused as an unsupported conversion.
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
    // The reason decides, not the filled text: an empty text argument rightly fills "%s" with
    // nothing.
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

// ---- The source ----------------------------------------------------------------------------

namespace {

constexpr int kMaxNumber = 9999;  // message and option numbers are 0..kMaxNumber

// The options the module reads, with whether each is a number; nothing else here knows them.
struct OptionUse {
  int number;
  bool numeric;
};
// An option missing from this list is reported as not used when a source sets it, so the list has
// to follow what the module reads. Only entries marked true have their value checked for being a
// number.
constexpr OptionUse kModuleOptions[] = {
    {vacat::kOptUserKey, false},        {vacat::kOptSysopKey, false},
    {vacat::kOptTimerSeconds, true},    {vacat::kOptReminderDays, true},
    {vacat::kOptMinVacationDays, true}, {vacat::kOptCreditPrice, true},
    {vacat::kOptDayPrice, true},
};

// Does not return, so callers use it in the middle of a function and rely on the condition it
// refused being false afterwards.
[[noreturn]] void source_error(const std::string& file, const toml::source_region& where,
                               const std::string& reason) {
  throw HostError(fmt::format("{}:{}: {}", file, where.begin.line, reason));
}

int key_number(const std::string& file, const toml::key& key, const char* what) {
  const std::string_view text = key.str();
  // The limit of nine digits keeps stoi within int: the largest value is 999999999. Signs and
  // spaces are refused too, as they are not digits.
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    source_error(file, key.source(), fmt::format("{} key \"{}\" is not a number", what, text));
  }
  // Leading zeros are accepted, so the distinct TOML keys "7" and "007" both give 7; read_entries
  // catches that as a duplicate.
  const int number = std::stoi(std::string(text));
  if (number > kMaxNumber) {
    source_error(file, key.source(),
                 fmt::format("{} number {} is out of range (0 to {})", what, number, kMaxNumber));
  }
  return number;
}

// Accepts one optional leading minus and then at least one digit: "-5" passes, while "-", "+5", ""
// and " 5" do not.
bool is_whole_number(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

void warn(std::string* warnings, const std::string& text) {
  if (warnings == nullptr) return;
  *warnings += text;
  *warnings += '\n';
}

// Fills `out` from one of the two tables; `lines` gets the source line of each entry.
void read_entries(const std::string& file, const toml::table& table, bool options,
                  std::map<int, std::string>* out, std::map<int, int>* lines) {
  const char* what = options ? "option" : "message";
  // The table is ordered by key text; errors read best in the order of the file.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  // Holds pointers into the table, not copies, so the table must stay unchanged while entries is
  // in use.
  for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
  // By key text "10" would come before "9". Sorting by position also means that the line named for
  // a duplicate is the earlier one in the file.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const toml::source_position& pa = a.first->source().begin;
    const toml::source_position& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  for (const auto& [key_ptr, node_ptr] : entries) {
    const toml::key& key = *key_ptr;
    const toml::node& node = *node_ptr;
    const int number = key_number(file, key, what);
    // The TOML parser refuses only keys with equal text, so the same number written in two ways
    // has to be caught here.
    if (out->count(number) != 0) {
      source_error(
          file, key.source(),
          fmt::format("{} {} is given twice (first on line {})", what, number, lines->at(number)));
    }
    std::string value;
    if (const auto* text = node.as_string()) {
      value = text->get();
    } else if (const auto* integer = node.as_integer(); options && integer != nullptr) {
      // An unquoted whole number is kept as decimal text, so 5 = 30 and 5 = "30" store the same
      // value "30". Messages get no such conversion: a number there falls to the refusal below.
      const std::int64_t v = integer->get();
      if (v < INT32_MIN || v > INT32_MAX) {
        source_error(file, node.source(), fmt::format("option {} is out of range", number));
      }
      value = std::to_string(v);
    } else {
      source_error(file, node.source(),
                   options ? fmt::format("option {} is neither a text nor a whole number", number)
                           : fmt::format("message {} is not a text", number));
    }
    // A C text ends at the first NUL; the rest would be lost without a word.
    if (value.find('\0') != std::string::npos) {
      source_error(file, node.source(),
                   fmt::format("{} {} contains a NUL character", what, number));
    }
    (*out)[number] = std::move(value);
    (*lines)[number] = static_cast<int>(key.source().begin.line);
  }
}

// Sample arguments of the kinds the module passes, to try each message with.
std::vector<HostArg> sample_args(const char* kinds) {
  std::vector<HostArg> args;
  // 'd' stands for a number; any other letter gets a text.
  for (const char* k = kinds; *k != 0; ++k) {
    args.push_back(*k == 'd' ? host_arg(1) : host_arg("01/02/97"));
  }
  return args;
}

// Compares both ways: what the module needs but the source lacks or has wrong, and what the source
// has but the module does not use. Everything found here is a warning; nothing stops the source
// from being compiled.
void check_against_catalogue(const std::string& file, const MessageTable& table,
                             const std::map<int, int>& message_lines,
                             const std::map<int, int>& option_lines, std::string* warnings) {
  std::set<int> known_messages;
  for (const vacat::MessageSpec& spec : vacat::kMessageSpecs) {
    known_messages.insert(spec.number);
    const auto found = table.messages.find(spec.number);
    if (found == table.messages.end()) {
      warn(warnings, fmt::format("{}: message {} is missing", file, spec.number));
      continue;
    }
    const std::vector<HostArg> args = sample_args(spec.args);
    std::string problem;
    // The message is rendered only for the problems it reports; the result is dropped. A message
    // that uses fewer arguments than it is given passes.
    format_printf(found->second, args.data(), static_cast<int>(args.size()), &problem);
    if (!problem.empty()) {
      // The lookup with at() cannot miss, since read_entries enters each number in the text map
      // and the line map together.
      warn(warnings, fmt::format("{}:{}: message {} (arguments \"{}\"): {}", file,
                                 message_lines.at(spec.number), spec.number, spec.args, problem));
    }
  }
  for (const auto& [number, text] : table.messages) {
    if (known_messages.count(number) == 0) {
      warn(warnings,
           fmt::format("{}:{}: message {} is not used", file, message_lines.at(number), number));
    }
  }

  std::set<int> known_options;
  for (const OptionUse& use : kModuleOptions) {
    known_options.insert(use.number);
    const auto found = table.options.find(use.number);
    if (found == table.options.end()) {
      warn(warnings, fmt::format("{}: option {} is missing", file, use.number));
    } else if (use.numeric && !is_whole_number(found->second)) {
      warn(warnings, fmt::format("{}:{}: option {} should be a whole number", file,
                                 option_lines.at(use.number), use.number));
    }
  }
  for (const auto& [number, text] : table.options) {
    if (known_options.count(number) == 0) {
      warn(warnings,
           fmt::format("{}:{}: option {} is not used", file, option_lines.at(number), number));
    }
  }
}

}  // namespace

// Records which source a table came from: its full path, modification time and size. It does not
// throw on file system errors reported through ec; a time or size that cannot be had is stored as
// 0.
void describe_source(const std::filesystem::path& source, MessageTable* table) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::weakly_canonical(source, ec);
  // Resolving links can fail, for example on a directory that may not be searched; the plain
  // absolute path is used then.
  if (ec) full = std::filesystem::absolute(source, ec);
  table->source = full.string();
  const auto mtime = std::filesystem::last_write_time(source, ec);
  // The count is in ticks of the file clock, not in seconds, so it is only good for comparing with
  // another value obtained the same way.
  table->source_mtime = ec ? 0 : static_cast<std::int64_t>(mtime.time_since_epoch().count());
  const auto size = std::filesystem::file_size(source, ec);
  table->source_size = ec ? 0 : static_cast<std::uint64_t>(size);
}

// Throws HostError on the first thing that makes the source unusable; lesser findings go to
// *warnings, which may be null. The source, source_mtime and source_size fields are not filled
// here: compile_message_file does that.
MessageTable parse_message_source(const std::filesystem::path& source, std::string* warnings) {
  const std::string file = source.string();
  std::error_code ec;
  // With ec passed, a missing file or a directory simply gives false, and both get the same plain
  // message before the parser is tried.
  if (!std::filesystem::is_regular_file(source, ec)) {
    throw HostError(file + ": the message source cannot be read");
  }
  toml::table root;
  try {
    root = toml::parse_file(file);
  } catch (const toml::parse_error& e) {
    throw HostError(
        fmt::format("{}:{}: {}", file, e.source().begin.line, std::string(e.description())));
  }

  MessageTable table;
  std::map<int, int> message_lines;
  std::map<int, int> option_lines;
  for (const auto& [key, node] : root) {
    const bool options = key.str() == "options";
    // A stray key or a misspelled table is refused, not skipped, and so is "options" given as a
    // plain value. Either table may be absent; its entries then show up as missing in the check
    // below.
    if ((!options && key.str() != "messages") || !node.is_table()) {
      source_error(
          file, key.source(),
          fmt::format("\"{}\" is neither the [options] nor the [messages] table", key.str()));
    }
    if (options) {
      read_entries(file, *node.as_table(), true, &table.options, &option_lines);
    } else {
      read_entries(file, *node.as_table(), false, &table.messages, &message_lines);
    }
  }
  check_against_catalogue(file, table, message_lines, option_lines, warnings);
  return table;
}

// ---- The compiled file ---------------------------------------------------------------------
//
// Little-endian throughout:
//   "BBSMCV\r\n"  magic (8 bytes; the CR LF catches a file mangled by text-mode copying)
//   u32 version (1)
//   text source path; i64 source mtime; u64 source size
//   u32 option count, then per option: i32 number, text value
//   u32 message count, then per message: i32 number, text value
//   u32 FNV-1a checksum of every byte before it
// where a text is a u32 length and that many bytes.

namespace {

// Eight characters with no terminating NUL, so it must be used with sizeof and never as a C
// string.
constexpr char kMagic[8] = {'B', 'B', 'S', 'M', 'C', 'V', '\r', '\n'};
constexpr std::uint32_t kVersion = 1;
// 64 MiB, applied while reading so that a wrong file cannot fill memory.
constexpr std::uint64_t kMaxCompiledSize = 64u << 20;

std::uint32_t fnv1a(std::string_view bytes) {
  std::uint32_t h = 2166136261u;
  for (const char c : bytes) {
    // Through unsigned char, since a plain char may be signed and bytes from 0x80 up would then
    // change the high bits of the hash too. The multiplication is meant to wrap at 32 bits.
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

void put_u32(std::string* out, std::uint32_t v) {
  // Lowest byte first, whatever the order of the machine: 258 is written as 02 01 00 00.
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64(std::string* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_text(std::string* out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out->append(text);
}
void put_entries(std::string* out, const std::map<int, std::string>& entries) {
  put_u32(out, static_cast<std::uint32_t>(entries.size()));
  // The map is walked in ascending order of number, so equal tables always give equal bytes.
  for (const auto& [number, text] : entries) {
    put_u32(out, static_cast<std::uint32_t>(number));
    put_text(out, text);
  }
}

// A cursor over bytes it does not own, which must outlive it. Every read goes through take, so
// running past the end throws HostError with the file name and never reads outside the data.
class Reader {
 public:
  Reader(std::string_view bytes, std::string file) : bytes_(bytes), file_(std::move(file)) {}

  [[noreturn]] void fail(const std::string& why) const {
    throw HostError(file_ + ": not a usable compiled message file (" + why + ")");
  }
  std::string_view take(std::size_t n) {
    // Compares with what is left, since at_ + n could wrap for a huge n. at_ never exceeds the
    // size, so the subtraction cannot wrap: of 10 bytes with 8 taken, asking for 4 fails because
    // only 2 remain.
    if (n > bytes_.size() - at_) fail("cut short");
    const std::string_view part = bytes_.substr(at_, n);
    at_ += n;
    return part;
  }
  std::uint64_t number(int size) {
    const std::string_view b = take(static_cast<std::size_t>(size));
    std::uint64_t v = 0;
    // Goes from the last byte to the first, undoing put_u32 and put_u64: 02 01 00 00 becomes 1,
    // then 1 * 256 + 2 = 258. size may be at most 8.
    for (int i = size - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i]);
    return v;
  }
  // Copies the bytes, so the table stays valid after the buffer is gone.
  std::string text() { return std::string(take(number(4))); }
  void entries(std::map<int, std::string>* out) {
    const std::uint64_t count = number(4);
    // Nothing is reserved from count, so an absurd one just runs into "cut short" when the bytes
    // end.
    for (std::uint64_t i = 0; i < count; ++i) {
      // The step through 32 signed bits brings a negative number back: ff ff ff ff is read as -1
      // and refused, not taken as 4294967295.
      const auto n = static_cast<std::int64_t>(static_cast<std::int32_t>(number(4)));
      if (n < 0 || n > kMaxNumber) fail("a number out of range");
      // emplace leaves an existing entry alone and returns false, which is how a repeated number
      // shows.
      if (!out->emplace(static_cast<int>(n), text()).second) fail("a number given twice");
    }
  }
  std::size_t at() const { return at_; }

 private:
  std::string_view bytes_;
  std::string file_;
  std::size_t at_ = 0;
};

}  // namespace

// The order of the fields here must match read_compiled_messages exactly, as the file holds no
// field names. A change of layout needs a new kVersion so that files in the earlier layout are
// refused.
void write_compiled_messages(const std::filesystem::path& compiled, const MessageTable& table) {
  std::string bytes(kMagic, sizeof kMagic);
  put_u32(&bytes, kVersion);
  put_text(&bytes, table.source);
  put_u64(&bytes, static_cast<std::uint64_t>(table.source_mtime));
  put_u64(&bytes, table.source_size);
  put_entries(&bytes, table.options);
  put_entries(&bytes, table.messages);
  // The checksum is computed before put_u32 appends it, so it covers everything but itself.
  put_u32(&bytes, fnv1a(bytes));

  // A reader, or a crash, sees the old file or the new one, never a part of one.
  const std::string target = compiled.string();
  // Placed beside the target because rename replaces a file in one step only within a file system.
  // The process id keeps two processes compiling the same file from sharing a temporary.
  const std::string temp = target + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw HostError(target + ": cannot be written: " + std::strerror(errno));
  std::size_t done = 0;
  bool ok = true;
  // write may take only part of the bytes, so the loop continues from done; an interrupted call is
  // repeated.
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  const int saved = errno;
  // The contents are forced to disk before the rename, or a crash could leave the new name on a
  // file whose data never arrived.
  ok = ok && ::fsync(fd) == 0;
  // close stands first so that it runs even after a failure and the descriptor is not leaked.
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
    const int why = ok ? errno : (saved != 0 ? saved : errno);
    ::unlink(temp.c_str());
    throw HostError(target + ": cannot be written: " + std::strerror(why));
  }
}

// Checks the file from the outside in: size, magic, checksum, version, then the fields. Any
// failure throws HostError, so a table is returned only when the whole file was read and agreed.
MessageTable read_compiled_messages(const std::filesystem::path& compiled) {
  const std::string file = compiled.string();
  std::ifstream in(compiled, std::ios::binary);
  if (!in) throw HostError(file + ": the compiled message file cannot be read");
  std::string bytes;
  char chunk[65536];
  // The last read usually comes up short and fails, yet has delivered bytes; gcount keeps that
  // final piece.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kMaxCompiledSize) break;
  }
  Reader r(bytes, file);
  if (bytes.size() > kMaxCompiledSize) r.fail("too large");
  // The 8 extra bytes are the version and the checksum, the least that must follow the magic. This
  // also keeps the subtractions of 4 below from wrapping.
  if (bytes.size() < sizeof kMagic + 8 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    r.fail("no compiled message file");
  }
  const std::string_view body = std::string_view(bytes).substr(0, bytes.size() - 4);
  // A separate reader for the last four bytes, where the checksum is, so that it can be compared
  // before any field is interpreted.
  Reader tail(std::string_view(bytes).substr(bytes.size() - 4), file);
  if (tail.number(4) != fnv1a(body)) r.fail("checksum mismatch");

  // Reads the body without the checksum, so no field can run into it. It starts at 0 again and so
  // has to step over the magic.
  Reader b(body, file);
  b.take(sizeof kMagic);
  const std::uint64_t version = b.number(4);
  if (version != kVersion) b.fail(fmt::format("version {}, expected {}", version, kVersion));
  MessageTable table;
  table.source = b.text();
  table.source_mtime = static_cast<std::int64_t>(b.number(8));
  table.source_size = b.number(8);
  b.entries(&table.options);
  b.entries(&table.messages);
  // Every field was read but bytes remain, so the counts and the contents do not agree.
  if (b.at() != body.size()) b.fail("bytes after the end");
  return table;
}

// Returns the warnings, one per line, or "" when there are none. Writing comes last, so a source
// that is refused throws HostError and leaves an existing compiled file as it was.
std::string compile_message_file(const std::filesystem::path& source,
                                 const std::filesystem::path& compiled) {
  MessageTable described;
  // Described before it is read: a source changed meanwhile looks stale and is compiled again.
  describe_source(source, &described);
  std::string warnings;
  MessageTable table = parse_message_source(source, &warnings);
  // The parsed table carries only options and messages, so the description taken before reading is
  // copied in here.
  table.source = described.source;
  table.source_mtime = described.source_mtime;
  table.source_size = described.source_size;
  write_compiled_messages(compiled, table);
  return warnings;
}

}  // namespace bbs
