// Fuzz target: the first bytes of a connection on a listener that takes the PROXY protocol,
// read as server/caller_door.cc reads them (server/proxy_header.h).
//
// Checked: a whole header is never longer than the protocol allows nor decided on bytes beyond
// what the reader ever holds; a version 1 header ends in CR LF; the caller named is an address
// in its canonical form; what follows a whole header never changes it; the header's own bytes
// alone give the same answer (the reader stops there and hands the rest to the transport); and
// more input is asked for only while a header may still be under way.
#include <string>
#include <string_view>

#include "fuzz/fuzz_entry.h"
#include "server/ip_address.h"
#include "server/proxy_header.h"

namespace bbs_fuzz_proxy_header {

constexpr const char kName[] = "proxy_header";

void check(bool ok, const char* what) {
  if (!ok) bbs_fuzz::fail(kName, what);
}

bool same(const bbs::ProxyHeader& a, const bbs::ProxyHeader& b) {
  return a.status == b.status && a.length == b.length && a.source == b.source;
}

int one_input(const std::uint8_t* data, std::size_t size) {
  // The reader never holds more than this.
  if (size > bbs::kProxyV2MostRead) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bbs::ProxyHeader h = bbs::parse_proxy_header(bytes);
  const bool v1 = !bytes.empty() && bytes.front() == 'P';
  switch (h.status) {
    case bbs::ProxyHeader::Status::kNeedMore:
      check(h.why.empty() && !h.source, "a header under way says more than that");
      check(size < (v1 ? bbs::kProxyV1Longest : bbs::kProxyV2MostRead),
            "more asked for beyond the longest header");
      break;
    case bbs::ProxyHeader::Status::kInvalid:
      check(!h.why.empty(), "a header refused without a reason");
      break;
    case bbs::ProxyHeader::Status::kDone: {
      check(h.why.empty(), "a whole header with a complaint");
      if (v1) {
        check(h.length >= 15 && h.length <= bbs::kProxyV1Longest && h.length <= size,
              "a version 1 header of an impossible length");
        check(bytes.substr(h.length - 2, 2) == "\r\n", "a version 1 header not ending in CR LF");
      } else {
        check(h.length >= bbs::kProxyV2Fixed && h.length <= bbs::kProxyV2Fixed + 0xFFFF,
              "a version 2 header of an impossible length");
      }
      if (h.source) {
        const std::optional<asio::ip::address> a = bbs::parse_ip(*h.source);
        check(a.has_value() && a->to_string() == *h.source,
              "the caller named is no address in canonical form");
      }
      const bbs::ProxyHeader longer = bbs::parse_proxy_header(std::string(bytes) + "SSH-2.0-x\r\n");
      check(same(h, longer), "what follows a whole header changed it");
      if (h.length <= size) {
        check(same(h, bbs::parse_proxy_header(bytes.substr(0, h.length))),
              "the header's own bytes read otherwise than with what follows");
      }
      break;
    }
  }
  return 0;
}

}  // namespace bbs_fuzz_proxy_header

BBS_FUZZ_ENTRY(bbs_fuzz_proxy_header)
