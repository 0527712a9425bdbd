/*
 * Checks the reading of the host's TOML settings and the parsing of listen addresses, web host
 * names and origins, with no server running. The fixture gives a test a directory of its own,
 * where the settings text is written to a file and read back through read_server_config, so the
 * parser, the defaults and the error texts are tried together. Refusals are expected as
 * std::runtime_error, and for settings the message must also name what was wrong. The host, origin
 * and address functions take plain strings and are driven mostly from tables of accepted and
 * refused forms.
 */
#include "server/config.h"
#include "server/web_hosts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace bbs {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::string(BBS_BINARY_DIR) + "/server-config-XXXXXX";
    // mkdtemp replaces the X's in the buffer itself, so the string must be writable and is copied
    // to dir_ only after the call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The name is the same on every call, so a later text replaces the earlier one. The temporary
  // stream closes at the end of its statement, which puts the text on disk before the path is
  // returned.
  std::filesystem::path write(const std::string& text) {
    const auto p = dir_ / "bbshost.toml";
    std::ofstream(p) << text;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(ConfigTest, TheDefaultFileReadsAsTheDefaults) {
  const auto p = dir_ / "bbshost.toml";
  write_default_config(p);
  // The written file is compared with literal values, so a changed default has to be changed here
  // as well. Only the module list is compared with its own function.
  const ServerConfig c = read_server_config(p);
  EXPECT_EQ(c.telnet_listen, "127.0.0.1:2323");
  EXPECT_EQ(c.ssh_listen, "127.0.0.1:2222");
  EXPECT_EQ(c.max_unlogged_per_address, 4);
  EXPECT_EQ(c.max_unlogged, 64);
  EXPECT_EQ(c.web_max_connections, 512);
  EXPECT_EQ(c.signups_per_hour, 3);
  EXPECT_EQ(c.max_total_output_mib, 512);
  EXPECT_EQ(c.modules, default_modules());
  EXPECT_EQ(c.idle_timeout_minutes, 15);
  EXPECT_EQ(c.output_stall_seconds, 60);
  EXPECT_TRUE(c.allow_signup);
  EXPECT_EQ(c.signup_class, "Member");
  EXPECT_EQ(c.user_key, "USER");
  EXPECT_EQ(c.sysop_key, "SYSOP");
  EXPECT_TRUE(c.trusted_proxies.empty());
  EXPECT_FALSE(c.telnet_proxy_protocol);
  EXPECT_FALSE(c.ssh_proxy_protocol);
  EXPECT_EQ(c.web_forwarded_header, "X-Forwarded-For");
  EXPECT_EQ(c.two_factor, TwoFactorRule::kSysop);
  EXPECT_TRUE(c.two_factor_with_keys);
}

TEST_F(ConfigTest, TheTwoFactorRuleIsOneOfThreeWords) {
  EXPECT_EQ(read_server_config(write("two_factor = \"off\"\n")).two_factor, TwoFactorRule::kOff);
  EXPECT_EQ(read_server_config(write("two_factor = \"optional\"\n")).two_factor,
            TwoFactorRule::kOptional);
  EXPECT_FALSE(read_server_config(write("two_factor_with_keys = false\n")).two_factor_with_keys);
  try {
    read_server_config(write("two_factor = \"always\"\n"));
    // Reached only when nothing was thrown. An exception of another type is not caught here and
    // fails the test through the framework.
    ADD_FAILURE() << "a rule of no known name was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("two_factor must be \"off\", \"optional\" or \"sysop\""),
              std::string::npos)
        << e.what();
  }
}

