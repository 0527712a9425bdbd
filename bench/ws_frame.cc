/*
 * Builds WebSocket frames and takes them apart again from a buffer that may hold part of a frame
 * or several. One header parser serves both the size check and the taking of a frame. No state is
 * kept between calls: an incomplete frame stays in the caller's buffer, and the caller tries again
 * once more bytes are there.
 */
#include "bench/ws_frame.h"

#include <cstdint>

namespace bbs_bench {

std::string ws_frame(std::string_view payload, bool masked, int opcode) {
  std::string out;
  // The top bit marks the final fragment, so each message goes out as a single frame.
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
    // 127 announces an eight-byte length, written highest byte first.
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

namespace {

struct Header {
  std::size_t size = 0;  // of the header, with the mask's key
  std::uint64_t payload = 0;
  bool masked = false;
};

// The header at the front of `bytes`; false while it is not whole.
bool header_of(std::string_view bytes, Header* h) {
  if (bytes.size() < 2) return false;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  h->masked = (byte(1) & 0x80) != 0;
  h->payload = byte(1) & 0x7f;
  h->size = 2;
  if (h->payload >= 126) {
    const std::size_t size_bytes = h->payload == 126 ? 2 : 8;
    if (bytes.size() < h->size + size_bytes) return false;
    // The 126 or 127 was only a marker, so the length restarts at 0: after 126, the bytes 0x01
    // 0x2C give 1 * 256 + 44 = 300.
    h->payload = 0;
    for (std::size_t i = 0; i < size_bytes; ++i) h->payload = (h->payload << 8) | byte(2 + i);
    h->size += size_bytes;
  }
  if (h->masked) h->size += 4;
  return true;
}

}  // namespace

std::size_t whole_ws_frame(std::string_view bytes) {
  Header h;
  if (!header_of(bytes, &h) || bytes.size() < h.size + h.payload) return 0;
  return h.size + h.payload;
}

bool take_ws_frame(std::string& buffer, int* opcode, std::string* payload) {
  Header h;
  if (whole_ws_frame(buffer) == 0 || !header_of(buffer, &h)) return false;
  *opcode = static_cast<unsigned char>(buffer[0]) & 0x0f;
  payload->assign(buffer, h.size, h.payload);
  if (h.masked) {
    // The key is the last four bytes of the header, and XOR with it a second time restores the
    // payload.
    const std::size_t key_at = h.size - 4;
    for (std::size_t i = 0; i < h.payload; ++i) (*payload)[i] ^= buffer[key_at + i % 4];
  }
  // Bytes after this frame stay at the front for the next call.
  buffer.erase(0, h.size + h.payload);
  return true;
}

}  // namespace bbs_bench
