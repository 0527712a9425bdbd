// admin_host.h: how each of the sysop's commands reaches the host: the host it works on (the
// running board's, or one of its own on the files), refusals, and the exit status.
#ifndef BBSHOST_TOOLS_ADMIN_HOST_H_
#define BBSHOST_TOOLS_ADMIN_HOST_H_

#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "host/runtime.h"
#include "tools/admin.h"

namespace bbs {

// A refusal the sysop must read; the command then exits with status 1.
struct AdminError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void refuse(const std::string& message);

class AdminEvents final : public HostEvents {
 public:
  AdminEvents(std::ostream& err, bool read_only) : err_(err), read_only_(read_only) {}
  void on_warning(std::string_view text) override;
  // Damage a reader passed over: told, but the listing is whole without it.
  void on_damage(std::string_view text) override;
  void on_call_failed(int channel, std::string_view reason) override;
  bool warned() const { return warned_; }

 private:
  std::ostream& err_;
  bool read_only_;
  bool warned_ = false;
};

// What a command does to the data directory.
enum class Access {
  kRead,    // lists: opens the database only to read, beside a running board
  kChange,  // takes the directory's lock, refused while the board runs
};

// The host a command works on: the running board's, or one of its own on the files.
struct AdminHost {
  AdminHost(const AdminContext& context, Access access);
  // Runs the command's changes as one host call: all of them or none, and on the running
  // board between two steps of its callers, with on-line users' live copies following.
  void whole(const std::function<void()>& change) { host->atomically(change); }
  SystemClock clock;
  AdminEvents events;
  std::optional<Host> own;
  Host* host = nullptr;
};

// Runs a command: 0, or 1 with the reason on the error output, or kExitStorageFailed when a
// call made for no user failed in it.
int guarded(const AdminContext& context, const std::function<void()>& command);

}  // namespace bbs

#endif  // BBSHOST_TOOLS_ADMIN_HOST_H_
