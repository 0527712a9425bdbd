// HTTP/1.1 and WebSocket on the board's sockets, plain or TLS, with Boost.Beast (the sessions
// are in web_session.h).
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "host/ascii.h"
#include "server/board_clock.h"
#include "server/connection.h"
#include "server/web_session.h"

namespace bbs {

namespace web_session {

// A malformed target is no error here: a path that cannot be decoded comes out empty and a bad
// query pair is dropped, while target keeps the text as sent.
WebRequest to_web_request(const Request& r, const HttpPeer& peer) {
  WebRequest out;
  out.method = std::string(r.method_string());
  out.target = std::string(r.target());
  for (const auto& field : r) {
    std::string name(field.name_string());
    // header() looks names up exactly, so they are stored in lower case.
    for (char& c : name) c = fold_ascii(c);
    std::string& value = out.headers[name];
    // Repeated fields joined as HTTP allows (cookies with "; ").
    if (!value.empty()) value += name == "cookie" ? "; " : ", ";
    value += std::string(field.value());
  }
  out.body = r.body();
  out.address = peer.address;
  out.tls = peer.tls;
  const std::string_view target(r.target().data(), r.target().size());
  // Splitting at '?' comes before decoding, so an encoded %3F stays part of the path.
  const std::size_t q = target.find('?');
  // Only an origin-form target names a path here ("/..."); anything else names none.
  if (!percent_decode(target.substr(0, q), false, out.path) || out.path.empty() ||
      out.path.front() != '/') {
    // percent_decode() leaves what it decoded before it failed: "/a%zz" would otherwise pass as
    // "/a".
    out.path.clear();
  }
  if (q != std::string_view::npos) {
    std::string_view rest = target.substr(q + 1);
    // "a=1&b&c=%zz" gives a as "1" and b as empty, and drops c; of a repeated key the last value
    // stays.
    while (!rest.empty()) {
      const std::size_t amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      const std::size_t eq = pair.find('=');
      std::string key;
      std::string value;
      if (percent_decode(pair.substr(0, eq), true, key) &&
          (eq == std::string_view::npos || percent_decode(pair.substr(eq + 1), true, value))) {
        out.query[key] = value;
      }
      if (amp == std::string_view::npos) break;
      rest = rest.substr(amp + 1);
    }
  }
  return out;
}

}  // namespace web_session

// A missing field and an empty one look the same to the caller. The empty string is static so that
// the returned reference stays valid.
const std::string& WebRequest::header(const std::string& lower_name) const {
  static const std::string none;
  const auto it = headers.find(lower_name);
  return it == headers.end() ? none : it->second;
}

bool percent_decode(std::string_view text, bool plus_is_space, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must be there: "%41" has size 3 and passes, "%4" does not.
      if (i + 2 >= text.size()) return false;
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // %2F gives 2 * 16 + 15 = 47, a '/', so a decoded path can hold slashes that were sent
      // encoded. Decoded bytes are not looked at again: %2541 becomes "%41".
      const char decoded = static_cast<char>(hi * 16 + lo);
      if (decoded == '\0') return false;
      out += decoded;
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '\0') {
      return false;
    } else {
      out += c;
    }
  }
  return true;
}

void serve_http(asio::ip::tcp::socket socket, asio::ssl::context* tls, WebHandler& handler,
                const HttpLimits& limits, Admission::Place place) {
  namespace beast = boost::beast;
  // The address is read before the socket is moved into the stream.
  HttpPeer peer{peer_address(socket), tls != nullptr};
  // Answers and a terminal's echo go out at once, not after the client's delayed ACK.
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  beast::tcp_stream stream(std::move(socket));
  if (tls == nullptr) {
    web_session::serve<beast::tcp_stream, BoardTimer>(std::move(stream), std::move(peer), handler,
                                                      limits, std::move(place));
    return;
  }
  using TlsStream = beast::ssl_stream<beast::tcp_stream>;
  auto secured = std::make_shared<TlsStream>(std::move(stream), *tls);
  // The handshake is timed as a request is; a newcomer taking the place closes it too.
  auto held = std::make_shared<Admission::Place>(std::move(place));
  // The pointer is weak so that the callback does not keep the stream alive.
  held->on_evicted([weak = std::weak_ptr<TlsStream>(secured)] {
    if (auto s = weak.lock()) beast::get_lowest_layer(*s).close();
  });
  // Running out of time ends the handshake with an error, and its handler then closes the
  // connection.
  beast::get_lowest_layer(*secured).expires_after(limits.request_time);
  // The completion handler owns the stream and the place while the handshake runs; the WebHandler
  // is held by reference and must outlive it.
  secured->async_handshake(
      asio::ssl::stream_base::server, [secured, held, peer = std::move(peer), &handler,
                                       limits](const boost::system::error_code& ec) mutable {
        if (ec) {
          beast::get_lowest_layer(*secured).close();
          return;
        }
        // The handshake's deadline would otherwise carry over to the session's reads and writes.
        beast::get_lowest_layer(*secured).expires_never();
        web_session::serve<TlsStream, BoardTimer>(std::move(*secured), std::move(peer), handler,
                                                  limits, std::move(*held));
      });
}

}  // namespace bbs
