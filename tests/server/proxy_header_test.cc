// The header a relay sends ahead of a connection (PROXY protocol, versions 1 and 2), read from
// whole and partial input, well formed and hostile.
#include <gtest/gtest.h>

#include <string>

#include "server/proxy_header.h"

namespace bbs {
namespace {

using Status = ProxyHeader::Status;
using namespace std::string_literals;

// The length of 12 is given because the signature holds a zero byte: built from the literal alone,
// the string would end after its first four bytes.
const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: command byte, family byte, the block after the length.
std::string v2(unsigned char command, unsigned char family, const std::string& block) {
  std::string h = kSignature;
  h += static_cast<char>(command);
  h += static_cast<char>(family);
  // The block's size goes in high byte first, so a block of 3012 bytes (0x0BC4) is announced as
  // 0x0B, 0xC4. Since the size is taken from the block itself, a header made here always announces
  // what it carries, as long as the block is under 65536 bytes.
  h += static_cast<char>(block.size() >> 8);
  h += static_cast<char>(block.size() & 0xFF);
  return h + block;
}
// The s suffix keeps the zero bytes; as a plain C string this would end after its first byte. The
// block is 12 bytes, which with the 16 before it gives the length of 28 expected below.
const std::string kV4Block = "\xC0\x00\x02\x01\xC6\x33\x64\x01\x30\x39\x00\x17"s;  // 192.0.2.1
// Built in pieces so that the runs of zeros can be counted: 4 + 11 + 1 bytes make the source
// address, 15 + 1 the destination, and 4 follow for the ports, 36 in all.
const std::string kV6Block = "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x05"s +
                             std::string(15, '\0') + "\x01"s + "\x30\x39\x00\x17"s;

TEST(ProxyHeader, ReadsEveryFormOfBothVersions) {
  static const struct {
    std::string bytes;
    Status status;
    // Bytes the header takes up, not the size of the input: the row with "SSH-2.0-x" behind its CR
    // LF still gives 45, and the row cut to 28 bytes gives 3028, more than was passed in.
    std::size_t length;
    const char* source;  // null: none named
  } kCases[] = {
      {"PROXY TCP4 192.0.2.1 198.51.100.1 12345 23\r\n", Status::kDone, 44, "192.0.2.1"},
      {"PROXY TCP6 2001:db8::5 2001:db8::1 12345 22\r\nSSH-2.0-x", Status::kDone, 45,
       "2001:db8::5"},
      {"PROXY TCP6 ::ffff:192.0.2.9 ::1 1 2\r\n", Status::kDone, 37, "192.0.2.9"},
      {"PROXY UNKNOWN\r\n", Status::kDone, 15, nullptr},
      {"PROXY UNKNOWN anything at all 1 2 3\r\n", Status::kDone, 37, nullptr},
      {"PROXY TCP4 0.0.0.0 0.0.0.0 0 65535\r\n", Status::kDone, 36, "0.0.0.0"},
      {v2(0x21, 0x11, kV4Block), Status::kDone, 28, "192.0.2.1"},
      {v2(0x21, 0x21, kV6Block), Status::kDone, 52, "2001:db8::5"},
      {v2(0x20, 0x11, kV4Block), Status::kDone, 28, nullptr},                // LOCAL
      {v2(0x20, 0x00, ""), Status::kDone, 16, nullptr},                      // LOCAL, no block
      {v2(0x21, 0x00, ""), Status::kDone, 16, nullptr},                      // UNSPEC
      {v2(0x21, 0x31, std::string(216, 'u')), Status::kDone, 232, nullptr},  // UNIX
      {v2(0x21, 0x12, kV4Block), Status::kDone, 28, nullptr},                // DGRAM
      // Extensions after the addresses: counted in the length, never needed to decide.
      {v2(0x21, 0x11, kV4Block + std::string(3000, 'x')).substr(0, 28), Status::kDone, 3028,
       "192.0.2.1"},
  };
  for (const auto& c : kCases) {
    const ProxyHeader h = parse_proxy_header(c.bytes);
    EXPECT_EQ(h.status, c.status) << c.bytes << " " << h.why;
    EXPECT_EQ(h.length, c.length) << c.bytes;
    EXPECT_EQ(h.source.has_value(), c.source != nullptr) << c.bytes;
    if (c.source != nullptr && h.source) {
      EXPECT_EQ(*h.source, c.source) << c.bytes;
    }
  }
}

TEST(ProxyHeader, RefusesWhatIsNoHeaderOrABrokenOne) {
  // Well formed up to its CR LF, but 14 + 100 + 2 = 116 bytes long, so its length alone is what
  // must get it refused: shorter UNKNOWN lines with free text are accepted above.
  const std::string long_line = "PROXY UNKNOWN " + std::string(100, 'x') + "\r\n";
  // The rows with a block too short announce that same short size, so they are complete input that
  // can never become valid, and asking for more would be the wrong answer.
  static const std::string kCases[] = {
      "GET / HTTP/1.1\r\n",
      "SSH-2.0-OpenSSH_9.2\r\n",
      "proxy TCP4 192.0.2.1 198.51.100.1 1 2\r\n",
      "PROXY  TCP4 192.0.2.1 198.51.100.1 1 2\r\n",
      "PROXY TCP4 192.0.2.1 198.51.100.1 1 2\n",
      "PROXY TCP4 192.0.2.1 198.51.100.1 1 2\rX",
      "PROXY TCP4 192.0.2.1 198.51.100.1 1\r\n",
      "PROXY TCP4 192.0.2.1 198.51.100.1 1 2 3\r\n",
      "PROXY TCP4 192.0.2.1  198.51.100.1 1 2\r\n",
      "PROXY TCP4 192.0.2.1 198.51.100.1 1 2 \r\n",
      "PROXY TCP4 2001:db8::1 198.51.100.1 1 2\r\n",
      "PROXY TCP6 192.0.2.1 2001:db8::1 1 2\r\n",
      "PROXY TCP4 192.0.2.256 198.51.100.1 1 2\r\n",
      "PROXY TCP4 example.org 198.51.100.1 1 2\r\n",
      "PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n",
      "PROXY TCP4 192.0.2.1 198.51.100.1 65536 2\r\n",
      "PROXY TCP4 192.0.2.1 198.51.100.1 -1 2\r\n",
      "PROXY TCP4 192.0.2.1 198.51.100.1 023 2\r\n",
      "PROXY TCP4 192.0.2.1 198.51.100.1 1 2x\r\n",
      "PROXY TCP5 192.0.2.1 198.51.100.1 1 2\r\n",
      "PROXY UNKNOWNX\r\n",
      "PROXY \r\n",
      long_line,
      std::string(200, 'P'),
      "PROXY " + std::string(101, 'A'),        // 107 bytes without CR LF
      v2(0x11, 0x11, kV4Block),                // version 1 in binary
      v2(0x31, 0x11, kV4Block),                // version 3
      v2(0x22, 0x11, kV4Block),                // command 2
      v2(0x21, 0x41, kV4Block),                // family 4
      v2(0x21, 0x13, kV4Block),                // transport 3
      v2(0x21, 0x11, kV4Block.substr(0, 11)),  // too short for IPv4
      v2(0x21, 0x21, kV4Block),                // too short for IPv6
      "\r\n\r\n\0\r\nQUIT\t"s,
      "\r\n\r\n"s + std::string(20, 'x'),
  };
  for (const std::string& bytes : kCases) {
    const ProxyHeader h = parse_proxy_header(bytes);
    EXPECT_EQ(h.status, Status::kInvalid) << bytes;
    EXPECT_FALSE(h.why.empty()) << bytes;
  }
}

// Every prefix of a header asks for more, within the bounds promised, and none is taken for
// a whole one.
TEST(ProxyHeader, EveryPrefixAsksForMoreWithinItsBound) {
  // The s suffixes give the list one element type, std::string, which the loop needs to deduce it
  // beside the results of v2().
  for (const std::string& whole :
       {"PROXY TCP4 192.0.2.1 198.51.100.1 12345 23\r\n"s, "PROXY UNKNOWN\r\n"s,
        "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:"
        "ffff 65535 65535\r\n"s,
        v2(0x21, 0x11, kV4Block), v2(0x21, 0x21, kV6Block), v2(0x20, 0x00, "")}) {
    const ProxyHeader full = parse_proxy_header(whole);
    // Without this check, a header that is never accepted could pass the loop below just by asking
    // for more each time.
    ASSERT_EQ(full.status, Status::kDone) << whole << full.why;
    EXPECT_LE(whole.size(), std::max(kProxyV1Longest, kProxyV2MostRead));
    // Starts at empty input and stops one byte short of the whole. For the 15 bytes of "PROXY
    // UNKNOWN" with CR LF, the last prefix ends in a lone CR, which must still wait for its LF,
    // though a CR followed by another byte is refused above.
    for (std::size_t n = 0; n < whole.size(); ++n) {
      const ProxyHeader h = parse_proxy_header(whole.substr(0, n));
      EXPECT_EQ(h.status, Status::kNeedMore) << n << ": " << whole;
    }
  }
  // Six bytes replace six, so the line stays one byte under the limit and, having no line end yet,
  // may still go on. The 107-byte row above shows the other side, where the wait is over.
  EXPECT_EQ(
      parse_proxy_header(std::string(kProxyV1Longest - 1, 'P').replace(0, 6, "PROXY ")).status,
      Status::kNeedMore);
}

}  // namespace
}  // namespace bbs
