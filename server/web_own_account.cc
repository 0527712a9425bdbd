// The sysop's own account on the dashboard: its page, a new password, and two-factor log-on
// turned on, off, and its recovery codes made anew. Whatever proves the owner (the current
// password, a code) is checked under the logon throttles, as at the log-on itself.
#include <sodium.h>

#include <fmt/format.h>

#include "server/board.h"
#include "server/config.h"
#include "server/console_log.h"
#include "server/web_app.h"
#include "server/web_replies.h"

namespace bbs {
namespace {

using nlohmann::json;

// The text fields `names` of a JSON object, or nullopt when any is missing or no text.
std::optional<std::vector<std::string>> text_fields(const std::string& body,
                                                    std::initializer_list<const char*> names) {
  // Parsed with exceptions off: malformed text gives a discarded value, which is no object, so it
  // ends in nullopt below instead of a throw.
  const json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  std::vector<std::string> out;
  for (const char* name : names) {
    if (!j.contains(name) || !j[name].is_string()) return std::nullopt;
    // The values stand in the order of `names`, whatever their order in the body, so callers pick
    // them by position: for {"password", "code"}, [0] is the password and [1] the code.
    out.push_back(j[name].get<std::string>());
  }
  return out;
}

// sodium_memzero, since a plain overwrite of a string about to die may be optimised away. The
// length stays, so a wiped string reads as zero bytes, not as empty: use the value first.
void wipe(std::string& s) {
  sodium_memzero(s.data(), s.size());
}

// The secret as it is typed into an app by hand: groups of four.
std::string in_groups_of_four(const std::string& secret) {
  std::string out;
  // "ABCDEFGHIJ" gives "ABCD EFGH IJ": substr cuts the last group short, the space goes before
  // every group but the first, and an empty secret stays empty.
  for (std::size_t i = 0; i < secret.size(); i += 4) {
    if (i > 0) out += ' ';
    out += secret.substr(i, 4);
  }
  return out;
}

// The `ended` flag sets this 401 apart from a plain refusal. It is sent when a check or a hash
// took its time and the session was gone, or its credentials were outdated, by the end of it.
WebResponse ended_response() {
  return json_response(401,
                       {{"error", "Your session ended. Please log on again."}, {"ended", true}});
}

// The rule as the page's JSON carries it. A value outside the three named ones is given as
// "sysop".
const char* rule_name(TwoFactorRule rule) {
  switch (rule) {
    case TwoFactorRule::kOff:
      return "off";
    case TwoFactorRule::kOptional:
      return "optional";
    case TwoFactorRule::kSysop:
      return "sysop";
  }
  return "sysop";
}

}  // namespace

// Routes the requests under /api/me. `session` must not be null, and counts as good for this call
// only: handlers that wait for a check copy its id and look it up again afterwards.
void WebApp::own_account(const WebRequest& request, DashboardSession* session, Respond& respond) {
  const std::string& path = request.path;
  Host& host = board_.host();
  if (path == "/api/me" && request.method == "GET") {
    // A session can outlive its account, so the record is looked up on each request.
    const std::optional<AccountRecord> a = host.find_account(session->userid);
    if (!a) {
      respond(error_response(404, "Your account is gone."));
      return;
    }
    // Read once, so that `two_factor` and `recovery_codes_left` agree in one answer; with
    // two-factor log-on off the count is given as 0 without asking the host.
    const bool on = host.two_factor_on(session->userid);
    respond(json_response(
        200, {{"userid", session->userid},
              {"class", field_text(a->class_name, sizeof a->class_name)},
              {"days", static_cast<unsigned>(a->days)},
              {"credits", static_cast<std::int32_t>(a->credits)},
              {"two_factor", on},
              {"recovery_codes_left", on ? host.recovery_codes_left(session->userid) : 0},
              {"rule", rule_name(board_.config().two_factor)},
              {"enrol", must_enrol(*session)}}));
    return;
  }
  // Everything but the page itself changes something and takes a POST. A POST to /api/me passes
  // here and gets its 404 from the last branch below.
  if (request.method != "POST") {
    respond(error_response(404, "There is no such view."));
    return;
  }
  if (path == "/api/me/password") {
    change_own_password(request, session, respond);
  } else if (path == "/api/me/two-factor") {
    turn_on_two_factor(request, session, respond);
  } else if (path == "/api/me/two-factor/confirm") {
    confirm_two_factor(request, session, respond);
  } else if (path == "/api/me/two-factor/off") {
    turn_off_own_two_factor(request, session, respond);
  } else if (path == "/api/me/recovery-codes") {
    new_recovery_codes(request, session, respond);
  } else {
    respond(error_response(404, "There is no such view."));
  }
}

// Works in three steps: the fields are compared here, check_logon proves the current password, and
// hash_beside makes the hash that the innermost callback stores. Other requests can run between
// the steps, so the last one looks at the session and the credentials again before it writes.
void WebApp::change_own_password(const WebRequest& request, DashboardSession* session,
                                 const Respond& respond) {
  std::optional<std::vector<std::string>> f =
      text_fields(request.body, {"current", "password", "again"});
  if (!f) {
    respond(error_response(400, "Your current password, and the new one twice, please."));
    return;
  }
  // References into `f`, not copies, so that wiping them clears the strings `f` holds.
  std::string& current = (*f)[0];
  std::string& password = (*f)[1];
  std::string& again = (*f)[2];
  std::string problem;
  // These tests need no check of a password, so a slip in typing never reaches the throttles. An
  // empty `problem` means the new password may be used.
  if (password != again) {
    problem = "The new password and its repetition differ.";
  } else if (password == current) {
    problem = "The new password is the one you have.";
  } else {
    problem = password_problem(password);
  }
  if (!problem.empty()) {
    for (std::string* s : {&current, &password, &again}) wipe(*s);
    respond(error_response(400, problem));
    return;
  }
  // Copied, because the session may have ended, and the pointer with it, by the time the check
  // answers.
  const std::string id = session->id;
  const std::string userid = session->userid;
  // The callback is mutable because it wipes its own copy of the new password on a refusal, or
  // moves it on to be hashed.
  check_logon(
      request.address, userid, current,
      [this, id, userid, respond, password](Board::LogonCheck result, const std::string&) mutable {
        // Busy is answered at once, as nothing was checked; a wrong or blocked attempt waits out
        // the pause below.
        if (result == Board::LogonCheck::kBusy) {
          wipe(password);
          respond(busy_response());
          return;
        }
        if (result != Board::LogonCheck::kRight) {
          wipe(password);
          // A wrong password is a 403 here, not a 401: the session itself still stands.
          after_failure_pause([respond, result] {
            respond(result == Board::LogonCheck::kBlocked
                        ? blocked_response()
                        : error_response(403, "Your current password is not right."));
          });
          return;
        }
        // Hashed beside the loop, on the workers that check passwords.
        hash_beside(
            std::move(password), [this, id, userid, respond](std::optional<std::string> hash) {
              // Nothing has been written at this point, so the old password still holds and the
              // request can simply be sent again.
              if (!hash) {
                respond(error_response(503,
                                       "The new password could not be hashed just now. Please "
                                       "try again in a moment."));
                return;
              }
              DashboardSession* s = live_session(id);
              Host& host = board_.host();
              // The host's calls may throw. Caught here, a failure is logged and answered;
              // otherwise it would leave the callback with the request unanswered.
              try {
                // If the account's credentials changed elsewhere while the hash was being made,
                // the proof given for the old ones no longer counts, and storing the hash would
                // overwrite the newer change.
                if (s == nullptr || host.credentials_version(userid) != s->credentials) {
                  respond(ended_response());
                  return;
                }
                // The hash and its audit entry go in one atomically call, so that the change and
                // its record belong together.
                host.atomically([&] {
                  host.set_password_hash(userid, *hash);
                  host.audit("PASSWORD CHANGED",
                             fmt::format("User-ID: {} | By: {} (dashboard)", userid, userid));
                });
                // This session goes on under the new password; every other one ends.
                relet(*s, host.credentials_version(userid));
                board_.commands().kick(userid,
                                       "\nThe password of your account was changed. Please log on "
                                       "again.\n");
              } catch (const std::exception& e) {
                log_event(LogPriority::kError,
                          fmt::format("dashboard: the password of {} cannot be changed: {}", userid,
                                      e.what()));
                respond(error_response(
                    500, std::string("The password could not be changed: ") + e.what()));
                return;
              }
              log_event(LogPriority::kInfo,
                        fmt::format("dashboard: {} changed the account's password", userid));
              respond(json_response(200, {{"message",
                                           "Your password is changed, and your other sessions "
                                           "ended."}}));
            });
      });
  // Done before the check has run: check_logon copied the current password into the work it
  // posted, and the callback holds its own copy of the new one.
  for (std::string* s : {&current, &password, &again}) wipe(*s);
}

// Only begins the set-up: it hands out the secret, and two-factor log-on comes on once
// confirm_two_factor is given a code made from it. Nothing here waits, so `session` is used
// directly.
void WebApp::turn_on_two_factor(const WebRequest& /*request*/, DashboardSession* session,
                                const Respond& respond) {
  Host& host = board_.host();
  if (board_.config().two_factor == TwoFactorRule::kOff) {
    respond(error_response(409, "Two-factor log-on is off on this board."));
    return;
  }
  // Another phone only once the first is turned off with a code: a session alone cannot
  // take the account's second factor over.
  if (host.two_factor_on(session->userid)) {
    respond(error_response(409,
                           "Two-factor log-on is on already. To move it to another phone, "
                           "turn it off first."));
    return;
  }
  Host::TwoFactorEnrolment e = host.begin_two_factor(session->userid, kTwoFactorIssuer);
  respond(json_response(200, {{"uri", e.uri}, {"secret", in_groups_of_four(e.secret)}}));
  // Only after the answer is built: the JSON holds copies, while wiping first would send zero
  // bytes.
  wipe(e.secret);
  wipe(e.uri);
}

// Tells two failures apart: a HostError means that no set-up is under way (409), an empty result
// that the code is wrong (400). On success the host returns the recovery codes, which go out in
// this answer.
void WebApp::confirm_two_factor(const WebRequest& request, DashboardSession* session,
                                const Respond& respond) {
  std::optional<std::vector<std::string>> f = text_fields(request.body, {"code"});
  if (!f) {
    respond(error_response(400, "The code your app shows, please."));
    return;
  }
  Host& host = board_.host();
  std::optional<std::vector<std::string>> codes;
  try {
    codes = host.confirm_two_factor(session->userid, (*f)[0]);
  } catch (const HostError&) {
    respond(error_response(409, "Two-factor log-on is not being set up. Begin again."));
    return;
  }
  if (!codes) {
    respond(error_response(400,
                           "That code is not right. Check that the phone's clock is right "
                           "and type the code the app shows now."));
    return;
  }
  // Turning it on changed the account's credentials: this session goes on, any other ends.
  relet(*session, host.credentials_version(session->userid));
  log_event(LogPriority::kInfo,
            fmt::format("dashboard: {} turned two-factor log-on on", session->userid));
  respond(json_response(200, {{"recovery_codes", *codes}}));
  for (std::string& c : *codes) wipe(c);
}

// Runs `then` once the owner is proved: by password and code, or by the code alone when `password`
// is nullopt. `then` gets the session looked up afresh and must send the success answer itself;
// refusals and exceptions are answered here.
void WebApp::check_own(const WebRequest& request, const DashboardSession& session,
                       const std::optional<std::string>& password, const std::string& code,
                       std::function<void(DashboardSession&, Host::CodeCheck)> then,
                       const Respond& respond) {
  // Copied, since the callbacks run after this call has returned, when `request` and `session` may
  // be gone.
  const std::string session_id = session.id;
  const std::string userid = session.userid;
  const std::string address = request.address;
  auto refused = [this, respond](Board::LogonCheck result, Host::CodeCheck check,
                                 const char* wrong) {
    if (result == Board::LogonCheck::kBusy) {
      respond(busy_response());
      return;
    }
    // `wrong` is kept as a bare pointer through the pause, so callers must pass string literals. A
    // failed password comes with kWrong, so the replay text can only follow a code.
    after_failure_pause([respond, result, check, wrong] {
      if (result == Board::LogonCheck::kBlocked) {
        respond(blocked_response());
      } else if (check == Host::CodeCheck::kReplayed) {
        respond(error_response(403, "That code was used already. Wait for the next one."));
      } else {
        respond(error_response(403, wrong));
      }
    });
  };
  // Holds all it needs by value, so it can run at once or later from the password's callback.
  auto with_code = [this, session_id, userid, address, code, then = std::move(then), respond,
                    refused]() {
    check_code(
        address, userid, code,
        [this, session_id, userid, then, respond, refused](Board::LogonCheck result,
                                                           Host::CodeCheck check) {
          if (result != Board::LogonCheck::kRight) {
            refused(result, check, "That code is not right.");
            return;
          }
          // The same look as in change_own_password: the session may have ended, or the
          // credentials moved on, while the checks ran.
          DashboardSession* s = live_session(session_id);
          try {
            if (s == nullptr || board_.host().credentials_version(userid) != s->credentials) {
              respond(ended_response());
              return;
            }
            then(*s, check);
          } catch (const std::exception& e) {
            log_event(LogPriority::kError,
                      fmt::format("dashboard: a change of {} failed: {}", userid, e.what()));
            respond(error_response(
                500, std::string("The board could not make the change: ") + e.what()));
          }
        });
  };
  if (!password) {
    with_code();
    return;
  }
  // The password goes first: the code is not checked at all unless the password is right.
  check_logon(address, userid, *password,
              [with_code, refused](Board::LogonCheck result, const std::string&) {
                if (result != Board::LogonCheck::kRight) {
                  refused(result, Host::CodeCheck::kWrong, "Your password is not right.");
                  return;
                }
                with_code();
              });
}

// Takes the password as well as a code, where new_recovery_codes asks for a code alone.
void WebApp::turn_off_own_two_factor(const WebRequest& request, DashboardSession* session,
                                     const Respond& respond) {
  std::optional<std::vector<std::string>> f = text_fields(request.body, {"password", "code"});
  if (!f) {
    respond(error_response(400, "Your password and a code, please."));
    return;
  }
  // Asked before check_own, so that a pointless request uses up no check.
  if (!board_.host().two_factor_on(session->userid)) {
    respond(error_response(409, "Two-factor log-on is off already."));
    return;
  }
  check_own(
      request, *session, (*f)[0], (*f)[1],
      [this, respond](DashboardSession& s, Host::CodeCheck) {
        Host& host = board_.host();
        host.turn_off_two_factor(s.userid);
        // The version is read after the change and given to this session, which would otherwise
        // fail the comparison in check_own if the change moved it.
        relet(s, host.credentials_version(s.userid));
        log_event(LogPriority::kInfo,
                  fmt::format("dashboard: {} turned two-factor log-on off", s.userid));
        // must_enrol is asked only now, so that it answers for the account as it stands after the
        // change.
        respond(json_response(
            200, {{"message", "Two-factor log-on is off."}, {"enrol", must_enrol(s)}}));
      },
      respond);
  wipe((*f)[0]);
}

void WebApp::new_recovery_codes(const WebRequest& request, DashboardSession* session,
                                const Respond& respond) {
  std::optional<std::vector<std::string>> f = text_fields(request.body, {"code"});
  if (!f) {
    respond(error_response(400, "A code, please."));
    return;
  }
  if (!board_.host().two_factor_on(session->userid)) {
    respond(error_response(409, "Two-factor log-on is off."));
    return;
  }
  // The codes stand in for the phone: making new ones takes a code, so that a session alone
  // cannot get them.
  check_own(
      request, *session, std::nullopt, (*f)[0],
      [this, respond](DashboardSession& s, Host::CodeCheck) {
        // An exception from here is caught in check_own, which logs it and answers 500.
        std::vector<std::string> codes = board_.host().new_recovery_codes(s.userid);
        respond(json_response(200, {{"recovery_codes", codes}}));
        for (std::string& c : codes) wipe(c);
      },
      respond);
}

}  // namespace bbs
