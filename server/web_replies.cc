/*
 * Builds the dashboard's JSON answers. The error, busy and blocked replies all go through
 * json_response, which turns the body into text with dump and adds the no-store and secure
 * headers, so a change there reaches them all.
 */
#include "server/web_replies.h"

#include "server/lobby.h"

namespace bbs {

using nlohmann::json;

namespace {

// No inline script anywhere; the terminal's renderer sets styles of its own, so inline styles
// are allowed (they cannot run code).
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self'; "
    "connect-src 'self'; font-src 'self'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

}  // namespace

// Appends without looking for headers already there, so it should run once per answer;
// json_response has done it for its own.
void secure(WebResponse& r) {
  r.headers.emplace_back("Content-Security-Policy", kContentSecurityPolicy);
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("X-Frame-Options", "DENY");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
}

std::string dump(const json& j) {
  // The default handler would throw on bad UTF-8; -1 keeps the text on one line.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

WebResponse json_response(int status, const json& body) {
  WebResponse r;
  r.status = status;
  r.content_type = "application/json";
  r.body = dump(body);
  r.headers.emplace_back("Cache-Control", "no-store");
  secure(r);
  return r;
}

WebResponse error_response(int status, const std::string& message) {
  return json_response(status, {{"error", message}});
}

// Retry-After is in seconds.
WebResponse busy_response() {
  WebResponse busy = error_response(503, Lobby::kBusyText);
  busy.headers.emplace_back("Retry-After", "5");
  return busy;
}

WebResponse blocked_response() {
  return error_response(429, "Too many failed logons from your address. Try again later.");
}

}  // namespace bbs
