// Fuzz target: the operator's message source, read and checked in memory as `bbshost msgc`
// and the host's start-up read it (against the shipped module's declaration), and the input
// itself used as a message text whose placeholders are filled with arguments of every kind.
//
// Checked: a refused source is refused with "FILE:LINE: reason", with or without the
// declaration and whether the refusal is thrown or returned, and what is read is the same
// either way; a message that the check passed without a warning renders without a problem for
// any arguments of the kinds declared, not only for the sample ones the check tried; no text
// renders unbounded.
#include <climits>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_entry.h"
#include "host/bbshost.h"
#include "host/internal.h"
#include "host/message_file.h"
#include "host/runtime.h"

namespace bbs_fuzz_messages {

constexpr const char kName[] = "messages";
constexpr const char kLabel[] = "fuzz.msg";
constexpr std::size_t kMostInput = 16384;
// Far beyond any message a user could read; a text that renders larger is a fault.
constexpr std::size_t kMostRendered = 1u << 20;

void check(bool ok, const char* what) {
  if (!ok) bbs_fuzz::fail(kName, what);
}

const bbs::MessageCatalogue& catalogue() {
  static const bbs::MessageCatalogue made = [] {
    std::optional<bbs::MessageCatalogue> found =
        bbs::find_message_catalogue(BBS_MODULE_DIR, "hbkvacat");
    if (!found) bbs_fuzz::fail(kName, "the module declares no message file hbkvacat");
    return *found;
  }();
  return made;
}

// What one read gave. Kept from input to input, so that its texts keep their buffers.
struct Read {
  std::optional<bbs::MessageTable> table;
  std::string error;
  std::string warnings;

  void clear() {
    table.reset();
    error.clear();
    warnings.clear();
  }
};

// Read as `bbshost msgc` and the start-up read it: a refusal is thrown.
void read_declared(std::string_view text, Read* r) {
  r->clear();
  try {
    r->table = bbs::parse_message_text(text, kLabel, &catalogue(), &r->warnings);
  } catch (const bbs::HostError& e) {
    r->error = e.what();
  }
}

// Read for its form only, through the reader that returns its refusal.
void read_form(std::string_view text, Read* r) {
  r->clear();
  r->table = bbs::try_parse_message_text(text, kLabel, nullptr, &r->warnings, &r->error);
  if (!r->table && r->error.empty()) bbs_fuzz::fail(kName, "a refusal without a reason");
}

// Renders `format` into a buffer kept from input to input, so that a long text costs no fresh
// (sanitizer-filled) allocation each time; *problem is cleared first.
void render(std::string_view format, const HostArg* args, int count, std::string* problem) {
  static std::string rendered;
  rendered.clear();
  problem->clear();
  bbs::format_printf_to(&rendered, format, args, count, problem);
  check(rendered.size() <= kMostRendered, "a message rendered unbounded");
  // Through a plan, as the host writes a message met twice running: the same bytes, the same
  // report, the second time from the plan.
  static bbs::RowPlan plan;
  static std::string planned;
  static std::string planned_problem;
  for (int i = 0; i < 2; ++i) {
    planned.clear();
    planned_problem.clear();
    bbs::format_printf_to(&planned, format, args, count, &planned_problem, &plan);
    check(planned == rendered && planned_problem == *problem,
          "a message written through its plan differs from the message placeholder by placeholder");
  }
}

// Arguments of the kinds `kinds` names, at the ends of what the module may pass.
std::vector<std::vector<HostArg>> arguments_of(const std::string& kinds) {
  static const char kLong[] =
      "a text far longer than any field the module prints, with %s and %d in it";
  std::vector<std::vector<HostArg>> sets(3);
  for (char k : kinds) {
    const bool number = k == 'd';
    sets[0].push_back(number ? host_arg(0) : host_arg(""));
    sets[1].push_back(number ? host_arg(INT32_MIN) : host_arg(kLong));
    sets[2].push_back(number ? host_arg(INT32_MAX) : host_arg("12/31/99"));
  }
  return sets;
}

void check_messages(const bbs::MessageTable& table, const std::string& warnings) {
  static std::string problem;
  for (const auto& [number, kinds] : catalogue().messages) {
    const auto found = table.messages.find(number);
    if (found == table.messages.end()) continue;
    const std::string named = "message " + std::to_string(number) + " ";
    const bool warned = warnings.find(named) != std::string::npos;
    for (const std::vector<HostArg>& args : arguments_of(kinds)) {
      render(found->second, args.data(), static_cast<int>(args.size()), &problem);
      check(warned || problem.empty(),
            "a message the check passed does not fit arguments of its declared kinds");
    }
  }
}

int one_input(const std::uint8_t* data, std::size_t size) {
  if (size > kMostInput) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  static Read declared;
  static Read form;
  read_declared(text, &declared);
  read_form(text, &form);
  check(declared.error == form.error, "the declaration changed whether the source is refused");
  check(form.warnings.empty(), "warnings without a declaration to check against");
  if (!declared.error.empty()) {
    const std::string_view error = declared.error;
    check(error.starts_with(kLabel) && error.substr(sizeof kLabel - 1).starts_with(':'),
          "a refusal that does not name the file");
  } else {
    check(declared.table->messages == form.table->messages &&
              declared.table->options == form.table->options,
          "the declaration changed what was read");
    check_messages(*declared.table, declared.warnings);
  }

  static std::string problem;
  const HostArg mixed[] = {host_arg(42), host_arg("text"), host_arg(-7), host_arg("12/21/96"),
                           host_arg(65535)};
  for (int count = 0; count <= 5; count += 5) render(text, mixed, count, &problem);
  return 0;
}

}  // namespace bbs_fuzz_messages

BBS_FUZZ_ENTRY(bbs_fuzz_messages)
