// internal.h: what the files of the host share without reaching into a Host's state: the core's
// services to the service files, text helpers, and the few internals the tests drive (marked
// BBS_TEST_API, see test_api.h). Not for modules. A Host's state is host_impl.h.
#ifndef BBSHOST_HOST_INTERNAL_H_
#define BBSHOST_HOST_INTERNAL_H_

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/ascii.h"
#include "host/bbshost.h"
#include "host/runtime.h"
#include "host/test_api.h"

namespace bbs {

class Store;
struct MessageCatalogue;

// ---- Provided by the host core (host.cc) ----
// The store of the running Host; nullptr when no Host exists.
BBS_TEST_API Store* host_store();
// Appends to the output that print_message fills and send_output empties.
BBS_TEST_API void host_output_append(std::string_view text);
// Takes what print_message made and send_output has not sent yet.
BBS_TEST_API std::string host_output_take();
// Tells the operator about a problem that is no audit entry (HostEvents::on_warning).
void host_warning(std::string text);
// The data and module directories of the running Host.
std::filesystem::path host_data_dir();
std::filesystem::path host_module_dir();
// The message source configured for `base_name` instead of the usual one, if any.
std::optional<std::filesystem::path> host_message_source_override(std::string_view base_name);
// The value set for option `number` by Host::set_option_override, if any.
std::optional<std::string> host_option_override(int number);

// An exception in a service of bbshost.h: the running call fails and will be rolled back whole
// (Host::Impl::fail_call); outside calls the operator is told. Never throws.
void service_failed(const char* service, const char* what) noexcept;

// Runs the body of a service of bbshost.h, so that no exception leaves it: one that would fails
// the running call, and the service yields `fallback`.
template <class T, class Fn>
T guard_service(const char* service, T fallback, Fn&& fn) noexcept {
  try {
    return fn();
  } catch (const std::exception& e) {
    service_failed(service, e.what());
  } catch (...) {
    service_failed(service, "unknown error");
  }
  return fallback;
}
template <class Fn>
void guard_service(const char* service, Fn&& fn) noexcept {
  guard_service(service, 0, [&] {
    fn();
    return 0;
  });
}

// ---- Text helpers ----
// Appends a text, or a number in decimal, to *out: for texts built very often, where
// formatting each costs more than appending its pieces.
inline void append_piece(std::string* out, std::string_view text) {
  out->append(text);
}
inline void append_piece(std::string* out, long long number) {
  char digits[24];
  out->append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
}

// ---- Provided by file_identity.cc ----
// A file's device, inode, size and modification time: when they are as they were, the file is
// the one read then, unchanged (a file is replaced by renaming a new one over it).
using FileIdentity = std::array<std::int64_t, 5>;
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// ---- Provided by the message files (printf_format.cc, message_services.cc) ----
// Fills the printf placeholders of `format` from `args`, type-safely: a placeholder that does
// not fit its argument, or one without an argument, renders visibly as "<?...>" and sets
// *problem; nothing is ever read beyond `args`.
BBS_TEST_API std::string format_printf(std::string_view format, const HostArg* args, int count,
                                       std::string* problem);
// The same, appended to *out, so that a caller rendering many texts can reuse one buffer.
BBS_TEST_API void format_printf_to(std::string* out, std::string_view format, const HostArg* args,
                                   int count, std::string* problem);
// A message's format read once into the parts of a plain row, so that the same message written
// again (a listing writes one row a line, a million times) is not read again: its literal texts
// and its placeholders, each %s, %d, %i or %u with at most the flags '-' and '0', a width and, for
// %s, a precision. `plain` is false for a format with any other placeholder.
struct RowPlan {
  struct Part {
    std::uint32_t offset = 0;  // a literal: where in `format`, and how long
    std::uint32_t size = 0;
    int arg = -1;  // a placeholder: its argument's index; -1 for a literal
    std::uint16_t width = 0;
    int precision = -1;
    bool left = false;
    bool zeros = false;
    char conversion = 0;
  };
  static constexpr int kMaxFields = 16;  // a format with more placeholders is not planned
  std::string format;
  bool plain = false;
  std::vector<Part> parts;
  std::size_t literal_bytes = 0;  // of all literal parts together
  // Where the format met last lay, only to tell a format met twice running: what is planned is
  // told by its text.
  const char* last_seen = nullptr;
  std::size_t last_seen_size = 0;
};
// The same, with the plan of the format last written through `plan`: made when `format` comes
// twice running, and used when every argument fits its plain placeholder. Byte for byte what the
// other form writes.
BBS_TEST_API void format_printf_to(std::string* out, std::string_view format, const HostArg* args,
                                   int count, std::string* problem, RowPlan* plan);
// The declaration of the module being called, for the message file `base`: nullptr when it
// declares none for that file.
const MessageCatalogue* host_message_catalogue(std::string_view base);

// ---- Text helpers ----
// One audit line's text: control bytes and backslashes escaped so one entry stays one line.
std::string escape_audit_text(std::string_view text);

// A class name as an account or a module names it: at most kClassNameSize - 1 characters, as
// switch_account_class writes it, whether or not the field is terminated.
inline std::string class_name_text(const char* field) {
  return field_text(field, kClassNameSize - 1);
}

}  // namespace bbs

#endif  // BBSHOST_HOST_INTERNAL_H_
