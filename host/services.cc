// Services of bbshost.h that are small enough to need no file of their own: output to
// channels, today's date and the default status routine.
#include "host/host_impl.h"
#include "host/internal.h"

namespace bbs {

std::string& OutputBuffer::tail() {
  // The first piece grows as it is written: most outputs are a line or a screen.
  if (pieces.empty()) return pieces.emplace_back();
  std::string& last = pieces.back();
  if (last.size() < kPieceSize - kRoomLeft) return last;
  // A long output: each piece holds about its text, and the next is made at its full size.
  if (last.capacity() - last.size() > kRoomLeft) last.shrink_to_fit();
  pieces.emplace_back().reserve(kPieceSize);
  return pieces.back();
}

std::string OutputBuffer::text() const {
  std::string all;
  for (const std::string& piece : pieces) all += piece;
  return all;
}

void send_output_to(int channel) {
  Host::Impl* host = running_host();
  if (host == nullptr) return;
  std::vector<std::string> pieces = std::move(host->output.pieces);
  host->output.pieces.clear();
  if (pieces.empty()) return;
  if (channel < 0 || channel >= kChannelCount) {
    host_warning("output for channel " + std::to_string(channel) +
                 ", which does not exist, was dropped");
    return;
  }
  // A user who has gone has nobody to read it.
  if (!host->channel_at(channel).online) return;
  for (std::string& piece : pieces) {
    host->event({HostEvent::kOutput, channel, std::move(piece), {}, host->now()});
  }
}

}  // namespace bbs

extern "C" {

void send_output(int channel) noexcept {
  bbs::guard_service("send_output", [&] { bbs::send_output_to(channel); });
}

void deliver_output() noexcept {
  send_output(delivery_channel);
}

PackedDate today() noexcept {
  return bbs::guard_service("today", PackedDate{0}, [] {
    bbs::Host::Impl* host = bbs::running_host();
    return host ? bbs::packed_date_of(host->now()) : PackedDate{0};
  });
}

int host_default_status() noexcept {
  return 1;
}

}  // extern "C"