TEST_F(ConfigTest, AbsentKeysKeepDefaultsAndWrongOnesAreNamed) {
  // Half a minute shows that the timeout takes fractions, and the empty list that `modules = []`
  // means no modules, unlike an absent key.
  const ServerConfig c = read_server_config(write("idle_timeout_minutes = 0.5\nmodules = []\n"));
  EXPECT_EQ(c.idle_timeout_minutes, 0.5);
  EXPECT_TRUE(c.modules.empty());
  EXPECT_EQ(c.signup_class, "Member");
  const ServerConfig proxied = read_server_config(
      write("trusted_proxies = [\"10.0.0.0/8\", \"2001:db8::1\"]\nssh_proxy_protocol = true\n"));
  EXPECT_TRUE(proxied.trusted_proxies.trusts(std::string_view("10.2.3.4")));
  EXPECT_TRUE(proxied.trusted_proxies.trusts(std::string_view("2001:db8::1")));
  EXPECT_FALSE(proxied.trusted_proxies.trusts(std::string_view("2001:db8::2")));
  EXPECT_TRUE(proxied.ssh_proxy_protocol);

  // Each text is paired with a fragment its error must contain: mostly the key for a wrong type or
  // range, the offending value for a malformed address or host, and the file's name where the TOML
  // itself does not parse.
  static const struct {
    const char* text;
    const char* named;
  } bad[] = {
      {"listen = 2323\n", "listen"},
      {"listen = \"localhost\"\n", "localhost"},
      {"ssh_listen = \"localhost\"\n", "localhost"},
      {"max_unlogged_per_address = 0\n", "max_unlogged_per_address"},
      {"max_unlogged = 0\n", "max_unlogged"},
      {"unlogged_early_drop_percent = 101\n", "unlogged_early_drop_percent"},
      {"web_max_connections = 0\n", "web_max_connections"},
      {"web_idle_seconds = 0\n", "web_idle_seconds"},
      {"modules = \"HBKVACAT.MDF\"\n", "modules"},
      {"modules = [1]\n", "modules"},
      {"idle_timeout_minutes = -1\n", "idle_timeout_minutes"},
      {"output_stall_seconds = 0\n", "output_stall_seconds"},
      {"allow_signup = \"yes\"\n", "allow_signup"},
      {"signup_days = 70000\n", "signup_days"},
      {"user_key = [\n", "bbshost.toml"},
      {"web_hosts = \"board.example\"\n", "web_hosts"},
      {"web_hosts = []\n", "names no host"},
      {"web_hosts = [\"http://board.example\"]\n", "http://board.example"},
      {"web_hosts = [\"user@board.example\"]\n", "user@board.example"},
      {"trusted_proxies = \"10.0.0.1\"\n", "trusted_proxies"},
      {"trusted_proxies = [\"10.0.0.0/8\", \"proxy.example\"]\n", "proxy.example"},
      {"trusted_proxies = [\"10.0.0.0/40\"]\n", "10.0.0.0/40"},
      {"telnet_proxy_protocol = 1\n", "telnet_proxy_protocol"},
      {"web_forwarded_header = \"X-Real-IP\"\n", "web_forwarded_header"},
  };
  for (const auto& row : bad) {
    try {
      read_server_config(write(row.text));
      ADD_FAILURE() << "accepted: " << row.text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(row.named), std::string::npos) << e.what();
    }
  }
}

TEST_F(ConfigTest, WebHostsAreOnlyTheNamesGivenWithTheirPorts) {
  const std::vector<std::string> allowed = {"board.example", "127.0.0.1:8080", "[::1]"};
  static const struct {
    const char* host;
    bool ok;
  } cases[] = {
      {"board.example", true},       {"BOARD.example:8443", true},
      {"127.0.0.1:8080", true},      {"127.0.0.1:8081", false},
      {"127.0.0.1", false},          {"[::1]:8080", true},
      {"evil.example", false},       {"board.example.evil", false},
      {"board.example@evil", false}, {"", false},
      {"board.example:", false},     {"board.example:80:80", false},
      {"board.example\t", false},
  };
  for (const auto& c : cases) EXPECT_EQ(web_host_allowed(c.host, allowed), c.ok) << c.host;
  EXPECT_EQ(default_web_hosts("127.0.0.1"), (std::vector<std::string>{"127.0.0.1", "localhost"}));
  // An IPv6 address gets brackets, the form it has in a Host header, where a port may follow it.
  EXPECT_EQ(default_web_hosts("::1"), (std::vector<std::string>{"[::1]", "localhost"}));
  // Letter case is ignored, but scheme, host and port must all agree, and anything after the port,
  // such as a path, is refused.
  EXPECT_TRUE(web_origin_matches("http://Board.example:8080", false, "board.example:8080"));
  EXPECT_FALSE(web_origin_matches("https://board.example:8080", false, "board.example:8080"));
  EXPECT_FALSE(web_origin_matches("http://board.example", false, "board.example:8080"));
  EXPECT_FALSE(web_origin_matches("http://board.example:8080/x", false, "board.example:8080"));
  const ServerConfig c =
      read_server_config(write("web_hosts = [\"board.example\", \"[::1]:8080\"]\n"));
  EXPECT_EQ(c.web_hosts, (std::vector<std::string>{"board.example", "[::1]:8080"}));
}

TEST(ListenAddressTest, ParsesAddressAndPort) {
  // Port 0 is a valid result, so a refusal needs the value -1. An IPv6 address must be in
  // brackets, since in ::1:23 the last colon could belong to either part; 65536 is one past the
  // largest port.
  static const struct {
    const char* text;
    const char* host;
    int port;  // -1: refused
  } cases[] = {
      {"127.0.0.1:2323", "127.0.0.1", 2323},
      {"0.0.0.0:0", "0.0.0.0", 0},
      {"[::1]:23", "::1", 23},
      {"::1:23", "", -1},
      {"127.0.0.1", "", -1},
      {"127.0.0.1:", "", -1},
      {":23", "", -1},
      {"127.0.0.1:65536", "", -1},
      {"127.0.0.1:23x", "", -1},
      {"[]:23", "", -1},
  };
  for (const auto& row : cases) {
    if (row.port < 0) {
      EXPECT_THROW(parse_listen_address(row.text), std::runtime_error) << row.text;
    } else {
      const ListenAddress a = parse_listen_address(row.text);
      EXPECT_EQ(a.host, row.host) << row.text;
      EXPECT_EQ(a.port, row.port) << row.text;
    }
  }
}

}  // namespace
}  // namespace bbs
