// Fuzz target: the operator's message-file source. The input is compiled as a source file, and
// used as a message text whose placeholders are filled with arguments of every kind.
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_entry.h"
#include "host/bbshost.h"
#include "host/internal.h"

namespace bbs_fuzz_messages {

constexpr const char kName[] = "messages";
// Far beyond any message a user could read; a text that renders larger is a fault.
constexpr std::size_t kMostRendered = 1u << 20;

const std::filesystem::path& work_dir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "bbs-fuzz-messages-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) bbs_fuzz::fail(kName, "no temporary directory");
    std::filesystem::path made = tmpl;
    static struct Cleanup {
      std::filesystem::path dir;
      ~Cleanup() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    } cleanup{made};
    return made;
  }();
  return dir;
}

int one_input(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto source = work_dir() / "fuzz.msg";
  const auto compiled = work_dir() / "fuzz.mcv";
  {
    std::ofstream out(source, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::error_code ec;
  std::filesystem::remove(compiled, ec);
  try {
    bbs::compile_message_file(source, compiled, BBS_MODULE_DIR);
  } catch (const std::exception&) {
    // A refused source is an answer, not a fault.
  }

  const HostArg args[] = {host_arg(42), host_arg("text"), host_arg(-7), host_arg("12/21/96"),
                          host_arg(65535)};
  for (int count = 0; count <= 5; count += 5) {
    std::string problem;
    const std::string rendered = bbs::format_printf(text, args, count, &problem);
    if (rendered.size() > kMostRendered) bbs_fuzz::fail(kName, "a message rendered unbounded");
  }
  return 0;
}

}  // namespace bbs_fuzz_messages

BBS_FUZZ_ENTRY(bbs_fuzz_messages)
