// Channels: users logging on and off, picking a module and typing lines into it.
#include <cstring>

#include "host/host_impl.h"
#include "host/internal.h"

namespace bbs {
namespace {

// A line split into words at blanks, as the input routine reads them.
struct Words {
  // Owns the characters that the pointers refer to, so a Words object has to outlive every use of
  // its pointers.
  std::vector<std::string> texts;
  std::vector<char*> pointers;

  explicit Words(std::string_view line) {
    std::size_t i = 0;
    // With "  look  up " the blanks are skipped, "look" and "up" are stored, and the last pass
    // finds start equal to i at the end of the line, so trailing blanks add no empty word.
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      const std::size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      if (i > start) texts.emplace_back(line.substr(start, i - start));
    }
    // Taken only once texts is complete: growing the vector moves the strings, and a short string
    // keeps its characters inside itself, so earlier pointers would dangle.
    for (std::string& t : texts) pointers.push_back(t.data());
    // A closing null that the word count leaves out; it also gives an empty line a valid array.
    pointers.push_back(nullptr);
  }
};

}  // namespace

int Host::logon(std::string_view userid) {
  return logon(userid, {});
}

// Returns the channel, or -1 when all channels are taken or the logon hook fails or answers 0; an
// unknown or already connected account throws. `reserved` runs once the channel is filled but
// before any module code, and an exception from it frees the channel again.
int Host::logon(std::string_view userid, const std::function<void(int channel)>& reserved) {
  Impl& impl = *impl_;
  if (impl.failed) throw HostError("the board is stopping after a failure of its storage");
  const std::optional<AccountRecord> account = find_account(userid);
  if (!account) throw HostError("no account " + std::string(userid));
  // Two live copies of one account could not both be carried into the stored one.
  if (channel_of(userid) >= 0) throw HostError(std::string(userid) + " is already on line");
  int channel = 0;
  while (channel < kChannelCount && impl.channel_at(channel).online) ++channel;
  if (channel == kChannelCount) return -1;

  Channel& ch = impl.channel_at(channel);
  ch = Channel{};
  ch.online = true;
  ch.live = *account;
  ch.logon_class = class_name_text(account->class_name);
  // Points into the channel itself, so it is set after the reset above has replaced the whole
  // record.
  ch.record.class_record = &ch.class_record;
  // Needs online and the live user-ID in place, since it files the channel under that name;
  // account_file_written finds the channel through it.
  impl.file_online(channel);
  if (reserved) {
    try {
      reserved(channel);
    } catch (...) {
      ch = Channel{};
      // Runs after the reset: seeing the channel off line, it removes the name filed earlier.
      impl.file_online(channel);
      throw;
    }
  }

  int admitted = 0;
  const bool ran = impl.call(CallKind::kModuleForUser, channel, kNoModule,
                             [&] { admitted = logon_hook_vector(channel); });
  if (!ran || admitted == 0) {
    ch = Channel{};
    impl.file_online(channel);
    return -1;
  }
  // The result of each call is ignored, so one module's failure does not keep the others from
  // their logon routine. Online is tested each time because a call for a user who has gone is
  // refused with an exception.
  for (std::size_t m = 0; m < impl.modules.size() && ch.online; ++m) {
    ModuleTable* table = impl.modules[m].table;
    if (table == nullptr || table->logon == nullptr) continue;
    impl.call(CallKind::kModuleForUser, channel, static_cast<int>(m), [&] { table->logon(); });
  }
  return channel;
}

void Host::logoff(int channel) {
  if (channel < 0 || channel >= kChannelCount) return;
  impl_->channel_at(channel) = Channel{};
  impl_->file_online(channel);
}

bool Host::is_online(int channel) const {
  return channel >= 0 && channel < kChannelCount && impl_->channel_at(channel).online;
}

// Compares the live names rather than the filed ones, so an account renamed during the current
// call is found under its new name.
int Host::channel_of(std::string_view userid) const {
  for (int c = 0; c < kChannelCount; ++c) {
    const Channel& ch = impl_->channel_at(c);
    if (ch.online && equal_ignoring_case(field_text(ch.live.userid, kUseridSize), userid)) return c;
  }
  return -1;
}

