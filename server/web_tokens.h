// web_tokens.h: the secrets of the dashboard's sessions: random tokens, their comparison in
// constant time, and the session's cookie as a request carries it.
#ifndef BBSHOST_SERVER_WEB_TOKENS_H_
#define BBSHOST_SERVER_WEB_TOKENS_H_

#include <string>

namespace bbs {

// The name of the dashboard's session cookie.
inline constexpr const char* kSessionCookie = "bbs_session";

// 32 random bytes as hex.
std::string random_token();
// Whether `a` and `b` are the same, in a time that tells nothing of where they differ.
bool same_secret(const std::string& a, const std::string& b);
// The value of cookie `name` in a Cookie header; empty when it has none.
std::string cookie_value(const std::string& header, const std::string& name);

}  // namespace bbs

#endif  // BBSHOST_SERVER_WEB_TOKENS_H_
