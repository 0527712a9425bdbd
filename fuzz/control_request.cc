// Fuzz target: a line a client sends to the board's control socket, read as a request (the
// board's side) and as an answer (the command's side), as server/control.cc reads them.
//
// Checked: a request that is taken names a command; one that is refused says why; what is
// taken, written out again as the command writes it, reads back the same, and so does an
// answer.
#include <string>
#include <string_view>

#include "fuzz/fuzz_entry.h"
#include "server/control.h"

namespace bbs_fuzz_control_request {

constexpr const char kName[] = "control_request";
// The board refuses longer requests before it reads them.
constexpr std::size_t kMostInput = 64 * 1024;

void check(bool ok, const char* what) {
  if (!ok) bbs_fuzz::fail(kName, what);
}

void check_request(std::string_view text) {
  std::string error;
  const std::optional<bbs::ControlRequest> request = bbs::parse_request(text, error);
  if (!request) {
    check(!error.empty(), "a request refused without a reason");
    return;
  }
  check(!request->args.empty(), "a request without a command was taken");
  std::string again_error;
  const std::optional<bbs::ControlRequest> again =
      bbs::parse_request(bbs::request_json(*request), again_error);
  check(again.has_value(), "a request written out again does not read back");
  check(again->args == request->args && again->password == request->password &&
            again->password_hash == request->password_hash,
        "a request written out again reads back otherwise");
}

void check_answer(std::string_view text) {
  std::string error;
  const std::optional<bbs::ControlAnswer> answer = bbs::parse_answer(text, error);
  if (!answer) {
    check(!error.empty(), "an answer refused without a reason");
    return;
  }
  std::string again_error;
  const std::optional<bbs::ControlAnswer> again =
      bbs::parse_answer(bbs::answer_json(*answer), again_error);
  check(again.has_value(), "an answer written out again does not read back");
  check(again->status == answer->status && again->out == answer->out && again->err == answer->err,
        "an answer written out again reads back otherwise");
}

int one_input(const std::uint8_t* data, std::size_t size) {
  if (size > kMostInput) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_request(text);
  check_answer(text);
  return 0;
}

}  // namespace bbs_fuzz_control_request

BBS_FUZZ_ENTRY(bbs_fuzz_control_request)
