// asio_include.h: the one way this project includes Asio.
//
// The board runs on Boost.Asio, the copy Beast is written against, so HTTP, WebSocket, telnet,
// SSH and the control socket share one io_context. Asio chooses its aligned allocator by whether
// the standard library's configuration is already visible when it is read; files that include it
// at different points would disagree (aligned_alloc in one, operator new in another, for the same
// inline functions), so a standard header always comes first.
#ifndef BBSHOST_SERVER_ASIO_INCLUDE_H_
#define BBSHOST_SERVER_ASIO_INCLUDE_H_

#include <cstddef>
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

namespace asio = boost::asio;

#endif  // BBSHOST_SERVER_ASIO_INCLUDE_H_
