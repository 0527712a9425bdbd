// Fuzz target: the forwarded header a web request brings (X-Forwarded-For, or Forwarded of
// RFC 7239), read as the web server reads it behind trusted proxies (server/forwarded.h). The
// first byte chooses the header and whether the peer is a trusted proxy; the rest is the
// header's text as the caller wrote it.
//
// Checked: every hop is empty or an address in canonical form; from a peer that is not trusted
// the header counts for nothing; the caller found is the peer or a hop the header names; and,
// what the whole reading is for, a caller cannot pass himself off as anyone: with the hop a
// trusted proxy adds after his text, the caller found is that hop, or at worst the proxy.
#include <string>
#include <string_view>

#include "fuzz/fuzz_entry.h"
#include "server/forwarded.h"

namespace bbs_fuzz_forwarded {

constexpr const char kName[] = "forwarded";
constexpr std::size_t kMostInput = 16 * 1024;  // the web server's header limit

void check(bool ok, const char* what) {
  if (!ok) bbs_fuzz::fail(kName, what);
}

const bbs::TrustedProxies& trusted() {
  static const bbs::TrustedProxies t({"127.0.0.0/8", "10.0.0.0/8", "2001:db8:ffff::/48"});
  return t;
}

std::optional<std::vector<std::string>> hops_of(bool rfc7239, std::string_view text) {
  return rfc7239 ? bbs::forwarded_hops(text) : bbs::x_forwarded_for_hops(text);
}

int one_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > kMostInput) return 0;
  const bool rfc7239 = (data[0] & 1) != 0;
  const std::string peer = (data[0] & 2) != 0 ? "127.0.0.1" : "198.51.100.200";
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::optional<std::vector<std::string>> hops = hops_of(rfc7239, text);
  if (hops) {
    for (const std::string& hop : *hops) {
      if (hop.empty()) continue;
      const std::optional<asio::ip::address> a = bbs::parse_ip(hop);
      check(a.has_value() && a->to_string() == hop, "a hop is no address in canonical form");
    }
  }
  const std::string caller = bbs::caller_behind(peer, hops, trusted());
  if (!trusted().trusts(std::string_view(peer))) {
    check(caller == peer, "a header from an untrusted peer was believed");
  } else {
    bool named = caller == peer;
    for (const std::string& hop : hops ? *hops : std::vector<std::string>{}) {
      named = named || hop == caller;
    }
    check(named, "the caller found is neither the peer nor a hop named");
  }

  // The trusted proxy adds the address it saw, 192.0.2.1, after whatever the caller sent.
  const std::string added = text + (rfc7239 ? ", for=192.0.2.1" : ", 192.0.2.1");
  const std::string behind = bbs::caller_behind("127.0.0.1", hops_of(rfc7239, added), trusted());
  check(behind == "192.0.2.1" || behind == "127.0.0.1",
        "a caller's own text passed him off as someone else");
  return 0;
}

}  // namespace bbs_fuzz_forwarded

BBS_FUZZ_ENTRY(bbs_fuzz_forwarded)
