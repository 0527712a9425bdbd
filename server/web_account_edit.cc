/*
 * Turns the JSON body of an account change into command arguments, refusing the whole change at
 * the first field it cannot express: user-ID Ann with days 30 gives account, set, --days=30, --,
 * Ann.
 */
#include "server/web_account_edit.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/runtime.h"

namespace bbs {

std::optional<std::vector<std::string>> account_edit_args(std::string_view body,
                                                          std::string& error) {
  using nlohmann::json;
  // With false, broken JSON throws nothing but yields a discarded value, which is no object and so
  // gets the answer below.
  const json change = json::parse(body, nullptr, false);
  if (!change.is_object() || !change.contains("userid") || !change["userid"].is_string()) {
    error = "Which account?";
    return std::nullopt;
  }
  const std::string userid = change["userid"].get<std::string>();
  if (const std::string problem = userid_problem(userid); !problem.empty()) {
    error = problem;
    return std::nullopt;
  }
  std::vector<std::string> args = {"account", "set"};
  for (const auto& [field, value] : change.items()) {
    if (field == "userid") continue;
    if (field != "class" && field != "days" && field != "credits" && field != "keys") {
      error = fmt::format("There is no field \"{}\" to change.", escape_output(field));
      return std::nullopt;
    }
    std::string text;
    if (value.is_string()) {
      text = value.get<std::string>();
    } else if (value.is_number_unsigned()) {
      // As the digits stand: a number out of range is the command's to refuse, never wrapped.
      text = std::to_string(value.get<std::uint64_t>());
    } else if (value.is_number_integer()) {
      // Reached by negative numbers, as the parser stores the others as unsigned; 1.5 and 1e3 are
      // floating-point and are refused.
      text = std::to_string(value.get<std::int64_t>());
    } else {
      error = fmt::format("{} must be a text or a whole number.", field);
      return std::nullopt;
    }
    args.push_back(fmt::format("--{}={}", field, text));
  }
  // Only the two leading words are there, so the body held nothing but the user-ID.
  if (args.size() == 2) {
    error = "Nothing to change.";
    return std::nullopt;
  }
  args.emplace_back("--");
  args.push_back(userid);
  return args;
}

}  // namespace bbs
