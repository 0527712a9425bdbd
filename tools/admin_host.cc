#include "tools/admin_host.h"

#include <fmt/format.h>

#include <filesystem>

namespace bbs {
namespace {

// Set when a call made for no user failed in the running command (a module's routine, such as
// the deletion routines of `account delete`): the command then exits with kExitStorageFailed.
bool g_storage_failed = false;

}  // namespace

void refuse(const std::string& message) {
  throw AdminError(message);
}

void AdminEvents::on_warning(std::string_view text) {
  err_ << "bbshost: " << text << '\n';
  warned_ = true;
}

void AdminEvents::on_damage(std::string_view text) {
  err_ << "bbshost: damaged: " << text << '\n';
}

void AdminEvents::on_call_failed(int channel, std::string_view /*reason*/) {
  // A command that only reads saves nothing that a second run could redo: its failure is an
  // ordinary error.
  if (channel < 0 && !read_only_) g_storage_failed = true;
}

AdminHost::AdminHost(const AdminContext& context, Access access)
    : events(*context.err, access == Access::kRead) {
  if (context.host != nullptr) {
    host = context.host;
    return;
  }
  if (!std::filesystem::is_directory(context.data_dir)) {
    refuse(fmt::format("no board data in {} (`bbshost serve --data {}` sets it up)",
                       context.data_dir.string(), context.data_dir.string()));
  }
  HostConfig config;
  config.data_dir = context.data_dir;
  config.module_dir = context.module_dir;
  config.clock = &clock;
  config.events = &events;
  config.exclusive = access == Access::kChange;
  config.read_only = access == Access::kRead;
  config.vfs = context.vfs;
  own.emplace(std::move(config));
  host = &*own;
}

int guarded(const AdminContext& context, const std::function<void()>& command) {
  g_storage_failed = false;
  int status = 1;
  try {
    command();
    status = 0;
  } catch (const std::exception& e) {
    *context.err << "bbshost: " << e.what() << '\n';
  }
  if (g_storage_failed || (context.host != nullptr && context.host->failed())) {
    *context.err << "bbshost: storage failed; nothing of the command was saved, and running it "
                    "again redoes it\n";
    return kExitStorageFailed;
  }
  return status;
}

}  // namespace bbs
