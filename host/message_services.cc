// message_services.cc: the message-file services of bbshost.h. No exception leaves them.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "host/host_impl.h"
#include "host/internal.h"
#include "host/message_file.h"
#include "host/runtime.h"

namespace bbs {
namespace {

// The compiled file `compiled`, read again only once it changed (Host::Impl::compiled_reads).
std::shared_ptr<const MessageTable> read_compiled(Host::Impl& host,
                                                  const std::filesystem::path& compiled) {
  // Taken before the file is read. Should the file change in between, the older identity is
  // remembered, and the next call sees a difference and reads again. Without an identity nothing
  // is remembered.
  const std::optional<FileIdentity> identity = file_identity(compiled);
  auto& reads = host.compiled_reads;
  auto known = reads.find(compiled);
  if (identity && known != reads.end() && known->second.identity == *identity) {
    return known->second.table;
  }
  // Says what is wrong when the file cannot be read.
  auto table = std::make_shared<const MessageTable>(read_compiled_messages(compiled));
  // The two empty fields are the source and its identity. A fresh read does not show that the
  // table matches any source; remember_source in load_table fills them in once that is known.
  if (identity) reads[compiled] = {*identity, table, {}, {}};
  return table;
}

// Compares addresses without reading through `file`, so a null or closed handle may be passed.
bool is_open(const Host::Impl& host, const MessageFile* file) {
  for (const auto& f : host.message_files) {
    if (f.get() == file) return true;
  }
  return false;
}

// The selected file, or the most recently opened one when none is selected; nullptr too when
// no host runs.
MessageFile* current_file() {
  const Host::Impl* host = running_host();
  if (host == nullptr) return nullptr;
  const std::vector<MessageFile*>& selection = host->message_file_selection;
  // A null on top stands for a selected file that has since been closed, or for a selection that
  // was refused; both fall back to the file opened last.
  if (!selection.empty() && selection.back() != nullptr) return selection.back();
  if (!host->message_files.empty()) return host->message_files.back().get();
  return nullptr;
}

// Where the source of `base` comes from: the operator's override, the data directory, the
// module directory, in that order. Empty when none exists.
std::filesystem::path find_source(const std::string& base) {
  std::error_code ec;
  if (auto chosen = host_message_source_override(base)) {
    // An override that names no regular file is an error. Falling through to the directories would
    // quietly use a source the operator did not choose.
    if (!std::filesystem::is_regular_file(*chosen, ec)) {
      throw HostError(chosen->string() + ": the message source cannot be read");
    }
    return *chosen;
  }
  for (const auto& dir : {host_data_dir(), host_module_dir()}) {
    std::filesystem::path candidate = dir / (base + ".msg");
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return {};
}

// Whether `compiled` was made from `source` as it is now. Unreadable counts as stale.
bool is_current(Host::Impl& host, const std::filesystem::path& compiled,
                const std::filesystem::path& source, std::shared_ptr<const MessageTable>* table) {
  // The overloads that take an error code answer false for a path that cannot be examined, where
  // the others would throw.
  std::error_code ec;
  if (!std::filesystem::exists(compiled, ec)) return false;
  try {
    *table = read_compiled(host, compiled);
  } catch (const HostError&) {
    return false;
  }
  MessageTable now;
  describe_source(source, &now);
  // Path, time and size must all agree, so a source of the same time and size found in another
  // directory still leads to a new compile. *table is set even when the answer is false; use it
  // only after true.
  return (*table)->source == now.source && (*table)->source_mtime == now.source_mtime &&
         (*table)->source_size == now.source_size;
}

// Gives one warning per line that is not empty: "a\n\nb" makes two. A last line without a line
// break is reported as well.
void report_lines(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) host_warning(text.substr(at, end - at));
    at = end + 1;
  }
}

// Gets the table of `name` by the cheapest way that holds: the remembered one if neither file
// changed, else the compiled file if it matches its source, else a fresh compile of the source.
// Throws HostError when none of them works.
std::shared_ptr<const MessageTable> load_table(Host::Impl& host, const std::string& name) {
  const std::filesystem::path file_name(name);
  // Refuses "", "../x.mcv", "/x.mcv" and names that start with a dot, so the path joined below
  // names an entry directly in the data directory.
  if (name.empty() || file_name.has_parent_path() || file_name.filename() != file_name ||
      name.front() == '.') {
    throw HostError(fmt::format("\"{}\": a message file is named without a directory", name));
  }
  const std::string base = file_name.stem().string();
  const std::filesystem::path compiled = host_data_dir() / file_name;
  const std::filesystem::path source = find_source(base);
  if (source.empty()) return read_compiled(host, compiled);  // shipped compiled only

  auto& reads = host.compiled_reads;
  // Taken before the source is examined, so a later change to it shows up as a different identity
  // at the next open.
  const std::optional<FileIdentity> source_identity = file_identity(source);
  if (source_identity) {
    auto known = reads.find(compiled);
    // This way reads the contents of neither file. A compiled file that is gone has no identity,
    // compares unequal and falls through to the checks below.
    if (known != reads.end() && known->second.source == source &&
        known->second.source_identity == *source_identity &&
        file_identity(compiled) == known->second.identity) {
      return known->second.table;
    }
  }
  // Remembers that `compiled`, as it is now, holds the texts of `source` as it is now.
  auto remember_source = [&] {
    auto known = reads.find(compiled);
    // read_compiled adds no entry when it could not get an identity, so there may be nothing to
    // mark.
    if (known == reads.end() || !source_identity) return;
    known->second.source = source;
    known->second.source_identity = *source_identity;
  };
  std::shared_ptr<const MessageTable> current;
  if (is_current(host, compiled, source, &current)) {
    remember_source();
    return current;
  }
  std::string warnings;
  // A source in error throws here, before anything is written: the open fails and an existing
  // compiled file stays as it was.
  MessageTable table = parse_message_source(source, host_message_catalogue(base), &warnings);
  // Records the path, time and size that is_current compares at the next open.
  describe_source(source, &table);
  report_lines(warnings);
  try {
    write_compiled_messages(compiled, table, host.files());
  } catch (const HostError& e) {
    // A data directory we may not write to still lets the module run on the texts just read.
    host_warning(e.what());
  }
  // This table is not put in compiled_reads. If the write succeeded, the next open reads the new
  // file back and remembers that.
  return std::make_shared<const MessageTable>(std::move(table));
}

// Option `number` of `file`, the host's override first. nullptr when neither has it.
const std::string* find_option(MessageFile* file, int number) {
  if (file == nullptr) return nullptr;
  // insert() reports true only for the first look at this number, so an override set or changed
  // later has no effect on a file already open.
  if (file->overrides_checked.insert(number).second) {
    // Checked once per file: a pointer handed out by string_option must stay valid.
    if (auto value = host_option_override(number)) file->overrides[number] = *value;
  }
  if (const auto set = file->overrides.find(number); set != file->overrides.end()) {
    // Nodes of a std::map do not move, so this address stays good while overrides of other options
    // are added.
    return &set->second;
  }
  // The table is const and is kept alive by the file's shared_ptr, so a pointer into it lasts as
  // long as the open file.
  const auto found = file->table->options.find(number);
  return found == file->table->options.end() ? nullptr : &found->second;
}

std::string file_label(const MessageFile* file) {
  return file != nullptr ? file->name : std::string("no message file");
}

}  // namespace

}  // namespace bbs

