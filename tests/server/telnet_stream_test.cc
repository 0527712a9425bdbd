#include "server/telnet_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace bbs {
namespace {

using namespace std::string_literals;

// What a stream gave, in order: "typed ...", "send ...", "size CxR", "error".
struct Events final : TelnetStream::Handler {
  void on_typed(std::string_view bytes) override { add("typed ", bytes); }
  void on_send(std::string_view bytes) override { add("send ", bytes); }
  void on_window_size(unsigned columns, unsigned rows) override {
    got.push_back("size " + std::to_string(columns) + "x" + std::to_string(rows));
  }
  void on_protocol_error() override { got.push_back("error"); }
  // Pieces of one kind one after the other are one: how the stream cuts them is its own affair.
  void add(const std::string& kind, std::string_view bytes) {
    if (!got.empty() && got.back().starts_with(kind)) {
      got.back() += bytes;
    } else {
      got.push_back(kind + std::string(bytes));
    }
  }
  std::vector<std::string> got;
};

// Feeds `bytes` to a started stream, `chunk` at a time; what it gave after its offer.
std::vector<std::string> feed(const std::string& bytes, std::size_t chunk, bool* echoes = nullptr) {
  Events events;
  TelnetStream stream(events);
  stream.start();
  events.got.clear();
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    stream.receive(bytes.data() + at, std::min(chunk, bytes.size() - at));
  }
  if (echoes != nullptr) *echoes = stream.server_echoes();
  return events.got;
}

const std::string kDoEcho = "\xff\xfd\x01";
const std::string kWillNaws = "\xff\xfb\x1f";

TEST(TelnetStreamTest, OffersEchoAndAsksForTheWindowSize) {
  Events events;
  TelnetStream stream(events);
  stream.start();
  EXPECT_EQ(events.got, (std::vector<std::string>{"send \xff\xfb\x03\xff\xfb\x01\xff\xfd\x1f"}));
}

TEST(TelnetStreamTest, TypedBytesWindowSizesAndEchoAgreementInPiecesAsAtOnce) {
  // Typed text with an escaped IAC and a NOP, the agreement to echo, two window sizes (the
  // second with a doubled IAC in its width: 255 columns), and the echo turned off again.
  const std::string bytes =
      "ab\xff\xf1"
      "cd\r\n" +
      kDoEcho + kWillNaws + "\xff\xfa\x1f\x00\x50\x00\x18\xff\xf0"s + "x" +
      "\xff\xfa\x1f\x00\xff\xff\x00\x30\xff\xf0"s + "\xff\xfe\x01" + "q\r";
  const std::vector<std::string> expected = {"typed abcd\r\n", "size 80x24",        "typed x",
                                             "size 255x48",    "send \xff\xfc\x01", "typed q\r"};
  for (const std::size_t chunk : {1u, 2u, 3u, 7u, 64u, 4096u}) {
    bool echoes = true;
    EXPECT_EQ(feed(bytes, chunk, &echoes), expected) << chunk;
    EXPECT_FALSE(echoes) << chunk;
  }
  bool echoes = false;
  feed(kDoEcho, 1, &echoes);
  EXPECT_TRUE(echoes);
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
