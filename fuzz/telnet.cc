// Fuzz target: the bytes a telnet client sends, through the server's telnet protocol and line
// assembly (TelnetStream and the connections' TypedInput, without a socket or an event loop),
// and the same bytes as text the server sends back.
//
// The first byte of the input sets how many bytes arrive at a time, so that protocol sequences
// and line ends fall across reads. Checked: a typed line is printable ASCII within the length
// limit; nothing is typed after a protocol error; the lines, their marks and everything sent
// back are the same whether the bytes come in pieces or at once; a line typed as such comes
// back unchanged; text sent to the client reads back, through a telnet parser, as the text
// with CR LF line ends and no lone CR.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_entry.h"
#include "host/runtime.h"
#include "server/line_input.h"
#include "server/telnet_stream.h"

namespace bbs_fuzz_telnet {

using namespace std::string_view_literals;

constexpr const char kName[] = "telnet";
constexpr std::size_t kMostInput = 8192;

void check(bool ok, const char* what) {
  if (!ok) bbs_fuzz::fail(kName, what);
}

// Everything a stream gave, in order, as one text to compare.
struct Transcript final : bbs::TelnetStream::Handler {
  // As a connection does: the echo of what is typed up to each line end, then the line.
  void on_typed(std::string_view bytes) override {
    check(!broken, "bytes typed after a protocol error");
    while (!bytes.empty()) {
      std::string echo;
      std::optional<std::string> line = input.feed(bytes, echo);
      if (!echo.empty() && stream != nullptr && stream->server_echoes()) on_send(echo);
      if (line) on_line(std::move(*line), input.altered());
    }
  }
  void on_line(std::string line, bool altered) {
    check(line.size() <= bbs::kMaxLineLength, "a line longer than the limit");
    for (char ch : line) {
      const auto byte = static_cast<unsigned char>(ch);
      check(byte >= 0x20 && byte <= 0x7e, "a control byte in a typed line");
    }
    // Answer as the board would: hide what comes next after "pw", as for a password, and
    // throw every later line away after "ig", as during a failed logon's pause.
    input.masked = std::string_view(line) == "pw"sv;
    if (input.masked && stream != nullptr) stream->ask_to_echo();
    if (std::string_view(line) == "ig"sv) input.ignoring = true;
    sending = false;
    text += altered ? "\nline altered "sv : "\nline "sv;
    text += line;
    ++lines;
    last = std::move(line);
    last_altered = altered;
  }
  // How the stream cuts what it sends into pieces is its own affair: pieces sent one after the
  // other are one piece here.
  void on_send(std::string_view bytes) override {
    if (!sending) text += "\nsend "sv;
    sending = true;
    text += bytes;
  }
  void on_window_size(unsigned columns, unsigned rows) override {
    check(columns <= 0xffff && rows <= 0xffff, "a window size beyond 16 bits");
    sending = false;
    text += "\nsize "sv;
    text += std::to_string(columns) + "x" + std::to_string(rows);
  }
  void on_protocol_error() override {
    check(!broken, "a second protocol error");
    broken = true;
    sending = false;
    text += "\nerror"sv;
  }

  bbs::TypedInput input{bbs::kMaxLineLength};
  bbs::TelnetStream* stream = nullptr;
  std::string text;
  std::string last;
  bool last_altered = false;
  int lines = 0;
  bool broken = false;
  bool sending = false;  // the last thing given was sent bytes
};

// Feeds `bytes` `chunk` at a time; what the stream gave.
Transcript run(std::string_view bytes, std::size_t chunk) {
  Transcript t;
  t.text.reserve(2 * bytes.size() + 64);
  bbs::TelnetStream stream(t);
  check(stream.ok(), "no telnet stream");
  t.stream = &stream;
  stream.start();
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    stream.receive(bytes.data() + at, std::min(chunk, bytes.size() - at));
  }
  return t;
}

// What a telnet client reads of `wire`: the data bytes, negotiation taken out.
std::string client_reads(const std::string& wire) {
  static const telnet_telopt_t kNone[] = {{-1, 0, 0}};
  // The data is never longer than the wire: it is copied into a text of that length as it comes.
  struct Seen {
    std::string data;
    std::size_t size = 0;
    bool error = false;
  } seen;
  seen.data.resize(wire.size());
  telnet_t* client = telnet_init(
      kNone,
      [](telnet_t*, telnet_event_t* ev, void* user) {
        auto* s = static_cast<Seen*>(user);
        if (ev->type == TELNET_EV_DATA) {
          check(ev->data.size <= s->data.size() - s->size, "the client read more than was sent");
          std::memcpy(s->data.data() + s->size, ev->data.buffer, ev->data.size);
          s->size += ev->data.size;
        }
        if (ev->type == TELNET_EV_ERROR) s->error = true;
      },
      0, &seen);
  check(client != nullptr, "no telnet client");
  telnet_recv(client, wire.data(), wire.size());
  telnet_free(client);
  check(!seen.error, "text sent to the client broke the protocol");
  seen.data.resize(seen.size);
  return std::move(seen.data);
}

void check_output(std::string_view text) {
  const std::string wire = bbs::TelnetStream::encode(text);
  const std::string read = client_reads(wire);
  check(read == bbs::to_terminal_text(text), "text sent did not read back as sent");
  for (std::size_t i = read.find('\r'); i != std::string::npos; i = read.find('\r', i + 1)) {
    check(i + 1 < read.size() && (read[i + 1] == '\n' || read[i + 1] == '\0'),
          "a lone CR in text sent");
  }
}

int one_input(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMostInput) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  const Transcript pieces = run(bytes, chunk);
  const Transcript whole = run(bytes, bytes.size() + 1);
  check(pieces.text == whole.text, "the bytes in pieces gave other lines than the bytes at once");

  // A line that arrived unaltered, typed again as it is, comes back as it was.
  if (pieces.lines > 0 && !pieces.last_altered && pieces.last != "pw" && pieces.last != "ig") {
    const Transcript again = run(bbs::TelnetStream::encode(pieces.last + "\n"), 64);
    check(again.lines == 1 && again.last == pieces.last && !again.last_altered,
          "a typed line did not come back as typed");
  }

  check_output(bytes);
  if (std::getenv("BBS_FUZZ_TRACE") != nullptr) std::fprintf(stderr, "%s\n", pieces.text.c_str());
  return 0;
}

}  // namespace bbs_fuzz_telnet

BBS_FUZZ_ENTRY(bbs_fuzz_telnet)
