// Fuzz target: what an SSH caller sends, through the server's own handling of it: the user
// name a session authenticates with, a public key file the sysop adds, and the bytes typed on
// the channel, through the line editor the connection feeds them to, with its escape sequences,
// echo and masking.
//
// The input: a first byte setting how many bytes arrive at a time (so that escape sequences and
// line ends fall across reads), then up to the first NUL the text of an authorized_keys file,
// then the typed bytes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz/fuzz_entry.h"
#include "host/runtime.h"
#include "server/line_input.h"
#include "server/ssh_keys.h"

namespace bbs_fuzz_ssh_input {

constexpr const char kName[] = "ssh_input";

bool printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

int one_input(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 8192) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t nul = rest.find('\0');
  const std::string_view keys = rest.substr(0, nul);
  const std::string_view typed = nul == std::string_view::npos ? "" : rest.substr(nul + 1);

  try {
    for (const bbs::Host::PublicKey& k : bbs::parse_authorized_keys(keys)) {
      if (k.type.empty() || k.blob.empty()) bbs_fuzz::fail(kName, "an empty key was taken");
      if (!printable(k.comment)) bbs_fuzz::fail(kName, "a control byte in a key's comment");
    }
  } catch (const std::runtime_error&) {
    // a file that holds no key: refused, as it should be
  }

  bbs::TypedInput input(bbs::kMaxLineLength);
  int lines = 0;
  std::string echo;
  for (std::size_t at = 0; at < typed.size(); at += chunk) {
    const bool masked_before = input.masked;
    const int lines_before = lines;
    for (std::string_view bytes = typed.substr(at, chunk); !bytes.empty();) {
      const std::optional<std::string> line = input.feed(bytes, echo);
      if (!line) continue;
      if (line->size() > bbs::kMaxLineLength) bbs_fuzz::fail(kName, "a line over the limit");
      if (!printable(*line)) bbs_fuzz::fail(kName, "a control byte in a typed line");
      // As the board would: the line after "pw" is a password, and is not echoed.
      input.masked = *line == "pw";
      ++lines;
    }
    // Echo is what was typed, the editor's cursor moves and line ends: no escape reaches the
    // caller's terminal from it, so a caller cannot make the board send one.
    if (echo.find('\x1b') != std::string::npos) bbs_fuzz::fail(kName, "an escape in the echo");
    if (masked_before && lines == lines_before && !echo.empty()) {
      bbs_fuzz::fail(kName, "a masked line was echoed");
    }
    echo.clear();
  }
  if (std::getenv("BBS_FUZZ_TRACE") != nullptr) std::fprintf(stderr, "lines: %d\n", lines);
  return 0;
}

}  // namespace bbs_fuzz_ssh_input

BBS_FUZZ_ENTRY(bbs_fuzz_ssh_input)
