// message_catalogue.cc: what a module declares, in its module-definition file, that it prints
// and reads of its message file, so that the host checks any module's source against that
// module's own declaration.
#include <algorithm>
#include <climits>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "host/host_impl.h"
#include "host/message_file.h"

namespace bbs {
namespace {

// Every refusal of a declaration goes through here and throws, so read_message_catalogue returns
// either a whole catalogue or nothing at all.
[[noreturn]] void declaration_error(const std::string& file, const toml::source_region& where,
                                    const std::string& reason) {
  throw HostError(fmt::format("module definition {}:{}: {}", file, where.begin.line, reason));
}

// Turns a TOML key, which is text, into a number. One to four decimal digits pass, so the result
// lies in 0 to 9999, the range of kMaxMessageNumber, and std::stoi meets neither a sign nor an
// overflow. "0042" gives 42.
int declared_number(const std::string& file, const toml::key& key) {
  const std::string_view text = key.str();
  if (text.empty() || text.size() > 4 ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    declaration_error(file, key.source(),
                      fmt::format("\"{}\" is no message or option number", text));
  }
  return std::stoi(std::string(text));
}

}  // namespace

// Yields nullopt when `message_file` is absent or is no string; the two tables are then not looked
// at. Either table may be left out, which leaves its map empty.
std::optional<MessageCatalogue> read_message_catalogue(const toml::table& definition,
                                                       const std::string& file) {
  const std::optional<std::string> base = definition["message_file"].value<std::string>();
  if (!base) return std::nullopt;
  MessageCatalogue catalogue;
  catalogue.message_file = *base;
  if (const toml::table* messages = definition["messages"].as_table()) {
    for (const auto& [key, node] : *messages) {
      // An empty text passes the check and declares a message without arguments; "sd" declares a
      // text followed by a number.
      const auto* kinds = node.as_string();
      if (kinds == nullptr || kinds->get().find_first_not_of("sd") != std::string::npos) {
        declaration_error(file, node.source(),
                          fmt::format("message {}: its arguments are a text of s (a text) and d "
                                      "(a number)",
                                      key.str()));
      }
      catalogue.messages[declared_number(file, key)] = kinds->get();
    }
  }
  if (const toml::table* options = definition["options"].as_table()) {
    for (const auto& [key, node] : *options) {
      MessageCatalogue::Option option;
      // An option takes one of two shapes: the word "text", or an array of exactly two integers.
      // [1, 20] gives min 1 and max 20, while [1.5, 20] or [1] is refused.
      if (const auto* text = node.as_string(); text != nullptr && text->get() == "text") {
        option.numeric = false;
      } else if (const auto* bounds = node.as_array(); bounds != nullptr && bounds->size() == 2 &&
                                                       bounds->get(0)->is_integer() &&
                                                       bounds->get(1)->is_integer()) {
        option.numeric = true;
        option.min = bounds->get(0)->as_integer()->get();
        option.max = bounds->get(1)->as_integer()->get();
      } else {
        declaration_error(
            file, node.source(),
            fmt::format("option {}: \"text\", or [lowest, highest] for a number", key.str()));
      }
      catalogue.options[declared_number(file, key)] = option;
    }
  }
  return catalogue;
}

std::optional<MessageCatalogue> find_message_catalogue(const std::filesystem::path& module_dir,
                                                       std::string_view base) {
  // With an error code, a directory that cannot be opened gives an empty loop instead of an
  // exception, and the answer is nullopt.
  std::error_code ec;
  std::vector<std::filesystem::path> definitions;
  for (const auto& entry : std::filesystem::directory_iterator(module_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 4 &&
        equal_ignoring_case(std::string_view(name).substr(name.size() - 4), ".mdf")) {
      definitions.push_back(entry.path());
    }
  }
  // Directory order is unspecified. Sorting makes the choice repeatable when two definitions name
  // the same message file: the first path wins.
  std::sort(definitions.begin(), definitions.end());
  for (const auto& path : definitions) {
    // Definitions are read only up to the first match, so a broken one throws if it sorts before
    // the match and goes unnoticed if it sorts after.
    const ModuleDefinition definition =
        read_module_definition(module_dir, path.filename().string());
    if (definition.catalogue && equal_ignoring_case(definition.catalogue->message_file, base)) {
      return definition.catalogue;
    }
  }
  return std::nullopt;
}

}  // namespace bbs