const AccountRecord* Host::live_account(int channel) const {
  return is_online(channel) ? &impl_->channel_at(channel).live : nullptr;
}

int Host::current_module(int channel) const {
  return is_online(channel) ? impl_->channel_at(channel).module : kNoModule;
}

int Host::enter_module(int channel, std::size_t module) {
  Impl& impl = *impl_;
  impl.check_channel(channel);
  if (module >= impl.modules.size()) throw HostError("no module " + std::to_string(module));
  Channel& ch = impl.channel_at(channel);
  ch.module = static_cast<int>(module);
  // A module is entered with state 0 and, as call() clears the words, with no input.
  ch.record.substate = 0;
  ModuleTable* table = impl.modules[module].table;
  // Stays 0 when there is no input routine or it never runs, which takes the user straight out of
  // the module again.
  int result = 0;
  if (table != nullptr && table->input != nullptr) {
    impl.call(CallKind::kModuleForUser, channel, static_cast<int>(module),
              [&] { result = table->input(); });
  }
  if (result == 0 && ch.online) ch.module = kNoModule;
  return result;
}

int Host::input(int channel, std::string_view line) {
  Impl& impl = *impl_;
  impl.check_channel(channel);
  Channel& ch = impl.channel_at(channel);
  if (ch.module == kNoModule) {
    throw HostError("channel " + std::to_string(channel) + " is not in a module");
  }
  const int module = ch.module;
  ModuleTable* table = impl.module_at(module).table;
  Words words(line.substr(0, kMaxLineLength));
  int result = 0;
  if (table != nullptr && table->input != nullptr) {
    impl.call(CallKind::kModuleForUser, channel, module, [&] {
      // Set inside the call because call() empties the word list before running this and restores
      // the previous one afterwards.
      input_word_count = static_cast<int>(words.texts.size());
      input_words = words.pointers.data();
      result = table->input();
    });
  }
  if (result == 0 && ch.online) ch.module = kNoModule;
  return result;
}

std::uint16_t Host::substate(int channel) const {
  return is_online(channel) ? impl_->channel_at(channel).record.substate : 0;
}

void Host::set_substate(int channel, std::uint16_t value) {
  impl_->check_channel(channel);
  impl_->channel_at(channel).record.substate = value;
}

void Host::run_user_hooks(int channel) {
  Impl& impl = *impl_;
  impl.check_channel(channel);
  // A hook may add another; the ones registered when this began are the ones that run.
  const std::vector<UserHook> hooks = impl.user_hooks;
  for (const UserHook& hook : hooks) {
    if (!impl.channel_at(channel).online) break;
    // Runs under the module recorded with the hook, each in a transaction of its own, so a failing
    // hook undoes only its own work.
    impl.call(CallKind::kModuleForUser, channel, hook.module, [&] { hook.routine(); });
  }
}

}  // namespace bbs

extern "C" int find_online_user(const char* userid, int exact) noexcept {
  // Cleared first, so that a result of 0 never leaves the previous user's record behind.
  found_user_account = nullptr;
  return bbs::guard_service("find_online_user", 0, [&] {
    bbs::Host::Impl* host = bbs::running_host();
    if (host == nullptr || userid == nullptr) return 0;
    const std::string wanted = bbs::field_text(userid, kUseridSize);
    for (int c = 0; c < bbs::kChannelCount; ++c) {
      bbs::Channel& ch = host->channel_at(c);
      if (!ch.online) continue;
      const std::string name = bbs::field_text(ch.live.userid, kUseridSize);
      // Not exact: the start of a user-ID is enough.
      const std::string_view compared =
          exact ? std::string_view(name) : std::string_view(name).substr(0, wanted.size());
      // An empty name is ruled out because, when not exact, it would match the first user on line.
      // Otherwise the lowest matching channel wins: "al" finds "Alice" on channel 2 before
      // "Albert" on 5.
      if (!wanted.empty() && bbs::equal_ignoring_case(compared, wanted)) {
        // The module may change the copy it is handed: keep it as it was, for the call's end.
        host->snapshot_channel(c);
        found_user_account = &ch.live;
        return 1;
      }
    }
    return 0;
  });
}
