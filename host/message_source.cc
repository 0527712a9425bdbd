// message_source.cc: the operator's message source read and checked against what the module
// that uses it declares it prints and reads.
#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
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

// Says in *refusal why the source is refused, "FILE:LINE: reason"; false, for the caller to
// return. The reader refuses by returning rather than by throwing: a refused source is the
// common case for a checker fed arbitrary text, and unwinding through the reader costs more
// than reading.
template <class... T>
bool refuse(std::string* refusal, const std::string& file, const toml::source_region& where,
            fmt::format_string<T...> reason, T&&... args) {
  *refusal = fmt::format("{}:{}: ", file, where.begin.line);
  *refusal += fmt::format(reason, std::forward<T>(args)...);
  return false;
}

bool key_number(const std::string& file, const toml::key& key, const char* what, int* number,
                std::string* refusal) {
  const std::string_view text = key.str();
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return refuse(refusal, file, key.source(), "{} key \"{}\" is not a number", what,
                  escape_output(text));
  }
  int value = 0;  // nine digits at most: no overflow
  for (const char c : text) value = value * 10 + (c - '0');
  if (value > kMaxMessageNumber) {
    return refuse(refusal, file, key.source(), "{} number {} is out of range (0 to {})", what,
                  value, kMaxMessageNumber);
  }
  *number = value;
  return true;
}

bool is_whole_number(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Appends one line of the pieces (numbers in decimal) to *warnings. Pieces rather than a format:
// a source checked against a declaration it hardly matches gets a line for nearly every number
// declared, and formatting each line costs more than appending its pieces.
template <class... T>
void warn(std::string* warnings, const T&... pieces) {
  if (warnings == nullptr) return;
  (append_piece(warnings, pieces), ...);
  warnings->push_back('\n');
}

// Fills `out` from one of the two tables; `lines` gets the source line of each entry. The texts
// are moved out of `table`.
bool read_entries(const std::string& file, toml::table& table, bool options,
                  std::map<int, std::string>* out, std::map<int, int>* lines,
                  std::string* refusal) {
  const char* what = options ? "option" : "message";
  // The table is ordered by key text; errors read best in the order of the file.
  std::vector<std::pair<const toml::key*, toml::node*>> entries;
  entries.reserve(table.size());
  for (auto&& [key, node] : table) entries.emplace_back(&key, &node);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const toml::source_position& pa = a.first->source().begin;
    const toml::source_position& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  for (const auto& [key_ptr, node_ptr] : entries) {
    const toml::key& key = *key_ptr;
    toml::node& node = *node_ptr;
    int number = 0;
    if (!key_number(file, key, what, &number, refusal)) return false;
    if (const auto first = lines->find(number); first != lines->end()) {
      return refuse(refusal, file, key.source(), "{} {} is given twice (first on line {})", what,
                    number, first->second);
    }
    std::string value;
    if (auto* text = node.as_string()) {
      value = std::move(text->get());
    } else if (const auto* integer = node.as_integer(); options && integer != nullptr) {
      const std::int64_t v = integer->get();
      if (v < INT32_MIN || v > INT32_MAX) {
        return refuse(refusal, file, node.source(), "option {} is out of range", number);
      }
      value = std::to_string(v);
    } else if (options) {
      return refuse(refusal, file, node.source(), "option {} is neither a text nor a whole number",
                    number);
    } else {
      return refuse(refusal, file, node.source(), "message {} is not a text", number);
    }
    // A C text ends at the first NUL; the rest would be lost without a word.
    if (value.find('\0') != std::string::npos) {
      return refuse(refusal, file, node.source(), "{} {} contains a NUL character", what, number);
    }
    out->emplace(number, std::move(value));
    lines->emplace(number, static_cast<int>(key.source().begin.line));
  }
  return true;
}

// Sample arguments of the kinds the module passes, to try each message with.
void sample_args(const std::string& kinds, std::vector<HostArg>* args) {
  args->clear();
  for (const char k : kinds) args->push_back(k == 'd' ? host_arg(1) : host_arg("01/02/97"));
}

void check_against_catalogue(const std::string& file, const MessageTable& table,
                             const MessageCatalogue& catalogue,
                             const std::map<int, int>& message_lines,
                             const std::map<int, int>& option_lines, std::string* warnings,
                             std::string* errors) {
  // What makes the source wrong, as against what is merely worth knowing (numbers not used).
  std::string* wrong = errors != nullptr ? errors : warnings;
  std::vector<HostArg> args;
  std::string rendered;  // reused: only the problem matters
  std::string problem;
  for (const auto& [number, kinds] : catalogue.messages) {
    const auto found = table.messages.find(number);
    if (found == table.messages.end()) {
      warn(wrong, file, ": message ", number, " is missing");
      continue;
    }
    sample_args(kinds, &args);
    rendered.clear();
    problem.clear();
    format_printf_to(&rendered, found->second, args.data(), static_cast<int>(args.size()),
                     &problem);
    if (!problem.empty()) {
      warn(wrong, file, ":", message_lines.at(number), ": message ", number, " (arguments \"",
           kinds, "\"): ", problem);
    }
  }
  for (const auto& [number, text] : table.messages) {
    if (catalogue.messages.count(number) == 0) {
      warn(warnings, file, ":", message_lines.at(number), ": message ", number, " is not used");
    }
  }

  for (const auto& [number, use] : catalogue.options) {
    const auto found = table.options.find(number);
    if (found == table.options.end()) {
      warn(wrong, file, ": option ", number, " is missing");
    } else if (use.numeric && !is_whole_number(found->second)) {
      warn(wrong, file, ":", option_lines.at(number), ": option ", number,
           " should be a whole number");
    } else if (use.numeric) {
      const std::string& text = found->second;
      long long value = 0;
      if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc()) {
        // Too long for 64 bits, so outside any bounds: shown as written.
        warn(wrong, file, ":", option_lines.at(number), ": option ", number, " = ", text,
             " is outside ", use.min, " to ", use.max);
      } else if (value < use.min || value > use.max) {
        warn(wrong, file, ":", option_lines.at(number), ": option ", number, " = ", value,
             " is outside ", use.min, " to ", use.max);
      }
    }
  }
  for (const auto& [number, text] : table.options) {
    if (catalogue.options.count(number) == 0) {
      warn(warnings, file, ":", option_lines.at(number), ": option ", number, " is not used");
    }
  }
}

