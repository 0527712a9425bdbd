/*
 * Runs bytes through the line editor one at a time, reading the flags afresh for each, since
 * on_line may change them between two bytes.
 */
#include "server/ssh_input.h"

#include <optional>

namespace bbs {

void SshInput::feed(std::string_view bytes, std::string& echo,
                    const std::function<void(std::string, bool)>& on_line,
                    const std::function<bool()>& stopped) {
  for (const char c : bytes) {
    if (stopped()) return;
    std::optional<std::string> line = input_.feed(c, masked || ignoring, echo);
    if (line && !ignoring) on_line(std::move(*line), input_.altered());
  }
}

}  // namespace bbs
