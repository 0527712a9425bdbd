// Message files: type-safe placeholders, the compiler's errors and warnings, the compiled
// format, and the shipped texts against the module's catalogue.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/printf.h>
#include <gtest/gtest.h>

#include "host/internal.h"
#include "host/message_file.h"
#include "host/runtime.h"
#include "state/catalogue.h"

namespace bbs {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "msgtest-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
    return path_ / name;
  }

 private:
  fs::path path_;
};

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Compiled as `bbshost msgc` does: checked against the declaration of the module in the build's
// module directory that names the source's base name as its message file.
std::string compile(const fs::path& source, const fs::path& compiled) {
  return compile_message_file(source, compiled, BBS_MODULE_DIR);
}

std::vector<HostArg> sample_args(const char* kinds) {
  std::vector<HostArg> args;
  for (const char* k = kinds; *k != 0; ++k) {
    args.push_back(*k == 'd' ? host_arg(998) : host_arg("12/21/96"));
  }
  return args;
}

// ---- format_printf ----------------------------------------------------------------------------

TEST(FormatPrintf, FillsFittingPlaceholdersAndShowsTheRest) {
  const HostArg t_a = host_arg("a");
  const HostArg t_b = host_arg("b");
  const HostArg t_ab = host_arg("abcd");
  const HostArg t_num = host_arg("12");
  const HostArg n42 = host_arg(42);
  const HostArg nneg = host_arg(-7);
  const struct {
    const char* format;
    std::vector<HostArg> args;
    const char* expected;
    bool problem;
  } cases[] = {
      {"%s to %s", {t_a, t_b}, "a to b", false},
      {"%d|%i|%5d|%-5d|%05d", {n42, n42, n42, n42, n42}, "42|42|   42|42   |00042", false},
      {"%x %X %o %u", {n42, n42, n42, n42}, "2a 2A 52 42", false},
      {"%ld %lld %hd", {n42, nneg, n42}, "42 -7 42", false},
      {"%-6s|%6s|%.2s", {t_ab, t_ab, t_ab}, "abcd  |  abcd|ab", false},
      {"%s", {n42}, "42", false},  // a number shown by %s is still only a number
      {"100%% sure", {}, "100% sure", false},
      {"no placeholders", {t_a, n42}, "no placeholders", false},  // extra arguments unused
      {"%256d", {n42}, nullptr, false},                           // widest allowed (checked below)
      {"%d", {t_num}, "<?%d>", true},  // a text never becomes a number, however it looks
      {"%x", {t_a}, "<?%x>", true},
      {"%n", {n42}, "<?%n>", true},
      {"%p", {n42}, "<?%p>", true},
      {"%f %c", {n42, n42}, "<?%f> <?%c>", true},
      {"%s %s", {t_a}, "a <?%s>", true},
      {"%99999999d", {n42}, "<?%99999999d>", true},
      {"%.99999999s", {t_a}, "<?%.99999999s>", true},
      {"%257s", {t_a}, "<?%257s>", true},
      {"%*d", {n42, n42}, "<?%*d>", true},
      {"abc%", {t_a}, "abc<?%>", true},
      {"%d then %s", {t_a, t_b}, "<?%d> then b", true},  // a misfit keeps later ones in place
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    std::string problem;
    const std::string out =
        format_printf(c.format, c.args.data(), static_cast<int>(c.args.size()), &problem);
    if (c.expected != nullptr) {
      EXPECT_EQ(out, c.expected);
    }
    EXPECT_EQ(!problem.empty(), c.problem) << problem;
    // Appended to what a buffer holds, the same text and the same report.
    std::string appended = "before|";
    std::string appended_problem;
    format_printf_to(&appended, c.format, c.args.data(), static_cast<int>(c.args.size()),
                     &appended_problem);
    EXPECT_EQ(appended, "before|" + out);
    EXPECT_EQ(appended_problem, problem);
  }
}

