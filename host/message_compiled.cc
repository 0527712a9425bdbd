// message_compiled.cc: the compiled message file, written atomically and read back checked.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "host/message_file.h"
#include "host/runtime.h"

namespace bbs {

// // Little-endian throughout:
//   "BBSMCV\r\n"  magic (8 bytes; the CR LF catches a file mangled by text-mode copying)
//   u32 version (1)
//   text source path; i64 source mtime; u64 source size
//   u32 option count, then per option: i32 number, text value
//   u32 message count, then per message: i32 number, text value
//   u32 FNV-1a checksum of every byte before it
// where a text is a u32 length and that many bytes.

namespace {

// Exactly eight characters without a terminating NUL, so that sizeof kMagic is the length in the
// file.
constexpr char kMagic[8] = {'B', 'B', 'S', 'M', 'C', 'V', '\r', '\n'};
constexpr std::uint32_t kVersion = 1;
// 64 MiB, the most that read_compiled_messages accepts.
constexpr std::uint64_t kMaxCompiledSize = 64u << 20;

std::uint32_t fnv1a(std::string_view bytes) {
  std::uint32_t h = 2166136261u;
  for (const char c : bytes) {
    // Without the cast, a byte above 0x7f would be sign-extended where char is signed, and the
    // checksum would differ between platforms.
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

// Shifting puts the low byte first whatever the machine's own byte order: 258 becomes 02 01 00 00.
void put_u32(std::string* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64(std::string* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// The length goes first, so a text may hold any byte, a NUL or a line break included.
void put_text(std::string* out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out->append(text);
}
// The map yields its numbers in ascending order, so equal tables give equal bytes.
void put_entries(std::string* out, const std::map<int, std::string>& entries) {
  put_u32(out, static_cast<std::uint32_t>(entries.size()));
  for (const auto& [number, text] : entries) {
    put_u32(out, static_cast<std::uint32_t>(number));
    put_text(out, text);
  }
}

// A cursor over bytes it does not own: the buffer must outlive the Reader and the views that
// take() returns. Reads all go through take(), which makes it the one place where bounds are
// checked.
class Reader {
 public:
  Reader(std::string_view bytes, std::string file) : bytes_(bytes), file_(std::move(file)) {}

  [[noreturn]] void fail(const std::string& why) const {
    throw HostError(file_ + ": not a usable compiled message file (" + why + ")");
  }
  std::string_view take(std::size_t n) {
    // at_ never exceeds the size, so this subtraction cannot wrap, whereas at_ + n could for a
    // huge length.
    if (n > bytes_.size() - at_) fail("cut short");
    const std::string_view part = bytes_.substr(at_, n);
    at_ += n;
    return part;
  }
  std::uint64_t number(int size) {
    const std::string_view b = take(static_cast<std::size_t>(size));
    std::uint64_t v = 0;
    // Goes from the last byte to the first, undoing put_u32 and put_u64: 02 01 00 00 gives 258.
    for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[i]);
    return v;
  }
  std::string text() { return std::string(take(number(4))); }
  void entries(std::map<int, std::string>* out) {
    // The count reserves no memory; one larger than the data ends in "cut short".
    const std::uint64_t count = number(4);
    for (std::uint64_t i = 0; i < count; ++i) {
      // Passing through int32 restores the sign, so ff ff ff ff reads as -1 and is refused.
      const auto n = static_cast<std::int64_t>(static_cast<std::int32_t>(number(4)));
      if (n < 0 || n > kMaxMessageNumber) fail("a number out of range");
      if (!out->emplace(static_cast<int>(n), text()).second) fail("a number given twice");
    }
  }
  std::size_t at() const { return at_; }

 private:
  std::string_view bytes_;
  std::string file_;
  std::size_t at_ = 0;
};

}  // namespace

void write_compiled_messages(const std::filesystem::path& compiled, const MessageTable& table,
                             FileSystem& files) {
  std::string bytes(kMagic, sizeof kMagic);
  put_u32(&bytes, kVersion);
  put_text(&bytes, table.source);
  put_u64(&bytes, static_cast<std::uint64_t>(table.source_mtime));
  put_u64(&bytes, table.source_size);
  put_entries(&bytes, table.options);
  put_entries(&bytes, table.messages);
  // The checksum is computed before put_u32 appends it, so it covers just the bytes written so
  // far.
  put_u32(&bytes, fnv1a(bytes));

  // A reader, or a crash, sees the old file or the new one, never a part of one.
  const std::string target = compiled.string();
  // The temporary file lies beside the target because rename cannot cross file systems; the
  // process id keeps two processes off each other's file.
  const std::string temp = target + ".tmp" + std::to_string(::getpid());
  const int fd = files.open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw HostError(target + ": cannot be written: " + error_text(errno));
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    // A write may take only part of the bytes, so the loop goes on from `done`. A result of 0
    // counts as failure, or the loop might never end.
    const ssize_t n = files.write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // Kept now, since the close below may overwrite the errno of a failed write.
  const int saved = errno;
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  ok = ok && files.fsync(fd) == 0;
  // close stands first in the expression so that the descriptor is released after a failure too.
  ok = (files.close(fd) == 0) && ok;
  if (!ok || files.rename(temp.c_str(), target.c_str()) != 0) {
    // Chosen before unlink, which may change errno.
    const int why = ok ? errno : (saved != 0 ? saved : errno);
    ::unlink(temp.c_str());
    throw HostError(target + ": cannot be written: " + error_text(why));
  }
}

MessageTable read_compiled_messages(const std::filesystem::path& compiled) {
  const std::string file = compiled.string();
  std::ifstream in(compiled, std::ios::binary);
  if (!in) throw HostError(file + ": the compiled message file cannot be read");
  std::string bytes;
  char chunk[65536];
  // The last, partial chunk makes read() fail but still sets gcount: 70000 bytes arrive as 65536
  // and then 4464.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kMaxCompiledSize) break;
  }
  Reader r(bytes, file);
  if (bytes.size() > kMaxCompiledSize) r.fail("too large");
  // The shortest length let through is 16 bytes: magic 8, version 4 and checksum 4. The
  // subtractions of 4 below rely on it.
  if (bytes.size() < sizeof kMagic + 8 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    r.fail("no compiled message file");
  }
  const std::string_view body = std::string_view(bytes).substr(0, bytes.size() - 4);
  Reader tail(std::string_view(bytes).substr(bytes.size() - 4), file);
  // Compared before any length or count in the body is used, so damage is reported as such and not
  // as some odd value.
  if (tail.number(4) != fnv1a(body)) r.fail("checksum mismatch");

  Reader b(body, file);
  b.take(sizeof kMagic);
  const std::uint64_t version = b.number(4);
  if (version != kVersion) b.fail(fmt::format("version {}, expected {}", version, kVersion));
  MessageTable table;
  table.source = b.text();
  table.source_mtime = static_cast<std::int64_t>(b.number(8));
  table.source_size = b.number(8);
  b.entries(&table.options);
  b.entries(&table.messages);
  // The entries must use up the body exactly.
  if (b.at() != body.size()) b.fail("bytes after the end");
  return table;
}

}  // namespace bbs
