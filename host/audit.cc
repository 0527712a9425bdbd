// The audit trail: entries made by modules and by the host, kept one a line.
#include <cstdio>

#include "host/host_impl.h"
#include "host/internal.h"

namespace bbs {

std::string escape_audit_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace bbs

extern "C" void audit_entry_args(const char* brief, const char* detail_format, const HostArg* args,
                                 int count) {
  bbs::Host::Impl* host = bbs::running_host();
  if (host == nullptr) return;
  try {
    std::string problem;
    const std::string detail =
        bbs::format_printf(detail_format ? detail_format : "", args, count, &problem);
    if (!problem.empty())
      bbs::host_warning("audit entry \"" + std::string(brief ? brief : "") + "\": " + problem);
    host->event({bbs::HostEvent::kAudit, 0, bbs::escape_audit_text(brief ? brief : ""),
                 bbs::escape_audit_text(detail), host->now()});
  } catch (const std::exception& e) {
    bbs::host_warning(std::string("cannot write an audit entry: ") + e.what());
  }
}
