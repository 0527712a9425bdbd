// play_printer.h: what the scenario player prints of the host's life: each user's output, the
// audit trail and the warnings, as they happen, and the failed calls it acts on after a line.
#ifndef BBSHOST_TOOLS_PLAY_PRINTER_H_
#define BBSHOST_TOOLS_PLAY_PRINTER_H_

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/runtime.h"
#include "tools/show.h"

namespace bbs::play {

class PlayEvents final : public HostEvents {
 public:
  PlayEvents(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

  void attach(const Host* host) { host_ = host; }
  void remember(int channel, std::string userid) { names_[channel] = std::move(userid); }

  void on_output(int channel, std::string_view text) override {
    out_ << '[' << name_of(channel) << "] " << escape_output(text) << '\n';
    out_.flush();
  }
  void on_audit(std::string_view brief, std::string_view detail) override {
    out_ << "audit: " << brief << " | " << detail << '\n';
    out_.flush();
  }
  void on_warning(std::string_view text) override {
    err_ << "bbshost: " << text << '\n';
    err_.flush();
  }
  // Called from inside the host: recorded here, acted on once the host call has returned.
  void on_call_failed(int channel, std::string_view reason) override {
    if (channel < 0) {
      if (!storage_failure_) storage_failure_ = std::string(reason);
    } else if (std::find(lost_steps_.begin(), lost_steps_.end(), channel) == lost_steps_.end()) {
      lost_steps_.push_back(channel);
    }
  }

  bool step_lost(int channel) const {
    return std::find(lost_steps_.begin(), lost_steps_.end(), channel) != lost_steps_.end();
  }
  std::vector<int> take_lost_steps() { return std::exchange(lost_steps_, {}); }
  const std::optional<std::string>& storage_failure() const { return storage_failure_; }
  // The line a user whose step was lost is shown, as the server shows it.
  void tell_step_lost(int channel) {
    out_ << '[' << name_of(channel) << "] "
         << "The board could not save your last step. Please call again later.\n";
    out_.flush();
  }

 private:
  // Output can arrive while a user is being let on or off, when the host may not list the
  // channel as on line; the name given at logon covers those moments.
  std::string name_of(int channel) const {
    if (host_ != nullptr) {
      if (const AccountRecord* live = host_->live_account(channel)) return field_text(live->userid);
    }
    const auto it = names_.find(channel);
    return it != names_.end() ? it->second : fmt::format("channel {}", channel);
  }

  std::ostream& out_;
  std::ostream& err_;
  const Host* host_ = nullptr;
  std::map<int, std::string> names_;
  std::vector<int> lost_steps_;
  std::optional<std::string> storage_failure_;
};

}  // namespace bbs::play

#endif  // BBSHOST_TOOLS_PLAY_PRINTER_H_