TEST(FormatPrintf, ReportsEachMisfitByItsPlaceholder) {
  const HostArg text = host_arg("a");
  const HostArg number = host_arg(5);
  const struct {
    const char* format;
    std::vector<HostArg> args;
    const char* problem;
  } cases[] = {
      {"abc%", {}, "placeholder %: unfinished placeholder"},
      {"%*d", {number, number}, "placeholder %*d: '*' width or precision is not supported"},
      {"%.*s", {number, text}, "placeholder %.*s: '*' width or precision is not supported"},
      {"%257s", {text}, "placeholder %257s: width or precision above 256"},
      {"%n", {number}, "placeholder %n: conversion not supported"},
      {"%s %-12s", {text}, "placeholder %-12s: no argument 2 for it"},
      {"%lld", {text}, "placeholder %lld: argument 1 is a text, not a number"},
      {"%d%y",
       {},
       "placeholder %d: no argument 1 for it; placeholder %y: conversion not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    std::string problem;
    format_printf(c.format, c.args.data(), static_cast<int>(c.args.size()), &problem);
    EXPECT_EQ(problem, c.problem);
  }
}

TEST(FormatPrintf, NeverReadsBeyondItsArguments) {
  std::string problem;
  EXPECT_EQ(format_printf("%s%d", nullptr, 3, &problem), "<?%s><?%d>");
  EXPECT_FALSE(problem.empty());
  problem.clear();
  const HostArg one = host_arg(1);
  EXPECT_EQ(format_printf("%d %d", &one, -1, &problem), "<?%d> <?%d>");
  EXPECT_FALSE(problem.empty());
  EXPECT_EQ(format_printf("%d", &one, 1, nullptr), "1");  // no report wanted
  EXPECT_EQ(format_printf("%256d", &one, 1, nullptr).size(), 256u);
}

// A placeholder as fmt's printf fills it, as every placeholder once was: its flags, width and
// precision as written, the conversion (%i as %d), a number as 64 bits and a number for %s as its
// decimal text.
std::string filled_by_fmt(const std::string& flags, int width, int precision, char conversion,
                          const HostArg& arg) {
  std::string spec = "%" + flags;
  if (width >= 0) spec += std::to_string(width);
  if (precision >= 0) spec += "." + std::to_string(precision);
  spec += conversion == 'i' ? 'd' : conversion;
  if (conversion != 's') return fmt::sprintf(spec, static_cast<long long>(arg.number));
  if (arg.kind == HostArg::kText) return fmt::sprintf(spec, std::string_view(arg.text));
  return fmt::sprintf(spec, fmt::format_int(arg.number).str());
}

// Every placeholder that fits its argument comes out byte for byte as fmt's printf writes it,
// however it is filled: the plain ones of a listing's rows and all the others.
TEST(FormatPrintf, FillsEveryFittingPlaceholderAsPrintfDoes) {
  const HostArg texts[] = {host_arg(""),
                           host_arg("Bob"),
                           host_arg("User 0000042"),
                           host_arg("a user-ID of all 29 letters.."),
                           host_arg("tab\tand\nline"),
                           host_arg("caf\xc3\xa9"),
                           host_arg("\xe6\x97\xa5\xe6\x9c\xac")};
  const HostArg numbers[] = {host_arg(0),   host_arg(7),         host_arg(-42),
                             host_arg(100), host_arg(INT64_MAX), host_arg(INT64_MIN)};
  const char* const flag_sets[] = {"", "-", "0", "-0", "0-", "+", " ", "#", "--", "00", "+0"};
  const int widths[] = {-1, 1, 2, 5, 29, 256};
  const int precisions[] = {-1, 0, 2, 40};
  std::size_t compared = 0;
  // One plan for every case, as a host keeps one: made again for each format met twice running.
  RowPlan plan;
  for (const char conversion : std::string("sdiuxXo")) {
    for (const char* flags : flag_sets) {
      for (const int width : widths) {
        for (const int precision : precisions) {
          std::string placeholder = std::string("%") + flags;
          if (width >= 0) placeholder += std::to_string(width);
          if (precision >= 0) placeholder += "." + std::to_string(precision);
          for (const char* length : {"", "l", "ll"}) {
            const std::string format = "<" + placeholder + length + conversion + ">";
            std::vector<HostArg> args(std::begin(numbers), std::end(numbers));
            if (conversion == 's') args.insert(args.end(), std::begin(texts), std::end(texts));
            for (const HostArg& arg : args) {
              SCOPED_TRACE(format + " of " +
                           (arg.kind == HostArg::kText ? std::string(arg.text)
                                                       : std::to_string(arg.number)));
              std::string problem;
              const std::string out = format_printf(format, &arg, 1, &problem);
              EXPECT_EQ(problem, "");
              EXPECT_EQ(out, "<" + filled_by_fmt(flags, width, precision, conversion, arg) + ">");
              // Twice, so that the second is written by the plan.
              for (int i = 0; i < 2; ++i) {
                std::string planned;
                std::string planned_problem;
                format_printf_to(&planned, format, &arg, 1, &planned_problem, &plan);
                EXPECT_EQ(planned, out);
                EXPECT_EQ(planned_problem, "");
              }
              ++compared;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 10000u);  // the table above, not an empty loop
  // A listing's row, as the planner's message file writes it.
  const HostArg row[] = {host_arg("User 0000042"), host_arg("05/10/24"), host_arg("06/09/24")};
  EXPECT_EQ(format_printf("%-29s  %s  %s\n", row, 3, nullptr),
            fmt::sprintf("%-29s  %s  %s\n", "User 0000042", "05/10/24", "06/09/24"));
}

// A row written through a plan comes out as the way placeholder by placeholder writes it, also
// when an argument met part way through the row does not fit its plain placeholder: what was
// written of the row is taken back and the whole message goes the other way, which tells why.
TEST(FormatPrintf, PlannedRowsWriteWhatEachPlaceholderWouldWrite) {
  const HostArg id = host_arg("User 0000042");
  const HostArg date = host_arg("05/10/24");
  const HostArg accented = host_arg("caf\xc3\xa9");
  const HostArg n7 = host_arg(7);
  const HostArg nneg = host_arg(-7);
  const struct {
    const char* format;
    std::vector<HostArg> args;
  } cases[] = {
      {"%-29s  %s  %s\n", {id, date, date}},
      {"%-29s  %s  %s\n", {id, accented, date}},  // a text fmt measures by its characters
      {"%-29s  %s  %s\n", {id, date}},            // no argument for the last
      {"%-29s  %s  %s\n", {id, n7, date}},        // %s shows a number
      {"%5d|%-5i|%05u|%3s", {n7, nneg, n7, n7}},
      {"%5d|%-5i|%05u|%3s", {n7, nneg, nneg, n7}},  // %u of a number below zero goes to fmt
      {"%5d|%-5i|%05u|%3s", {n7, id, n7, n7}},      // a text for a number does not fit
      {"%05d %-05d %.2s %-8.3s|", {nneg, nneg, id, id}},
      {"100%% of %s%%", {id}},
      {"%s %x", {id, n7}},  // not a plain row: never planned
      {"%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s", std::vector<HostArg>(17, date)},  // too many
      {"%-29s  %s  %s\n", {id, date, date}},  // planned again after the others
      {"", {}},
      {"%", {id}},
  };
  RowPlan plan;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    std::string problem;
    const std::string out =
        format_printf(c.format, c.args.data(), static_cast<int>(c.args.size()), &problem);
    // Met twice running, the second time through its plan (made for the format of the case
    // before when both are the same).
    for (int i = 0; i < 2; ++i) {
      std::string planned = "before|";
      std::string planned_problem;
      format_printf_to(&planned, c.format, c.args.data(), static_cast<int>(c.args.size()),
                       &planned_problem, &plan);
      EXPECT_EQ(planned, "before|" + out);
      EXPECT_EQ(planned_problem, problem);
    }
  }
}

// ---- The compiler -----------------------------------------------------------------------------

TEST(MessageCompiler, RefusesSourceErrorsNamingTheLine) {
  static const struct {
    const char* source;
    int line;
    const char* reason;
  } cases[] = {
      {"[messages]\n11 = \"a\"\n12 = \"unterminated\n", 3, ""},
      {"[messages]\n11 = \"a\"\nabc = \"b\"\n", 3, "not a number"},
      {"[messages]\n\n11 = 5\n", 3, "not a text"},
      {"[options]\n2 = true\n", 2, "neither a text nor a whole number"},
      {"[options]\n4 = 1.5\n", 2, "neither a text nor a whole number"},
      {"[options]\n4 = 99999999999\n", 2, "out of range"},
      {"[messages]\n10000 = \"a\"\n", 2, "out of range"},
      {"[messages]\n11 = \"a\"\n011 = \"b\"\n", 3, "twice"},
      {"[message]\n11 = \"a\"\n", 1, "neither the [options] nor the [messages]"},
      {"title = \"x\"\n", 1, "neither the [options] nor the [messages]"},
      {"[messages]\n11 = \"a\\u0000b\"\n", 2, "NUL"},
      // Keys are quoted with their control bytes escaped: the refusal is printed on a terminal.
      {"\"\\u001b[2J\\u0000\" = 1\n", 1, "\"\\x1b[2J\\x00\" is neither the [options]"},
      {"[messages]\n\"1\\n2\" = \"a\"\n", 2, "key \"1\\n2\" is not a number"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const fs::path source = dir.write("bad.msg", c.source);
    try {
      compile(source, dir.path() / "bad.mcv");
      ADD_FAILURE() << "compiled";
    } catch (const HostError& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind(source.string() + ":" + std::to_string(c.line) + ":", 0), 0u) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
      // The reader that returns its refusal says the same, and warns of nothing.
      std::string warnings;
      std::string refusal;
      EXPECT_FALSE(try_parse_message_text(c.source, source.string(), nullptr, &warnings, &refusal));
      EXPECT_EQ(refusal, what);
      EXPECT_EQ(warnings, "");
    }
    EXPECT_FALSE(fs::exists(dir.path() / "bad.mcv"));
  }
  EXPECT_THROW(compile(dir.path() / "none.msg", dir.path() / "none.mcv"), HostError);
}

TEST(MessageCompiler, WarnsOfMissingNumbersAndMisfittingPlaceholders) {
  TempDir dir;
  // Options 2 and 4 missing, 6 not a number; message 24 missing, 13 takes two texts, 31
  // three numbers; 99 and option 5 are nothing the module reads.
  std::string text = "[options]\n3 = \"SYSOP\"\n5 = 1\n6 = \"soon\"\n7 = 3\n8 = 0\n9 = 0\n";
  text += "[messages]\n";
  for (const vacat::MessageSpec& spec : vacat::kMessageSpecs) {
    if (spec.number == 24) continue;
    if (spec.number == 13) {
      text += "13 = \"%d %s\"\n";
    } else if (spec.number == 31) {
      text += "31 = \"%d %s %d\"\n";  // %s takes a number: allowed
    } else {
      text += std::to_string(spec.number) + " = \"m\"\n";
    }
  }
  text += "99 = \"spare\"\n";
  const std::string warnings = compile(dir.write("hbkvacat.msg", text), dir.path() / "w.mcv");
  for (const char* expected :
       {"message 24 is missing", "option 2 is missing", "option 4 is missing",
        "option 6 should be a whole number", "option 5 is not used", "message 99 is not used",
        "message 13 (arguments \"ss\"): placeholder %d"}) {
    EXPECT_NE(warnings.find(expected), std::string::npos) << expected << "\n" << warnings;
  }
  EXPECT_EQ(warnings.find("message 31"), std::string::npos) << warnings;
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 7) << warnings;
  EXPECT_TRUE(fs::exists(dir.path() / "w.mcv"));  // warnings do not stop the compilation
}

// The host knows no module: a source that no module declares is checked only for its form, and
// a module's declaration may ask for any numbers and bounds.
TEST(MessageCompiler, ChecksASourceAgainstTheDeclarationOfItsOwnModule) {
  TempDir dir;
  const fs::path modules = dir.path() / "modules";
  fs::create_directories(modules);
  dir.write("modules/OTHER.MDF",
            "name = \"Other\"\nlibrary = \"other.so\"\nentry = \"_INIT__OTHER\"\n"
            "message_file = \"other\"\n[options]\n1 = [5, 10]\n[messages]\n1 = \"d\"\n");
  const fs::path source = dir.write("other.msg", "[options]\n1 = 11\n[messages]\n1 = \"%s\"\n");
  EXPECT_EQ(compile_message_file(source, dir.path() / "o.mcv", modules),
            source.string() + ":2: option 1 = 11 is outside 5 to 10\n");
  const struct {
    const char* value;
    const char* warning;  // after "FILE:2: option 1"
  } bounds[] = {
      {"5", nullptr},
      {"\"010\"", nullptr},
      {"4", " = 4 is outside 5 to 10"},
      {"\"-0004\"", " = -4 is outside 5 to 10"},
      // Beyond 64 bits: outside any bounds, shown as written.
      {"\"99999999999999999999\"", " = 99999999999999999999 is outside 5 to 10"},
      {"\"-99999999999999999999\"", " = -99999999999999999999 is outside 5 to 10"},
  };
  for (const auto& b : bounds) {
    SCOPED_TRACE(b.value);
    const fs::path bounded = dir.write(
        "other.msg", std::string("[options]\n1 = ") + b.value + "\n[messages]\n1 = \"%d\"\n");
    EXPECT_EQ(compile_message_file(bounded, dir.path() / "o.mcv", modules),
              b.warning == nullptr ? "" : bounded.string() + ":2: option 1" + b.warning + "\n");
  }
  const fs::path unknown = dir.write("stray.msg", "[messages]\n7 = \"%d\"\n");
  const std::string warnings = compile_message_file(unknown, dir.path() / "s.mcv", modules);
  EXPECT_NE(
      warnings.find("no module in " + modules.string() + " declares the message file \"stray\""),
      std::string::npos)
      << warnings;
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1) << warnings;
}

TEST(MessageCompiler, CompiledFileKeepsEverythingAndItsSource) {
  TempDir dir;
  const fs::path source = dir.write(
      "r.msg",
      "[options]\n2 = \"KEY\"\n4 = -12\n[messages]\n11 = \"\"\"\nline one\nline two\"\"\"\n"
      "40 = \"%-29s  %s\\n\"\n");
  compile(source, dir.path() / "r.mcv");
  const MessageTable table = read_compiled_messages(dir.path() / "r.mcv");
  EXPECT_EQ(table.options, (std::map<int, std::string>{{2, "KEY"}, {4, "-12"}}));
  EXPECT_EQ(table.messages,
            (std::map<int, std::string>{{11, "line one\nline two"}, {40, "%-29s  %s\n"}}));
  MessageTable now;
  describe_source(source, &now);
  EXPECT_EQ(table.source, now.source);
  EXPECT_EQ(table.source_mtime, now.source_mtime);
  EXPECT_EQ(table.source_size, now.source_size);
  // Written by renaming a finished temporary file: nothing else is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(MessageCompiler, RefusesADamagedCompiledFileNamingIt) {
  TempDir dir;
  const fs::path compiled = dir.path() / "d.mcv";
  compile(dir.write("d.msg", "[options]\n2 = \"A\"\n[messages]\n11 = \"hello\"\n"), compiled);
  const std::string good = read_all(compiled);
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x20;
  std::string version = good;
  version[8] = 2;
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 5)},
      {"one byte changed", flipped},
      {"another version", version},
      {"longer", good + "x"},
      {"not compiled", "[messages]\n11 = \"hello\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir.write("d.mcv", c.bytes);
    try {
      read_compiled_messages(compiled);
      ADD_FAILURE() << "read";
    } catch (const HostError& e) {
      EXPECT_NE(std::string(e.what()).find(compiled.string()), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(read_compiled_messages(dir.path() / "missing.mcv"), HostError);
}

// ---- The shipped texts ------------------------------------------------------------------------

void expect_fits_catalogue(const fs::path& source, bool numbered) {
  TempDir dir;
  const std::string warnings =
      compile(dir.write("hbkvacat.msg", read_all(source)), dir.path() / "x.mcv");
  EXPECT_EQ(warnings, "");
  const MessageTable table = read_compiled_messages(dir.path() / "x.mcv");
  for (const vacat::MessageSpec& spec : vacat::kMessageSpecs) {
    SCOPED_TRACE(spec.number);
    ASSERT_EQ(table.messages.count(spec.number), 1u);
    const std::vector<HostArg> args = sample_args(spec.args);
    std::string problem;
    const std::string out = format_printf(table.messages.at(spec.number), args.data(),
                                          static_cast<int>(args.size()), &problem);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(out.find("<?"), std::string::npos) << out;
    if (!numbered) continue;
    std::string expected = "<" + std::to_string(spec.number);
    for (const char* k = spec.args; *k != 0; ++k) expected += *k == 'd' ? " 998" : " 12/21/96";
    EXPECT_EQ(out, expected + ">");
  }
  EXPECT_EQ(table.messages.size(), std::size(vacat::kMessageSpecs));
}

TEST(ShippedMessages, CompileCleanlyAndFitEveryMessagesArguments) {
  expect_fits_catalogue(fs::path(BBS_SOURCE_DIR) / "messages/hbkvacat.msg", false);
  TempDir dir;
  compile(fs::path(BBS_SOURCE_DIR) / "messages/hbkvacat.msg", dir.path() / "h.mcv");
  const MessageTable table = read_compiled_messages(dir.path() / "h.mcv");
  // The keys every new account and the sysop get from the server.
  EXPECT_EQ(table.options.at(vacat::kOptUserKey), "USER");
  EXPECT_EQ(table.options.at(vacat::kOptSysopKey), "SYSOP");
}

TEST(ShippedMessages, NumberedTestTextsShowNumberAndArguments) {
  expect_fits_catalogue(fs::path(BBS_SOURCE_DIR) / "tests/fixtures/numbered.msg", true);
}

// ---- The services, in a running host ----------------------------------------------------------

class Warnings : public HostEvents {
 public:
  void on_warning(std::string_view text) override { all += std::string(text) + "\n"; }
  std::string all;
};

// A host over a fresh data directory and a module directory holding the source `module_msg`.
class MessageHost : public ::testing::Test {
 protected:
  void start(std::map<std::string, fs::path> sources = {}) {
    HostConfig config;
    config.data_dir = dir_.path() / "data";
    config.module_dir = dir_.path() / "modules";
    config.message_sources = std::move(sources);
    config.clock = &clock_;
    config.events = &warnings_;
    host_ = std::make_unique<Host>(config);
  }
  fs::path module_source(const std::string& text) {
    fs::create_directories(dir_.path() / "modules");
    return dir_.write("modules/hbkvacat.msg", text);
  }
  // Runs fn as a host call and returns what it printed.
  std::string call(const std::function<void()>& fn) {
    std::string printed;
    host_->run_call(CallKind::kModuleForNoUser, -1, [&] {
      fn();
      printed = host_output_take();
    });
    return printed;
  }
  MessageFile* open() {
    MessageFile* file = nullptr;
    call([&] { file = open_message_file("hbkvacat.mcv"); });
    return file;
  }
  void close(MessageFile* file) {
    call([&] { close_message_file(file); });
  }
  fs::path compiled() const { return dir_.path() / "data/hbkvacat.mcv"; }

  TempDir dir_;
  ManualClock clock_{850000000};
  Warnings warnings_;
  std::unique_ptr<Host> host_;
};

constexpr const char* kSource =
    "[options]\n2 = \"USER\"\n4 = 99999\n6 = \"soon\"\n7 = 5\n"
    "[messages]\n11 = \"hello %s\"\n12 = \"%d of %d\"\n";

TEST_F(MessageHost, ReadsOptionsWithinBoundsAndReportsWhatIsWrong) {
  module_source(kSource);
  start();
  MessageFile* file = open();
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(fs::exists(compiled()));
  warnings_.all.clear();
  call([&] {
    EXPECT_EQ(numeric_option(7, 2, 14), 5);
    EXPECT_EQ(numeric_option(7, 6, 14), 6);         // below: the lowest
    EXPECT_EQ(numeric_option(4, 0, 28800), 28800);  // above: the highest
    EXPECT_EQ(numeric_option(6, 0, 14), 0);         // not a number: the lowest
    EXPECT_EQ(numeric_option(9, 1, 999), 1);        // missing: the lowest
    EXPECT_STREQ(string_option(2), "USER");
    EXPECT_STREQ(string_option(7), "5");
    EXPECT_STREQ(string_option(3), "");
  });
  for (const char* expected : {"option 4", "option 6", "option 9", "option 3"}) {
    EXPECT_NE(warnings_.all.find(expected), std::string::npos) << expected << warnings_.all;
  }
  close(file);
}

TEST_F(MessageHost, PrintsMessagesAndShowsWhatDoesNotFit) {
  module_source(kSource);
  start();
  MessageFile* file = open();
  ASSERT_NE(file, nullptr);
  warnings_.all.clear();
  EXPECT_EQ(call([] { print_message(11, "Bob"); }), "hello Bob");
  EXPECT_EQ(call([] { print_message(12, 3, 7); }), "3 of 7");
  EXPECT_EQ(warnings_.all, "");
  EXPECT_EQ(call([] { print_message(12, "3", 7); }), "<?%d> of 7");
  EXPECT_EQ(call([] { print_message(11); }), "hello <?%s>");
  EXPECT_EQ(call([] { print_message(40, "x"); }), "<message 40 missing>");
  for (const char* expected : {"message 12", "message 11", "message 40"}) {
    EXPECT_NE(warnings_.all.find(expected), std::string::npos) << expected << warnings_.all;
  }
  close(file);
}

TEST_F(MessageHost, OverridesWinOverTheFile) {
  module_source(kSource);
  const fs::path other =
      dir_.write("other.msg", "[options]\n2 = \"OTHER\"\n[messages]\n11 = \"o\"\n");
  start({{"hbkvacat", other}});
  host_->set_option_override(7, "9");
  host_->set_option_override(8, "250");
  MessageFile* file = open();
  ASSERT_NE(file, nullptr);
  call([] {
    EXPECT_STREQ(string_option(2), "OTHER");
    EXPECT_EQ(numeric_option(7, 2, 14), 9);
    EXPECT_EQ(numeric_option(8, 0, 30000), 250);
  });
  EXPECT_EQ(call([] { print_message(11); }), "o");
  close(file);
}

TEST_F(MessageHost, CompilesOnlyWhenTheSourceChanged) {
  const fs::path source = module_source(kSource);
  start();
  close(open());
  const auto first = fs::last_write_time(compiled());
  clock_.set(clock_.now() + 60);
  MessageFile* file = open();
  EXPECT_EQ(fs::last_write_time(compiled()), first);  // reused as it was
  close(file);

  dir_.write("modules/hbkvacat.msg", "[messages]\n11 = \"changed\"\n");
  fs::last_write_time(source, first + std::chrono::seconds(5));
  file = open();
  EXPECT_EQ(call([] { print_message(11); }), "changed");
  close(file);

  // A copy in the data directory comes before the module directory's.
  dir_.write("data/hbkvacat.msg", "[messages]\n11 = \"local\"\n");
  file = open();
  EXPECT_EQ(call([] { print_message(11); }), "local");
  close(file);
}

TEST_F(MessageHost, ADamagedCompiledFileIsRebuiltOrRefused) {
  module_source(kSource);
  start();
  close(open());
  dir_.write("data/hbkvacat.mcv", "garbage");
  MessageFile* file = open();  // the source is there: compiled again
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(call([] { print_message(11, "A"); }), "hello A");
  close(file);

  fs::remove(dir_.path() / "modules/hbkvacat.msg");
  dir_.write("data/hbkvacat.mcv", "garbage");
  warnings_.all.clear();
  EXPECT_EQ(open(), nullptr);
  EXPECT_NE(warnings_.all.find(compiled().string()), std::string::npos) << warnings_.all;
}

TEST_F(MessageHost, ASourceErrorRefusesTheFileNamingTheLine) {
  const fs::path source = module_source("[messages]\n11 = \"a\"\n12 = 3\n");
  start();
  EXPECT_EQ(open(), nullptr);
  EXPECT_NE(warnings_.all.find(source.string() + ":3:"), std::string::npos) << warnings_.all;
  call([] { EXPECT_EQ(open_message_file("../hbkvacat.mcv"), nullptr); });
}

TEST_F(MessageHost, SelectionIsAStackOverTheOpenFiles) {
  module_source("[messages]\n11 = \"A\"\n");
  start();
  MessageFile* a = open();
  dir_.write("modules/hbkvacat.msg", "[messages]\n11 = \"B\"\n");
  fs::last_write_time(dir_.path() / "modules/hbkvacat.msg",
                      fs::last_write_time(compiled()) + std::chrono::seconds(5));
  MessageFile* b = open();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const auto shown = [&] { return call([] { print_message(11); }); };
  EXPECT_EQ(shown(), "B");  // nothing selected: the file opened last
  call([&] { select_message_file(a); });
  EXPECT_EQ(shown(), "A");
  call([&] { select_message_file(b); });
  EXPECT_EQ(shown(), "B");
  call([] { restore_message_file(); });
  EXPECT_EQ(shown(), "A");
  close(a);  // closed while selected: the selection falls back to the files still open
  EXPECT_EQ(shown(), "B");
  call([] { restore_message_file(); });
  EXPECT_EQ(shown(), "B");
  close(b);
  EXPECT_EQ(shown(), "<message 11 missing>");
  warnings_.all.clear();
  call([] { restore_message_file(); });  // one restore too many is reported, not fatal
  EXPECT_NE(warnings_.all.find("restore_message_file"), std::string::npos);
}

}  // namespace
}  // namespace bbs
