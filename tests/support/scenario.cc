/*
 * Runs the scenario player on in-memory streams, so its status, output and errors come back as one
 * value.
 */
#include "tests/support/scenario.h"

#include <sstream>

#include "tools/play.h"

namespace bbs::testing {

PlayResult play(std::string_view script, const std::string& messages) {
  std::istringstream in{std::string(script)};
  std::ostringstream out;
  std::ostringstream err;
  PlayOptions options;
  options.module_dir = BBS_MODULE_DIR;
  options.messages = messages.empty() ? numbered_messages_path() : messages;
  PlayResult result;
  result.status = play_scenario(in, out, err, options);
  // Both streams are read only after the player returns, so they hold its whole output.
  result.out = out.str();
  result.err = err.str();
  return result;
}

std::string numbered_messages_path() {
  return BBS_SOURCE_DIR "/tests/fixtures/numbered.msg";
}

}  // namespace bbs::testing
