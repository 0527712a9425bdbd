// one_time_codes.h: what a caller's authenticator app does, for tests of two-factor log-on: the
// secret read off the board's screen, and its codes made by oathtool, apart from the board.
#ifndef BBSHOST_TESTS_SERVER_ONE_TIME_CODES_H_
#define BBSHOST_TESTS_SERVER_ONE_TIME_CODES_H_

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace bbs::testing {

// The secret of the otpauth:// URI in `screen` (the last one shown), empty when there is none.
inline std::string secret_on_screen(const std::string& screen) {
  const std::size_t uri = screen.rfind("otpauth://");
  if (uri == std::string::npos) return {};
  const std::size_t at = screen.find("secret=", uri);
  if (at == std::string::npos) return {};
  const std::size_t from = at + 7;
  std::size_t to = from;
  while (to < screen.size() && std::isalnum(static_cast<unsigned char>(screen[to])) != 0) ++to;
  return screen.substr(from, to - from);
}

// The code the app shows for `secret` `offset` seconds from now, as oathtool makes it.
inline std::string code_of(const std::string& secret, long offset = 0) {
  const std::string command =
      fmt::format("oathtool --totp -b -N '@{}' '{}'", std::time(nullptr) + offset, secret);
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[64];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A code of the right form that is none of the codes of `secret` near now.
inline std::string wrong_code_for(const std::string& secret) {
  const std::vector<std::string> near = {code_of(secret, -30), code_of(secret), code_of(secret, 30),
                                         code_of(secret, 60)};
  for (int n = 0;; ++n) {
    const std::string guess = fmt::format("{:06}", (123456 + 111111 * n) % 1000000);
    bool taken = false;
    for (const std::string& code : near) taken = taken || code == guess;
    if (!taken) return guess;
  }
}

// The recovery codes in `screen` (the lines of four groups of four after `heading`).
inline std::vector<std::string> recovery_codes_on_screen(const std::string& screen,
                                                         std::string_view heading) {
  std::vector<std::string> codes;
  std::size_t at = screen.rfind(heading);
  if (at == std::string::npos) return codes;
  for (at = screen.find('\n', at); at != std::string::npos && codes.size() < 10;
       at = screen.find('\n', at + 1)) {
    std::size_t from = at + 1;
    while (from < screen.size() && screen[from] == ' ') ++from;
    const std::string code = screen.substr(from, 19);
    if (code.size() == 19 && code[4] == '-' && code[9] == '-' && code[14] == '-') {
      codes.push_back(code);
    }
  }
  return codes;
}

}  // namespace bbs::testing

#endif  // BBSHOST_TESTS_SERVER_ONE_TIME_CODES_H_
