// message_file.h: the message files' insides, shared by the compiler (messages.cc) and the
// services modules call (message_services.cc). Not for modules.
#ifndef BBSHOST_HOST_MESSAGE_FILE_H_
#define BBSHOST_HOST_MESSAGE_FILE_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace bbs {

// What a compiled message file holds. Options keep their text: an integer option of the source
// is stored as its decimal text, so that numeric_option and string_option read the same value.
struct MessageTable {
  std::string source;             // absolute path of the source it was compiled from
  std::int64_t source_mtime = 0;  // the source's modification time, in file-clock ticks
  std::uint64_t source_size = 0;  // the source's size in bytes
  std::map<int, std::string> options;
  std::map<int, std::string> messages;
};

// Reads and checks the operator's source. Throws HostError "FILE:LINE: reason" for an error;
// appends one line per warning (missing numbers, placeholders that do not fit) to *warnings.
BBS_API MessageTable parse_message_source(const std::filesystem::path& source,
                                          std::string* warnings);

// Writes `table` to `compiled` atomically (a temporary file renamed over it). Throws HostError.
BBS_API void write_compiled_messages(const std::filesystem::path& compiled,
                                     const MessageTable& table);

// Reads a compiled file. Throws HostError naming the file when it is missing, of another
// version, or damaged in any way.
BBS_API MessageTable read_compiled_messages(const std::filesystem::path& compiled);

// The path, modification time and size that a compiled table records for `source`.
BBS_API void describe_source(const std::filesystem::path& source, MessageTable* table);

}  // namespace bbs

// An open message file, as a module holds it.
struct MessageFile {
  std::string name;  // as opened, "hbkvacat.mcv"
  bbs::MessageTable table;
  std::set<int> overrides_checked;  // options already looked up in the host's overrides
};

#endif  // BBSHOST_HOST_MESSAGE_FILE_H_