// Reads the [options] and [messages] tables of a source already parsed as TOML into *table.
bool read_source(toml::table& root, const std::string& file, const MessageCatalogue* catalogue,
                 std::string* warnings, std::string* errors, MessageTable* table,
                 std::string* refusal) {
  std::map<int, int> message_lines;
  std::map<int, int> option_lines;
  for (auto&& [key, node] : root) {
    const bool options = key.str() == "options";
    if ((!options && key.str() != "messages") || !node.is_table()) {
      return refuse(refusal, file, key.source(),
                    "\"{}\" is neither the [options] nor the [messages] table",
                    escape_output(key.str()));
    }
    const bool read = options ? read_entries(file, *node.as_table(), true, &table->options,
                                             &option_lines, refusal)
                              : read_entries(file, *node.as_table(), false, &table->messages,
                                             &message_lines, refusal);
    if (!read) return false;
  }
  if (catalogue != nullptr) {
    check_against_catalogue(file, *table, *catalogue, message_lines, option_lines, warnings,
                            errors);
  }
  if (table->messages.empty()) warn(errors, file, ": the source holds no messages");
  return true;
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

std::optional<MessageTable> try_parse_message_text(std::string_view text, const std::string& label,
                                                   const MessageCatalogue* catalogue,
                                                   std::string* warnings, std::string* refusal,
                                                   std::string* errors) {
  toml::table root;
  try {
    root = toml::parse(text, label);
  } catch (const toml::parse_error& e) {
    *refusal = fmt::format("{}:{}: {}", label, e.source().begin.line, e.description());
    return std::nullopt;
  }
  std::optional<MessageTable> table(std::in_place);
  if (!read_source(root, label, catalogue, warnings, errors, &*table, refusal)) {
    return std::nullopt;
  }
  return table;
}

MessageTable parse_message_text(std::string_view text, const std::string& label,
                                const MessageCatalogue* catalogue, std::string* warnings,
                                std::string* errors) {
  std::string refusal;
  std::optional<MessageTable> table =
      try_parse_message_text(text, label, catalogue, warnings, &refusal, errors);
  if (!table) throw HostError(refusal);
  return std::move(*table);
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
    warn(&warnings, source.string(), ": no module in ", module_dir.string(),
         " declares the message file \"", base, "\"; only its form was checked");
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
