// asio_include.h: the one way this project includes Asio.
//
// Asio chooses its aligned allocator by whether the standard library's configuration is already
// visible when asio.hpp is read. Files that include it at different points would disagree
// (aligned_alloc in one, operator new in another, for the same inline functions), so a standard
// header always comes first.
#ifndef BBSHOST_SERVER_ASIO_INCLUDE_H_
#define BBSHOST_SERVER_ASIO_INCLUDE_H_

#include <cstddef>

#include <asio.hpp>

#endif  // BBSHOST_SERVER_ASIO_INCLUDE_H_
