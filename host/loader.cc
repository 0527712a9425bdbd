// Loading modules: their definition files, dlopen, the entry, and unloading them again.
#include <dlfcn.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <toml++/toml.h>

#include "host/host_impl.h"
#include "host/internal.h"

namespace bbs {
namespace {

// A definition file is named by its plain file name inside the module directory.
bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::string with_mdf_suffix(const std::string& name) {
  if (name.size() >= 4 &&
      equal_ignoring_case(std::string_view(name).substr(name.size() - 4), ".mdf")) {
    return name;
  }
  return name + ".MDF";
}

std::string dl_reason() {
  const char* reason = dlerror();
  return reason ? reason : "unknown reason";
}

// The running call's module, or nullptr outside a module's call.
LoadedModule* calling(Host::Impl* host) {
  if (host == nullptr || host->depth == 0 || host->calling_module < 0 ||
      host->calling_module >= static_cast<int>(host->modules.size())) {
    return nullptr;
  }
  return &host->module_at(host->calling_module);
}

// Takes one open of `file` off the lists: the closing module's, else any that holds it (a
// module may close what another call of it opened).
template <class File>
void forget_one(Host::Impl* host, std::vector<File*> LoadedModule::*list, File* file) {
  if (host == nullptr) return;
  auto take = [&](LoadedModule& module) {
    std::vector<File*>& files = module.*list;
    auto it = std::find(files.begin(), files.end(), file);
    if (it == files.end()) return false;
    files.erase(it);
    return true;
  };
  if (LoadedModule* module = calling(host); module != nullptr && take(*module)) return;
  for (LoadedModule& module : host->modules) {
    if (take(module)) return;
  }
}

// Calls the entry of the module just added last. A module whose entry fails or registers no
// table is taken out again, with whatever it set up and every file it opened, so that nothing
// points into it and no file of it stays open.
void run_entry(Host::Impl& impl, void (*entry)(), const std::string& label) {
  const int index = static_cast<int>(impl.modules.size()) - 1;
  const LogonHook hook_before = logon_hook_vector;
  const bool ran = impl.call(CallKind::kModuleForNoUser, kNoChannel, index, [&] { entry(); });
  if (ran && impl.module_at(index).table != nullptr) return;
  std::erase_if(impl.timers, [&](const Timer& t) { return t.module == index; });
  std::erase_if(impl.user_hooks, [&](const UserHook& h) { return h.module == index; });
  logon_hook_vector = hook_before;
  // Copies: each close takes its entry out of the module's list.
  for (DataFile* file : std::vector<DataFile*>(impl.module_at(index).data_files)) {
    close_data_file(file);
  }
  for (MessageFile* file : std::vector<MessageFile*>(impl.module_at(index).message_files)) {
    close_message_file(file);
  }
  void* handle = impl.module_at(index).handle;
  impl.modules.pop_back();
  if (handle != nullptr) dlclose(handle);
  throw HostError("module " + label + (ran ? " registered no routine table" : "'s entry failed") +
                  "; it is not loaded");
}

}  // namespace

void module_opened(DataFile* file) {
  if (LoadedModule* module = calling(running_host()); module != nullptr && file != nullptr) {
    module->data_files.push_back(file);
  }
}

void module_closed(DataFile* file) {
  forget_one(running_host(), &LoadedModule::data_files, file);
}

void module_opened(MessageFile* file) {
  if (LoadedModule* module = calling(running_host()); module != nullptr && file != nullptr) {
    module->message_files.push_back(file);
  }
}

void module_closed(MessageFile* file) {
  forget_one(running_host(), &LoadedModule::message_files, file);
}

std::optional<MessageCatalogue> read_message_catalogue(const toml::table& definition,
                                                       const std::string& file);

ModuleDefinition read_module_definition(const std::filesystem::path& module_dir,
                                        std::string_view file_name) {
  const std::filesystem::path path = module_dir / std::string(file_name);
  if (!plain_file_name(file_name)) {
    throw HostError("module definition " + path.string() + ": not a file name");
  }
  toml::table table;
  try {
    table = toml::parse_file(path.string());
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    throw HostError("module definition " + path.string() +
                    (where.line ? ":" + std::to_string(where.line) : std::string()) + ": " +
                    std::string(e.description()));
  }
  ModuleDefinition definition;
  const auto text = [&](const char* key) {
    std::optional<std::string> value = table[key].value<std::string>();
    if (!value || value->empty()) {
      throw HostError("module definition " + path.string() + ": no " + key);
    }
    return *value;
  };
  definition.name = text("name");
  definition.library = text("library");
  definition.entry = text("entry");
  definition.catalogue = read_message_catalogue(table, path.string());
  return definition;
}

namespace {

// The definition file `file`, parsed again only when it is another file than last time or has
// changed: the modules of a board that stops and starts them, and of the fuzz harness that does
// so thousands of times a second, are loaded again and again from the same files.
std::shared_ptr<const ModuleDefinition> definition_of(Host::Impl& impl, const std::string& file) {
  const std::optional<FileIdentity> identity =
      plain_file_name(file) ? file_identity(impl.config.module_dir / file) : std::nullopt;
  auto known = impl.definitions.find(file);
  if (identity && known != impl.definitions.end() && known->second.identity == *identity) {
    return known->second.definition;
  }
  // Says what is wrong when the file cannot be read.
  auto definition = std::make_shared<const ModuleDefinition>(
      read_module_definition(impl.config.module_dir, file));
  if (identity) impl.definitions[file] = {*identity, definition};
  return definition;
}

// The catalogue `definition` declares, sharing its memory; null when it declares none.
std::shared_ptr<const MessageCatalogue> catalogue_of(
    const std::shared_ptr<const ModuleDefinition>& definition) {
  if (!definition->catalogue) return nullptr;
  return {definition, &*definition->catalogue};
}

}  // namespace

void Host::load_module(const std::string& mdf_name) {
  const std::string file = with_mdf_suffix(mdf_name);
  const std::shared_ptr<const ModuleDefinition> shared = definition_of(*impl_, file);
  const ModuleDefinition& definition = *shared;
  std::filesystem::path library = definition.library;
  if (library.is_relative()) library = impl_->config.module_dir / library;

  dlerror();
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    throw HostError("cannot load module " + library.string() + " (" + file + "): " + dl_reason());
  }
  dlerror();
  void* symbol = dlsym(handle, definition.entry.c_str());
  if (symbol == nullptr) {
    const std::string reason = dl_reason();
    dlclose(handle);
    throw HostError("cannot load module " + library.string() + " (" + file + "): no entry " +
                    definition.entry + ": " + reason);
  }
  impl_->modules.push_back({file, definition.name, handle, nullptr, catalogue_of(shared), {}, {}});
  run_entry(*impl_, reinterpret_cast<void (*)()>(symbol), library.string() + " (" + file + ")");
}

