// ws_frame.h: WebSocket frames as the terminal page and the board exchange them, for the
// benchmark's own caller of the page and for the bare floor that answers it.
#ifndef BBSHOST_BENCH_WS_FRAME_H_
#define BBSHOST_BENCH_WS_FRAME_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace bbs_bench {

inline constexpr int kWsText = 1;
inline constexpr int kWsClose = 8;
inline constexpr int kWsPing = 9;
inline constexpr int kWsPong = 10;

// One whole frame: a caller's is masked, a server's is not.
std::string ws_frame(std::string_view payload, bool masked, int opcode = kWsText);

// The size of the first frame in `bytes` when it is whole there, else 0.
std::size_t whole_ws_frame(std::string_view bytes);

// Takes the first whole frame off the front of `buffer`, unmasked; false while none is whole.
bool take_ws_frame(std::string& buffer, int* opcode, std::string* payload);

}  // namespace bbs_bench

#endif  // BBSHOST_BENCH_WS_FRAME_H_
