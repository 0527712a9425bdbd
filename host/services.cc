// Services of bbshost.h that are small enough to need no file of their own: output to
// channels, today's date and the default status routine.
#include "host/host_impl.h"
#include "host/internal.h"

extern "C" {

void send_output(int channel) {
  bbs::Host::Impl* host = bbs::running_host();
  if (host == nullptr) return;
  std::string text = std::move(host->output);
  host->output.clear();
  if (text.empty()) return;
  if (channel < 0 || channel >= bbs::kChannelCount) {
    bbs::host_warning("output for channel " + std::to_string(channel) +
                      ", which does not exist, was dropped");
    return;
  }
  // A user who has gone has nobody to read it.
  if (!host->channels[channel].online) return;
  host->event({bbs::HostEvent::kOutput, channel, std::move(text), {}, host->now()});
}

void deliver_output() {
  send_output(delivery_channel);
}

PackedDate today() {
  bbs::Host::Impl* host = bbs::running_host();
  return host ? bbs::packed_date_of(host->now()) : 0;
}

int host_default_status() {
  return 1;
}

}  // extern "C"
