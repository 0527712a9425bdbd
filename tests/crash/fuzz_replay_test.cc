// Replays every seed of the fuzz targets' corpora through the targets themselves, so that the
// invariants they check hold in every test run, not only under the fuzzer.
#define BBS_FUZZ_REPLAY 1

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/account_edit.cc"
#include "fuzz/control_request.cc"
#include "fuzz/dates.cc"
#include "fuzz/dialogue.cc"
#include "fuzz/forwarded.cc"
#include "fuzz/messages.cc"
#include "fuzz/proxy_header.cc"
#include "fuzz/ssh_input.cc"
#include "fuzz/telnet.cc"

namespace {

using Entry = int (*)(const std::uint8_t*, std::size_t);

void replay(const char* corpus, Entry entry) {
  const auto dir = std::filesystem::path(BBS_SOURCE_DIR) / "fuzz" / "corpus" / corpus;
  std::vector<std::filesystem::path> seeds;
  for (const auto& e : std::filesystem::directory_iterator(dir)) seeds.push_back(e.path());
  std::sort(seeds.begin(), seeds.end());
  ASSERT_FALSE(seeds.empty()) << "no seeds in " << dir;
  for (const auto& seed : seeds) {
    SCOPED_TRACE(seed.filename().string());
    std::ifstream in(seed, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
}

TEST(FuzzReplay, AccountEdit) {
  replay("account_edit", bbs_fuzz_account_edit::one_input);
}
TEST(FuzzReplay, ControlRequest) {
  replay("control_request", bbs_fuzz_control_request::one_input);
}
TEST(FuzzReplay, Dates) {
  replay("dates", bbs_fuzz_dates::one_input);
}
TEST(FuzzReplay, Messages) {
  replay("messages", bbs_fuzz_messages::one_input);
}
TEST(FuzzReplay, Dialogue) {
  // The target keeps one host for all its inputs; it must be gone before another test's starts.
  struct Finish {
    ~Finish() { bbs_fuzz_dialogue::finish(); }
  } finish;
  replay("dialogue", bbs_fuzz_dialogue::one_input);
}
TEST(FuzzReplay, Telnet) {
  replay("telnet", bbs_fuzz_telnet::one_input);
}
TEST(FuzzReplay, SshInput) {
  replay("ssh_input", bbs_fuzz_ssh_input::one_input);
}
TEST(FuzzReplay, ProxyHeader) {
  replay("proxy_header", bbs_fuzz_proxy_header::one_input);
}
TEST(FuzzReplay, Forwarded) {
  replay("forwarded", bbs_fuzz_forwarded::one_input);
}

}  // namespace