using bbs::host_warning;

extern "C" {

// Yields nullptr on failure, after trying to log the reason as a warning. A null name becomes "",
// which load_table refuses with its usual message.
MessageFile* open_message_file(const char* name) noexcept {
  try {
    bbs::Host::Impl* host = bbs::running_host();
    if (host == nullptr) {
      host_warning("open_message_file: no host is running");
      return nullptr;
    }
    auto file = std::make_unique<MessageFile>();
    file->name = name != nullptr ? name : "";
    file->table = bbs::load_table(*host, file->name);
    MessageFile* handle = file.get();
    // The host owns the file; the module gets a plain pointer that is good until
    // close_message_file. The list holds unique_ptrs, so its growth does not move the file itself.
    host->message_files.push_back(std::move(file));
    bbs::module_opened(handle);
    return handle;
  } catch (const std::exception& e) {
    // host_warning may itself throw, and an exception leaving a noexcept function ends the
    // process.
    try {
      host_warning(e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  return nullptr;
}

void close_message_file(MessageFile* file) noexcept {
  try {
    bbs::Host::Impl* host = bbs::running_host();
    if (host == nullptr) return;  // nothing is open without a host
    auto& files = host->message_files;
    for (auto it = files.begin(); it != files.end(); ++it) {
      if (it->get() != file) continue;
      // The module's list and the selections must drop the pointer before erase() below destroys
      // the file, or they would keep a dangling one.
      bbs::module_closed(file);
      // Entries are set to null and not removed, so that each restore_message_file still undoes
      // its own select_message_file.
      for (MessageFile*& selected : host->message_file_selection) {
        if (selected == file) selected = nullptr;
      }
      files.erase(it);
      return;
    }
    // Closing nullptr is silently allowed; another pointer that is not in the list only earns a
    // warning.
    if (file != nullptr) host_warning("close_message_file: not an open message file");
  } catch (...) {
  }
}

// Selections form a stack: the new one covers the earlier ones until restore_message_file takes it
// off.
void select_message_file(MessageFile* file) noexcept {
  try {
    bbs::Host::Impl* host = bbs::running_host();
    if (host == nullptr) {
      host_warning("select_message_file: no host is running");
      return;
    }
    if (!bbs::is_open(*host, file)) {
      host_warning("select_message_file: not an open message file");
      // Null is pushed even for a refused handle. The caller will still call restore, which would
      // otherwise remove somebody else's selection.
      file = nullptr;
    }
    host->message_file_selection.push_back(file);
  } catch (...) {
  }
}

void restore_message_file() noexcept {
  try {
    bbs::Host::Impl* host = bbs::running_host();
    if (host == nullptr || host->message_file_selection.empty()) {
      host_warning("restore_message_file: no message file is selected");
      return;
    }
    // The selection below applies again or, with the stack empty, the file opened last.
    host->message_file_selection.pop_back();
  } catch (...) {
  }
}

// Returns `min` when the option is missing or is no number, and the nearer bound when it is out of
// range. With bounds 1 to 10, " +12 " gives 10, "abc" gives 1 and "7" gives 7.
int numeric_option(int number, int min, int max) noexcept {
  try {
    MessageFile* file = bbs::current_file();
    const std::string* text = bbs::find_option(file, number);
    if (text == nullptr) {
      host_warning(
          fmt::format("{}: option {} is missing; {} is used", bbs::file_label(file), number, min));
      return min;
    }
    // Only the view is trimmed; *text stays whole for the warning.
    std::string_view digits = *text;
    while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
    while (!digits.empty() && digits.back() == ' ') digits.remove_suffix(1);
    // std::from_chars accepts a minus sign but no plus sign.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // Being 64 bits wide, it lets "3000000000" be read as a number and cut to `max`. A text too
    // big even for this counts as no number and gives `min`.
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Parsing must reach the end of the text, so "12a" is refused and not read as 12.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
      host_warning(fmt::format("{}: option {} (\"{}\") is not a number; {} is used",
                               bbs::file_label(file), number, *text, min));
      return min;
    }
    if (value < min || value > max) {
      const int kept = value < min ? min : max;
      host_warning(fmt::format("{}: option {} = {} is outside {} to {}; {} is used",
                               bbs::file_label(file), number, value, min, max, kept));
      return kept;
    }
    // The value lies between two ints here, so the cast loses nothing.
    return static_cast<int>(value);
  } catch (...) {
    return min;
  }
}

// numeric_option with the bounds taken from the module's definition, so that the caller need not
// repeat them.
int declared_numeric_option(int number) noexcept {
  try {
    const MessageFile* file = bbs::current_file();
    // The declaration is looked up by base name: "hbkvacat.mcv" becomes "hbkvacat".
    const std::string base =
        file != nullptr ? std::filesystem::path(file->name).stem().string() : std::string();
    const bbs::MessageCatalogue* declared = bbs::host_message_catalogue(base);
    const bbs::MessageCatalogue::Option* use = nullptr;
    if (declared != nullptr) {
      const auto found = declared->options.find(number);
      if (found != declared->options.end()) use = &found->second;
    }
    if (use == nullptr || !use->numeric) {
      host_warning(
          fmt::format("{}: option {} is not declared as a number by the module's definition",
                      bbs::file_label(file), number));
      // Without declared bounds there is no lowest value to fall back to, hence 0.
      return 0;
    }
    const auto to_int = [](std::int64_t bound) {
      // Declared bounds have 64 bits; a maximum of 5000000000 becomes 2147483647 and does not
      // wrap.
      return static_cast<int>(std::clamp<std::int64_t>(bound, INT32_MIN, INT32_MAX));
    };
    return numeric_option(number, to_int(use->min), to_int(use->max));
  } catch (...) {
    return 0;
  }
}

// Gives "" and never nullptr when there is no value. The text belongs to the open file, so the
// pointer must not be used after close_message_file.
const char* string_option(int number) noexcept {
  try {
    MessageFile* file = bbs::current_file();
    const std::string* text = bbs::find_option(file, number);
    if (text == nullptr) {
      host_warning(fmt::format("{}: option {} is missing", bbs::file_label(file), number));
      return "";
    }
    return text->c_str();
  } catch (...) {
    return "";
  }
}

void print_message_args(int number, const HostArg* args, int count) noexcept {
  try {
    MessageFile* file = bbs::current_file();
    const std::map<int, std::string>* messages = file != nullptr ? &file->table->messages : nullptr;
    const auto found =
        messages != nullptr ? messages->find(number) : std::map<int, std::string>::const_iterator();
    // The null test has to come first: without a file, `found` is an empty iterator that belongs
    // to no map and may not be compared.
    if (messages == nullptr || found == messages->end()) {
      // The gap shows in the output too, for instance "<message 12 missing>", so the user sees
      // that something was to be printed there.
      bbs::host_output_append(fmt::format("<message {} missing>", number));
      host_warning(fmt::format("{}: message {} is missing", bbs::file_label(file), number));
      return;
    }
    std::string problem;
    // Formatted straight into the output: a menu is dozens of messages a line.
    if (bbs::Host::Impl* host = bbs::running_host()) {
      bbs::format_printf_to(&host->output.tail(), found->second, args, count, &problem,
                            &host->output.row_plan);
    } else {
      bbs::format_printf(found->second, args, count, &problem);
    }
    if (!problem.empty()) {
      // `file` cannot be null here, because the message was found in its table.
      host_warning(fmt::format("{}: message {}: {}", file->name, number, problem));
    }
  } catch (...) {
  }
}

}  // extern "C"
