#include "server/telnet_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace bbs {
namespace {

using namespace std::string_literals;

// What a stream gave, in order: "send ..." for bytes sent, "line ..." for a line.
struct Events final : TelnetStream::Handler {
  void on_line(std::string line, bool) override {
    // As the board does for a password: what follows "pw" is not echoed.
    if (stream != nullptr) stream->set_masked(line == "pw");
    got.push_back("line " + line);
  }
  void on_send(std::string_view bytes) override { got.push_back("send " + std::string(bytes)); }
  void on_protocol_error() override { got.push_back("error"); }

  TelnetStream* stream = nullptr;
  std::vector<std::string> got;
};

// Feeds `bytes` to a started stream, `chunk` at a time; what it gave after its offer.
std::vector<std::string> feed(const std::string& bytes, std::size_t chunk) {
  Events events;
  TelnetStream stream(events, 255);
  events.stream = &stream;
  stream.start();
  events.got.clear();
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    stream.receive(bytes.data() + at, std::min(chunk, bytes.size() - at));
  }
  return events.got;
}

// Sends one after the other made one.
std::vector<std::string> joined(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  for (const std::string& e : events) {
    if (!out.empty() && out.back().starts_with("send ") && e.starts_with("send ")) {
      out.back() += e.substr(5);
    } else {
      out.push_back(e);
    }
  }
  return out;
}

const std::string kDoEcho = "\xff\xfd\x01";

TEST(TelnetStreamTest, AReadIsEchoedInOnePieceThatComesBeforeItsLine) {
  EXPECT_EQ(feed(kDoEcho + "ab\x1b[Dx\rpw\rsecret\rok\r", 1024),
            (std::vector<std::string>{"send ab\bxb\b\r\n", "line axb", "send pw\r\n", "line pw",
                                      "send \r\n", "line secret", "send ok\r\n", "line ok"}));
  // Without the client's agreement the server echoes nothing.
  EXPECT_EQ(feed("ab\rpw\r", 1024), (std::vector<std::string>{"line ab", "line pw"}));
}

TEST(TelnetStreamTest, BytesInPiecesGiveWhatTheyGiveAtOnce) {
  const std::string bytes = kDoEcho +
                            "ab\xff\xf1"
                            "cd\r\n" +
                            "pw\r" + "hidden\x1b[H\x7f\r\0"s + std::string(300, 'z') + "\r" +
                            "\xff\xfe\x01" + "quiet\r";
  const std::string z(255, 'z');
  const std::vector<std::string> expected = {
      "send abcd\r\n",     "line abcd",   "send pw\r\n",        "line pw",
      "send \r\n",         "line hidden", "send " + z + "\r\n", "line " + z,
      "send \xff\xfc\x01", "line quiet"};  // the client turned the echo off: WONT ECHO
  for (const std::size_t chunk : {1u, 2u, 3u, 7u, 64u, 4096u}) {
    EXPECT_EQ(joined(feed(bytes, chunk)), expected) << chunk;
  }
}

TEST(TelnetStreamTest, TextGoesOutWithCrLfAndIacDoubled) {
  static const struct {
    std::string text, wire;
  } cases[] = {
      {"a\nb", "a\r\nb"},
      {"\xff", "\xff\xff"},
      {"a\xff\xff"
       "b\r",
       "a\xff\xff\xff\xff"
       "b\r\0"s},
      {"\xffx\n\xff", "\xff\xffx\r\n\xff\xff"},
      {"", ""},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(TelnetStream::encode(row.text), row.wire) << testing::PrintToString(row.text);
  }
}

}  // namespace
}  // namespace bbs
