#include "server/serve.h"

#include <cstdio>

namespace bbs {

int serve(const ServeOptions&) {
  std::fprintf(stderr, "bbshost: serve is not available in this build\n");
  return 1;
}

}  // namespace bbs
