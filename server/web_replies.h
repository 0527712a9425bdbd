// web_replies.h: the dashboard's answers as JSON, with the headers every answer of the board
// carries (its content policy, no sniffing, no framing, no referrer).
#ifndef BBSHOST_SERVER_WEB_REPLIES_H_
#define BBSHOST_SERVER_WEB_REPLIES_H_

#include <string>

#include <nlohmann/json.hpp>

#include "server/web_http.h"

namespace bbs {

// The headers every answer carries.
void secure(WebResponse& r);
// `j` as text; anything from users that is not UTF-8 is replaced rather than refused.
std::string dump(const nlohmann::json& j);
// A JSON answer, never cached.
WebResponse json_response(int status, const nlohmann::json& body);
// {"error": message}
WebResponse error_response(int status, const std::string& message);
// A check of a password or a code the check queue had no room for: unchecked, at once.
WebResponse busy_response();
// An attempt from an address the throttle shut out, whatever it held.
WebResponse blocked_response();

}  // namespace bbs

#endif  // BBSHOST_SERVER_WEB_REPLIES_H_
