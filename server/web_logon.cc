// The sysop's log-on to the dashboard: the password, then (with two-factor log-on on) a code,
// each checked under the logon throttles on the loop's check queue, as at telnet's log-on.
#include <sodium.h>

#include <algorithm>

#include <fmt/format.h>

#include "host/ascii.h"
#include "server/board.h"
#include "server/console_log.h"
#include "server/web_app.h"
#include "server/web_replies.h"
#include "server/web_tokens.h"

namespace bbs {
namespace {

using nlohmann::json;

// How long the code of a log-on whose password was right may take.
constexpr auto kCodeTime = std::chrono::minutes(5);

}  // namespace

void WebApp::log_on(const WebRequest& request, const Respond& respond) {
  const json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("userid") || !body["userid"].is_string() ||
      !body.contains("password") || !body["password"].is_string()) {
    respond(error_response(400, "A user-ID and a password, please."));
    return;
  }
  const std::string userid = body["userid"].get<std::string>();
  // A user-ID no account can have is refused with the rule, unchecked: nothing of it is
  // dropped or looked up.
  if (const std::string problem = userid_problem(userid); !problem.empty()) {
    respond(error_response(400, problem));
    return;
  }
  std::string password = body["password"].get<std::string>();
  const bool tls = request.tls;
  const std::string address = request.address;
  // The credentials the password is checked against: the session holds these, and should they
  // change while it is checked, the check says nothing of the new ones.
  const std::uint64_t credentials = board_.host().credentials_version(userid);
  check_logon(address, userid, password,
              [this, respond, tls, address, credentials](Board::LogonCheck result,
                                                         const std::string& stored) {
                if (result == Board::LogonCheck::kBusy) {
                  // Unchecked, at once: the queue of checks is full.
                  respond(busy_response());
                  return;
                }
                if (result != Board::LogonCheck::kRight) {
                  // As on the callers' lines: the answer comes late, so that guessing is slow.
                  after_failure_pause([respond, result] {
                    respond(result == Board::LogonCheck::kBlocked
                                ? blocked_response()
                                : error_response(401, "Wrong user-ID or password."));
                  });
                  log_event(LogPriority::kNotice,
                            fmt::format("dashboard: failed logon from {}", address));
                  return;
                }
                if (board_.host().credentials_version(stored) != credentials) {
                  respond(error_response(409,
                                         "The account changed while it was checked. Please log on "
                                         "again."));
                  return;
                }
                const std::vector<std::string> keys = board_.host().account_keys(stored);
                if (std::none_of(keys.begin(), keys.end(), [&](const std::string& k) {
                      return equal_ignoring_case(k, board_.config().sysop_key);
                    })) {
                  respond(error_response(403, "This account holds no sysop key."));
                  return;
                }
                if (board_.host().two_factor_on(stored)) {
                  // No session yet: the page holds a token of this attempt for the code, and
                  // nothing else of it is let in.
                  const auto now = BoardClock::now();
                  std::erase_if(half_logons_, [&](const auto& h) { return h.second.until <= now; });
                  const std::string attempt = random_token();
                  half_logons_[attempt] = HalfLogon{stored, address, credentials, now + kCodeTime};
                  respond(json_response(200, {{"code_needed", true}, {"attempt", attempt}}));
                  return;
                }
                open_session(stored, address, credentials, tls, json::object(), respond);
              });
  sodium_memzero(password.data(), password.size());
}

void WebApp::log_on_code(const WebRequest& request, const Respond& respond) {
  const json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("attempt") || !body["attempt"].is_string() ||
      !body.contains("code") || !body["code"].is_string()) {
    respond(error_response(400, "The code, please."));
    return;
  }
  // One code per attempt, right or wrong, from where the password came, in time.
  const auto it = half_logons_.find(body["attempt"].get<std::string>());
  if (it == half_logons_.end() || it->second.address != request.address ||
      it->second.until <= BoardClock::now()) {
    if (it != half_logons_.end()) half_logons_.erase(it);
    respond(error_response(401, "That log-on is over. Please log on again."));
    return;
  }
  const HalfLogon half = it->second;
  half_logons_.erase(it);
  std::string code = body["code"].get<std::string>();
  const bool tls = request.tls;
  check_code(
      half.address, half.userid, code,
      [this, respond, tls, half](Board::LogonCheck result, Host::CodeCheck check) {
        if (result == Board::LogonCheck::kBusy) {
          respond(busy_response());
          return;
        }
        if (result != Board::LogonCheck::kRight) {
          log_event(LogPriority::kNotice,
                    fmt::format("dashboard: wrong code for {} from {}", half.userid, half.address));
          after_failure_pause([respond, result, check] {
            if (result == Board::LogonCheck::kBlocked) {
              respond(blocked_response());
            } else if (check == Host::CodeCheck::kReplayed) {
              respond(error_response(401,
                                     "That code was used already. Please log on again with "
                                     "the next one."));
            } else {
              respond(error_response(401, "Wrong code. Please log on again."));
            }
          });
          return;
        }
        if (board_.host().credentials_version(half.userid) != half.credentials) {
          respond(error_response(409,
                                 "The account changed while it was checked. Please log on "
                                 "again."));
          return;
        }
        json answer = json::object();
        if (check == Host::CodeCheck::kRecoveryCode) {
          answer["recovery_codes_left"] = board_.host().recovery_codes_left(half.userid);
        }
        open_session(half.userid, half.address, half.credentials, tls, std::move(answer), respond);
      });
  sodium_memzero(code.data(), code.size());
}

void WebApp::check_logon(const std::string& address, const std::string& userid,
                         const std::string& password,
                         std::function<void(Lobby::LogonCheck, const std::string&)> done) {
  asio::post(board_.io(), [this, address, userid, password, done = std::move(done)] {
    board_.check_logon(
        address, userid, password,
        [this, done](Lobby::LogonCheck result, const std::string& stored) {
          board_.host_thread().run([done, result, stored](Host&) { done(result, stored); });
        });
  });
}

void WebApp::check_code(const std::string& address, const std::string& userid,
                        const std::string& code,
                        std::function<void(Lobby::LogonCheck, Host::CodeCheck)> done) {
  asio::post(board_.io(), [this, address, userid, code, done = std::move(done)] {
    board_.check_code(
        address, userid, code, [this, done](Lobby::LogonCheck result, Host::CodeCheck check) {
          board_.host_thread().run([done, result, check](Host&) { done(result, check); });
        });
  });
}

void WebApp::after_failure_pause(std::function<void()> then) {
  asio::post(board_.io(), [this, then = std::move(then)] {
    board_.after_failure_pause(
        [this, then] { board_.host_thread().run([then](Host&) { then(); }); });
  });
}

void WebApp::hash_beside(std::string password,
                         std::function<void(std::optional<std::string>)> done) {
  board_.commands().hash_beside(
      std::move(password), [this, done = std::move(done)](const std::optional<std::string>& hash) {
        board_.host_thread().run([done, hash](Host&) { done(hash); });
      });
}

}  // namespace bbs
