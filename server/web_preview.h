// web_preview.h: tonight's sweep as the dashboard shows it. The preview runs the modules' own
// sweep on a copy of the database in a host of its own, and one process holds one host: so it
// runs as `bbshost vacations --on DATE` beside the board, as the sysop would run it.
#ifndef BBSHOST_SERVER_WEB_PREVIEW_H_
#define BBSHOST_SERVER_WEB_PREVIEW_H_

#include "server/asio_include.h"

#include <functional>
#include <string>
#include <vector>

namespace bbs {

// Runs `argv` (argv[0] a path) in a child process and hands its exit status and what it wrote
// (standard output and error together, up to 1 MiB) to `done` on the loop. A program that cannot
// be started gives status 127.
void run_beside(asio::io_context& io, const std::vector<std::string>& argv,
                std::function<void(int, std::string)> done);

}  // namespace bbs

#endif  // BBSHOST_SERVER_WEB_PREVIEW_H_
