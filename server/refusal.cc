#include "server/refusal.h"

#include <array>
#include <chrono>
#include <utility>

#include "server/board_clock.h"

namespace bbs {

namespace {

// Refused connections kept open for their clients to hang up first, and for how long.
constexpr int kMaxLingering = 32;
constexpr auto kLingerRefused = std::chrono::seconds(2);

// A refused connection while its client is given time to hang up.
struct Refused {
  Refused(asio::ip::tcp::socket s, std::shared_ptr<int> count, std::string w, HeldOutput h)
      : socket(std::move(s)),
        timer(socket.get_executor()),
        lingering(std::move(count)),
        wire(std::move(w)),
        held(std::move(h)) {}
  asio::ip::tcp::socket socket;
  BoardTimer timer;
  std::shared_ptr<int> lingering;  // the count of them, this one's included while it lingers
  bool counted = false;
  std::string wire;
  HeldOutput held;  // the bytes of `wire`, let go with the connection
  std::array<char, 512> scratch{};

  void close() {
    boost::system::error_code ignored;
    timer.cancel();
    socket.close(ignored);
    if (counted) --*lingering;
    counted = false;
    held.reset();
  }
};

// Reads and drops what the client sends until it hangs up or the time is up.
void drain(const std::shared_ptr<Refused>& r) {
  r->socket.async_read_some(asio::buffer(r->scratch),
                            [r](const boost::system::error_code& e, std::size_t) {
                              if (!e) {
                                drain(r);
                                return;
                              }
                              r->close();
                            });
}

}  // namespace

HeldOutput Refusals::hold(std::size_t bytes, std::size_t others, std::size_t cap) {
  if (others + *held_ + bytes > cap) return {};
  return {held_, bytes};
}

void Refusals::send(asio::ip::tcp::socket socket, std::string wire, HeldOutput held,
                    bool end_of_stream) {
  if (!held) wire.clear();
  auto r =
      std::make_shared<Refused>(std::move(socket), lingering_, std::move(wire), std::move(held));
  asio::async_write(r->socket, asio::buffer(r->wire),
                    [r, end_of_stream](const boost::system::error_code& ec, std::size_t) {
                      if (ec || !r->held || *r->lingering >= kMaxLingering) {
                        // The input so far is read, so that the close does not reset what was
                        // sent.
                        boost::system::error_code ignored;
                        r->socket.non_blocking(true, ignored);
                        r->socket.read_some(asio::buffer(r->scratch), ignored);
                        r->close();
                        return;
                      }
                      ++*r->lingering;
                      r->counted = true;
                      if (end_of_stream) {
                        boost::system::error_code ignored;
                        r->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
                      }
                      r->timer.expires_after(kLingerRefused);
                      r->timer.async_wait([r](const boost::system::error_code& e) {
                        if (!e) {
                          boost::system::error_code ignored;
                          r->socket.close(ignored);  // the drain's read ends, and closes it
                        }
                      });
                      drain(r);
                    });
}

}  // namespace bbs
