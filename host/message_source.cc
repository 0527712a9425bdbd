// message_source.cc: the operator's message source read and checked against what the module
// that uses it declares it prints and reads.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "host/internal.h"
#include "host/message_file.h"
#include "host/runtime.h"

namespace bbs {

namespace {

[[noreturn]] void source_error(const std::string& file, const toml::source_region& where,
                               const std::string& reason) {
  throw HostError(fmt::format("{}:{}: {}", file, where.begin.line, reason));
}

int key_number(const std::string& file, const toml::key& key, const char* what) {
  const std::string_view text = key.str();
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    source_error(file, key.source(), fmt::format("{} key \"{}\" is not a number", what, text));
  }
  const int number = std::stoi(std::string(text));
  if (number > kMaxMessageNumber) {
    source_error(
        file, key.source(),
        fmt::format("{} number {} is out of range (0 to {})", what, number, kMaxMessageNumber));
  }
  return number;
}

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
  for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const toml::source_position& pa = a.first->source().begin;
    const toml::source_position& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  for (const auto& [key_ptr, node_ptr] : entries) {
    const toml::key& key = *key_ptr;
    const toml::node& node = *node_ptr;
    const int number = key_number(file, key, what);
    if (out->count(number) != 0) {
      source_error(
          file, key.source(),
          fmt::format("{} {} is given twice (first on line {})", what, number, lines->at(number)));
    }
    std::string value;
    if (const auto* text = node.as_string()) {
      value = text->get();
    } else if (const auto* integer = node.as_integer(); options && integer != nullptr) {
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
  for (const char* k = kinds; *k != 0; ++k) {
    args.push_back(*k == 'd' ? host_arg(1) : host_arg("01/02/97"));
  }
  return args;
}

void check_against_catalogue(const std::string& file, const MessageTable& table,
                             const MessageCatalogue& catalogue,
                             const std::map<int, int>& message_lines,
                             const std::map<int, int>& option_lines, std::string* warnings,
                             std::string* errors) {
  // What makes the source wrong, as against what is merely worth knowing (numbers not used).
  std::string* wrong = errors != nullptr ? errors : warnings;
  for (const auto& [number, kinds] : catalogue.messages) {
    const auto found = table.messages.find(number);
    if (found == table.messages.end()) {
      warn(wrong, fmt::format("{}: message {} is missing", file, number));
      continue;
    }
    const std::vector<HostArg> args = sample_args(kinds.c_str());
    std::string problem;
    format_printf(found->second, args.data(), static_cast<int>(args.size()), &problem);
    if (!problem.empty()) {
      warn(wrong, fmt::format("{}:{}: message {} (arguments \"{}\"): {}", file,
                              message_lines.at(number), number, kinds, problem));
    }
  }
  for (const auto& [number, text] : table.messages) {
    if (catalogue.messages.count(number) == 0) {
      warn(warnings,
           fmt::format("{}:{}: message {} is not used", file, message_lines.at(number), number));
    }
  }

  for (const auto& [number, use] : catalogue.options) {
    const auto found = table.options.find(number);
    if (found == table.options.end()) {
      warn(wrong, fmt::format("{}: option {} is missing", file, number));
    } else if (use.numeric && !is_whole_number(found->second)) {
      warn(wrong, fmt::format("{}:{}: option {} should be a whole number", file,
                              option_lines.at(number), number));
    } else if (use.numeric) {
      const long long value = std::stoll(found->second);
      if (value < use.min || value > use.max) {
        warn(wrong, fmt::format("{}:{}: option {} = {} is outside {} to {}", file,
                                option_lines.at(number), number, value, use.min, use.max));
      }
    }
  }
  for (const auto& [number, text] : table.options) {
    if (catalogue.options.count(number) == 0) {
      warn(warnings,
           fmt::format("{}:{}: option {} is not used", file, option_lines.at(number), number));
    }
  }
}

// Reads the [options] and [messages] tables of a source already parsed as TOML.
MessageTable read_source(const toml::table& root, const std::string& file,
                         const MessageCatalogue* catalogue, std::string* warnings,
                         std::string* errors) {
  MessageTable table;
  std::map<int, int> message_lines;
  std::map<int, int> option_lines;
  for (const auto& [key, node] : root) {
    const bool options = key.str() == "options";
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
  if (catalogue != nullptr) {
    check_against_catalogue(file, table, *catalogue, message_lines, option_lines, warnings, errors);
  }
  if (table.messages.empty()) warn(errors, file + ": the source holds no messages");
  return table;
}

}  // namespace

void describe_source(const std::filesystem::path& source, MessageTable* table) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::weakly_canonical(source, ec);
  if (ec) full = std::filesystem::absolute(source, ec);
  table->source = full.string();
  const auto mtime = std::filesystem::last_write_time(source, ec);
  table->source_mtime = ec ? 0 : static_cast<std::int64_t>(mtime.time_since_epoch().count());
  const auto size = std::filesystem::file_size(source, ec);
  table->source_size = ec ? 0 : static_cast<std::uint64_t>(size);
}

MessageTable parse_message_text(std::string_view text, const std::string& label,
                                const MessageCatalogue* catalogue, std::string* warnings,
                                std::string* errors) {
  toml::table root;
  try {
    root = toml::parse(text, label);
  } catch (const toml::parse_error& e) {
    throw HostError(
        fmt::format("{}:{}: {}", label, e.source().begin.line, std::string(e.description())));
  }
  return read_source(root, label, catalogue, warnings, errors);
}

MessageTable parse_message_source(const std::filesystem::path& source,
                                  const MessageCatalogue* catalogue, std::string* warnings,
                                  std::string* errors) {
  const std::string file = source.string();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(source, ec)) {
    throw HostError(file + ": the message source cannot be read");
  }
  std::ifstream in(source, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) throw HostError(file + ": the message source cannot be read");
  return parse_message_text(text, file, catalogue, warnings, errors);
}

std::string compile_message_file(const std::filesystem::path& source,
                                 const std::filesystem::path& compiled,
                                 const std::filesystem::path& module_dir) {
  MessageTable described;
  // Described before it is read: a source changed meanwhile looks stale and is compiled again.
  describe_source(source, &described);
  std::string warnings;
  const std::string base = source.stem().string();
  const std::optional<MessageCatalogue> catalogue = find_message_catalogue(module_dir, base);
  if (!catalogue) {
    warn(&warnings, fmt::format("{}: no module in {} declares the message file \"{}\"; only its "
                                "form was checked",
                                source.string(), module_dir.string(), base));
  }
  MessageTable table = parse_message_source(source, catalogue ? &*catalogue : nullptr, &warnings);
  table.source = described.source;
  table.source_mtime = described.source_mtime;
  table.source_size = described.source_size;
  write_compiled_messages(compiled, table);
  return warnings;
}

std::string message_source_errors(const std::filesystem::path& source,
                                  const std::filesystem::path& module_dir) {
  const std::optional<MessageCatalogue> catalogue =
      find_message_catalogue(module_dir, source.stem().string());
  std::string warnings;
  std::string errors;
  parse_message_source(source, catalogue ? &*catalogue : nullptr, &warnings, &errors);
  return errors;
}

}  // namespace bbs
