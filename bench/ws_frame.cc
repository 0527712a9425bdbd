#include "bench/ws_frame.h"

#include <cstdint>

namespace bbs_bench {

std::string ws_frame(std::string_view payload, bool masked, int opcode) {
  std::string out;
  out += static_cast<char>(0x80 | opcode);
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  const std::uint64_t n = payload.size();
  if (n < 126) {
    out += static_cast<char>(mask_bit | static_cast<char>(n));
  } else if (n < 65536) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift);
  }
  if (!masked) return out.append(payload);
  // A fixed key: what it hides does not matter here, and every caller pays the same.
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    out += static_cast<char>(payload[i] ^ key[i % 4]);
  return out;
}

bool take_ws_frame(std::string& buffer, int* opcode, std::string* payload) {
  if (buffer.size() < 2) return false;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(buffer[i]); };
  const bool masked = (byte(1) & 0x80) != 0;
  std::uint64_t n = byte(1) & 0x7f;
  std::size_t at = 2;
  if (n >= 126) {
    const std::size_t size_bytes = n == 126 ? 2 : 8;
    if (buffer.size() < at + size_bytes) return false;
    n = 0;
    for (std::size_t i = 0; i < size_bytes; ++i) n = (n << 8) | byte(at + i);
    at += size_bytes;
  }
  const std::size_t key_at = at;
  if (masked) at += 4;
  if (buffer.size() < at + n) return false;
  *opcode = byte(0) & 0x0f;
  payload->assign(buffer, at, n);
  if (masked) {
    for (std::size_t i = 0; i < n; ++i) (*payload)[i] ^= buffer[key_at + i % 4];
  }
  buffer.erase(0, at + n);
  return true;
}

}  // namespace bbs_bench
