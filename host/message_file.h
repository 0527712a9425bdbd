// message_file.h: the message files' insides, shared by the source compiler
// (message_source.cc), the compiled format (message_compiled.cc), the modules' declarations
// (message_catalogue.cc) and the services modules call (message_services.cc). Not for modules.
#ifndef BBSHOST_HOST_MESSAGE_FILE_H_
#define BBSHOST_HOST_MESSAGE_FILE_H_

#include <climits>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "host/bbshost.h"
#include "host/file_system.h"
#include "host/test_api.h"

namespace bbs {

inline constexpr int kMaxMessageNumber = 9999;  // message and option numbers are 0 to this

// What a compiled message file holds. Options keep their text: an integer option of the source
// is stored as its decimal text, so that numeric_option and string_option read the same value.
struct MessageTable {
  std::string source;             // absolute path of the source it was compiled from
  std::int64_t source_mtime = 0;  // the source's modification time, in file-clock ticks
  std::uint64_t source_size = 0;  // the source's size in bytes
  std::map<int, std::string> options;
  std::map<int, std::string> messages;
};

// What a module declares it prints and reads of its message file (its module-definition file's
// `message_file`, [messages] and [options]): the argument kinds of each message, one letter per
// argument ('s' a text, 'd' a number), and each option, a text or a number within bounds.
struct MessageCatalogue {
  std::string message_file;  // base name of the message file, "hbkvacat"
  std::map<int, std::string> messages;
  struct Option {
    bool numeric = false;
    std::int64_t min = INT32_MIN;
    std::int64_t max = INT32_MAX;
  };
  std::map<int, Option> options;
};

// The declaration of the module in `module_dir` whose definition names the message file
// `base`; nullopt when none does. Throws HostError for a definition file it cannot read.
BBS_TEST_API std::optional<MessageCatalogue> find_message_catalogue(
    const std::filesystem::path& module_dir, std::string_view base);

// Reads and checks the operator's source, held in `text` and named `label` in what it says.
// Throws HostError "LABEL:LINE: reason" for an error. With a catalogue, appends one line per
// warning (missing or unused numbers, placeholders that do not fit their arguments, options
// that are no number or out of bounds) to *warnings. Given `errors`, what makes the source
// wrong (all of those but unused numbers, and a source without messages) goes there instead.
// Writes nothing.
BBS_TEST_API MessageTable parse_message_text(std::string_view text, const std::string& label,
                                             const MessageCatalogue* catalogue,
                                             std::string* warnings, std::string* errors = nullptr);
// The same for the source file `source`.
BBS_TEST_API MessageTable parse_message_source(const std::filesystem::path& source,
                                               const MessageCatalogue* catalogue,
                                               std::string* warnings,
                                               std::string* errors = nullptr);
// As parse_message_text, without a throw: a source it refuses yields nullopt, with "LABEL:LINE:
// reason" in *refusal, and adds nothing to *warnings or *errors.
BBS_TEST_API std::optional<MessageTable> try_parse_message_text(
    std::string_view text, const std::string& label, const MessageCatalogue* catalogue,
    std::string* warnings, std::string* refusal, std::string* errors = nullptr);

// Writes `table` to `compiled` atomically (a temporary file renamed over it) through `files`.
// Throws HostError.
BBS_TEST_API void write_compiled_messages(const std::filesystem::path& compiled,
                                          const MessageTable& table,
                                          FileSystem& files = system_file_system());

// Reads a compiled file. Throws HostError naming the file when it is missing, of another
// version, or damaged in any way.
BBS_TEST_API MessageTable read_compiled_messages(const std::filesystem::path& compiled);

// The path, modification time and size that a compiled table records for `source`.
BBS_TEST_API void describe_source(const std::filesystem::path& source, MessageTable* table);

}  // namespace bbs

// An open message file, as a module holds it.
struct MessageFile {
  std::string name;  // as opened, "hbkvacat.mcv"
  // The texts and options read; shared with every other open of the same compiled file.
  std::shared_ptr<const bbs::MessageTable> table;
  std::set<int> overrides_checked;       // options already looked up in the host's overrides
  std::map<int, std::string> overrides;  // what those looks found
};

#endif  // BBSHOST_HOST_MESSAGE_FILE_H_