void Host::Impl::load_linked_module(const std::string& mdf_name, void (*entry)()) {
  const std::string file = with_mdf_suffix(mdf_name);
  std::string name = mdf_name;  // a linked-in module needs no definition file
  std::shared_ptr<const MessageCatalogue> catalogue;
  try {
    const std::shared_ptr<const ModuleDefinition> definition = definition_of(*this, file);
    name = definition->name;
    catalogue = catalogue_of(definition);
  } catch (const HostError&) {
  }
  modules.push_back({file, name, nullptr, nullptr, std::move(catalogue), {}, {}});
  run_entry(*this, entry, file);
}

void Host::unload_modules() {
  Impl& impl = *impl_;
  for (std::size_t m = 0; m < impl.modules.size(); ++m) {
    ModuleTable* table = impl.modules[m].table;
    if (table == nullptr || table->shutdown == nullptr) continue;
    impl.call(CallKind::kModuleForNoUser, kNoChannel, static_cast<int>(m),
              [&] { table->shutdown(); });
  }
  // Nothing may point into a library once it is gone.
  impl.timers.clear();
  impl.user_hooks.clear();
  logon_hook_vector = host_admit_all;
  for (Channel& ch : impl.channels) ch.module = kNoModule;
  for (auto it = impl.modules.rbegin(); it != impl.modules.rend(); ++it) {
    if (it->handle != nullptr && dlclose(it->handle) != 0) {
      host_warning("cannot unload module " + it->mdf_name + ": " + dl_reason());
    }
  }
  impl.modules.clear();
}

std::size_t Host::module_count() const {
  return impl_->modules.size();
}

bool Host::has_module(const std::string& mdf_name) const {
  const std::string file = with_mdf_suffix(mdf_name);
  return std::any_of(impl_->modules.begin(), impl_->modules.end(),
                     [&](const LoadedModule& m) { return equal_ignoring_case(m.mdf_name, file); });
}

std::string Host::module_display_name(std::size_t index) const {
  if (index >= impl_->modules.size()) throw HostError("no module " + std::to_string(index));
  const LoadedModule& module = impl_->modules[index];
  if (module.table != nullptr) {
    std::string description =
        field_text(module.table->description, sizeof module.table->description);
    if (!description.empty()) return description;
  }
  return module.mdf_display;
}

}  // namespace bbs

extern "C" {

void host_register_module(ModuleTable* table) noexcept {
  bbs::guard_service("host_register_module", [&] {
    bbs::Host::Impl* host = bbs::running_host();
    if (host == nullptr || table == nullptr) return;
    if (host->calling_module < 0 ||
        host->calling_module >= static_cast<int>(host->modules.size())) {
      bbs::host_warning("a routine table was registered outside a module's call; ignored");
      return;
    }
    host->module_at(host->calling_module).table = table;
  });
}

const char* mdf_module_name(const char* mdf_file) noexcept {
  bbs::Host::Impl* host = bbs::running_host();
  if (host == nullptr || mdf_file == nullptr) return "";
  try {
    host->mdf_name_text = bbs::definition_of(*host, mdf_file)->name;
  } catch (const std::exception& e) {
    // A definition file that cannot be read is the operator's to mend, not a failed call.
    host->mdf_name_text.clear();
    try {
      bbs::host_warning(e.what());
    } catch (...) {
    }
  } catch (...) {
    host->mdf_name_text.clear();
  }
  return host->mdf_name_text.c_str();
}

}  // extern "C"
