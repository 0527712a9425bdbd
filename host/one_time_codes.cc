// Time-based one-time codes as authenticator apps make them: 30-second steps, 6 digits,
// HMAC-SHA-1. The arithmetic is liboath's; this file only fixes the parameters and compares in
// constant time.
#include <liboath/oath.h>
#include <sodium.h>

#include <cstring>
#include <mutex>

#include "host/runtime.h"

namespace bbs {
namespace {

constexpr unsigned kStepSeconds = 30;
constexpr std::size_t kDigits = 6;
constexpr std::size_t kDriftSteps = 1;  // one step either side, for a phone's clock

void init_oath() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (oath_init() != OATH_OK) throw HostError("cannot initialise liboath");
  });
}

// liboath's comparison callback: 0 when equal. The code a caller typed is compared with each
// candidate without a data-dependent early exit.
int equal_code(void* handle, const char* candidate) {
  const auto* typed = static_cast<const std::string*>(handle);
  if (std::strlen(candidate) != typed->size()) return 1;
  return sodium_memcmp(candidate, typed->data(), typed->size()) == 0 ? 0 : 1;
}

}  // namespace

bool is_one_time_code_text(std::string_view code) {
  if (code.size() != kDigits) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::uint64_t> one_time_code_step(std::string_view secret, std::string_view code,
                                                std::int64_t now) {
  if (!is_one_time_code_text(code) || secret.empty()) return std::nullopt;
  init_oath();
  std::string typed(code);
  int position = 0;
  std::uint64_t counter = 0;
  const int rc = oath_totp_validate3_callback(secret.data(), secret.size(),
                                              static_cast<time_t>(now), kStepSeconds, 0, kDigits,
                                              kDriftSteps, &position, &counter, equal_code, &typed);
  if (rc < 0) return std::nullopt;
  return counter;
}

std::string one_time_code_at(std::string_view secret, std::int64_t now) {
  init_oath();
  char code[kDigits + 1] = {};
  if (oath_totp_generate(secret.data(), secret.size(), static_cast<time_t>(now), kStepSeconds, 0,
                         kDigits, code) != OATH_OK) {
    throw HostError("cannot make a one-time code");
  }
  return code;
}

std::string base32_text(std::string_view bytes) {
  init_oath();
  char* out = nullptr;
  std::size_t length = 0;
  if (oath_base32_encode(bytes.data(), bytes.size(), &out, &length) != OATH_OK) {
    throw HostError("cannot encode a secret");
  }
  std::string text(out, length);
  sodium_memzero(out, length);
  std::free(out);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::optional<std::string> base32_bytes(std::string_view text) {
  init_oath();
  char* out = nullptr;
  std::size_t length = 0;
  if (oath_base32_decode(text.data(), text.size(), &out, &length) != OATH_OK) return std::nullopt;
  std::string bytes(out, length);
  sodium_memzero(out, length);
  std::free(out);
  return bytes;
}

}  // namespace bbs
