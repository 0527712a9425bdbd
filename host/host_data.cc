// The host's data of bbshost.h: what a module reads about the call it is in.
#include "host/host_impl.h"

extern "C" {

int current_channel = 0;
ChannelRecord* current_channel_record = nullptr;
AccountRecord* current_account = nullptr;
int input_word_count = 0;
char** input_words = nullptr;
LogonHook logon_hook_vector = bbs::host_admit_all;
DataFile* account_file = nullptr;
int delivery_channel = 0;
AccountRecord* found_user_account = nullptr;

}  // extern "C"

namespace bbs {

int host_admit_all(std::int32_t /*channel*/) {
  return 1;
}

}  // namespace bbs
