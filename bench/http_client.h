// http_client.h: requests to the board's web pages on one kept-alive loopback connection.
#ifndef BBSHOST_BENCH_HTTP_CLIENT_H_
#define BBSHOST_BENCH_HTTP_CLIENT_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace bbs_bench {

// Calls block, so the io_context is never run; one caller at a time, since requests share the
// socket and the buffer.
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port)
      : socket_(io_), host_("127.0.0.1:" + std::to_string(port)) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    // Without this, Nagle's algorithm could hold back a small segment and the wait would count in
    // the round trip.
    socket_.set_option(boost::asio::ip::tcp::no_delay(true));
  }
  // The answer's body; throws unless 200. `us`: the round trip.
  std::string send(boost::beast::http::verb verb, const std::string& target, double* us = nullptr,
                   const std::string& cookie = "", const std::string& body = "") {
    namespace http = boost::beast::http;
    // 11 is HTTP/1.1, where connections persist by default.
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, host_);
    req.set(http::field::origin, "http://" + host_);
    if (!cookie.empty()) req.set(http::field::cookie, cookie);
    req.body() = body;
    // Sets Content-Length from the body, so it must come after the body is assigned.
    req.prepare_payload();
    const auto sent = std::chrono::steady_clock::now();
    http::write(socket_, req);
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res);
    if (us != nullptr) {
      *us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent)
                .count();
    }
    // The answer is already read whole and `us` set, so a throw here leaves no unread body ahead
    // of the next answer.
    if (res.result() != http::status::ok) {
      throw std::runtime_error(target + ": " + std::to_string(res.result_int()) + " " + res.body());
    }
    if (res.count(http::field::set_cookie) > 0) {
      const std::string c(res[http::field::set_cookie]);
      // Keeps name=value only: "a=b; Path=/" gives "a=b". It is not sent by itself; callers pass
      // it to send().
      cookie_ = c.substr(0, c.find(';'));
    }
    return res.body();
  }
  const std::string& cookie() const { return cookie_; }

 private:
  // Declared before the socket, which is built on it and must be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::string host_;
  std::string cookie_;
};

}  // namespace bbs_bench

#endif  // BBSHOST_BENCH_HTTP_CLIENT_H_
