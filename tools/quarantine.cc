/*
 * Lists, shows, restores and drops quarantined records by id. Each command opens its own AdminHost
 * inside guarded, whose result it returns; listing and showing ask for read access, restoring and
 * dropping for change access. Showing looks the record up in the whole list, while restoring and
 * dropping hand the id to the host and turn its answer into a refusal or a confirmation.
 */
#include "tools/quarantine.h"

#include <fmt/format.h>

#include <algorithm>

#include "tools/admin_host.h"

namespace bbs {
namespace {

// Searches the list from the start and returns a copy, so the record stays usable after the list
// is gone. With no match it ends in refuse and has no value to return, so refuse must not come
// back.
Host::QuarantinedRecord entry(Host& host, std::int64_t id) {
  for (Host::QuarantinedRecord& r : host.quarantined()) {
    if (r.id == id) return r;
  }
  refuse(fmt::format("the quarantine holds no record {} (`bbshost quarantine list`)", id));
}

// The bytes as a dump: offset, 16 bytes in hex, and those that print.
std::string hex_dump(const std::string& bytes) {
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    std::string hex;
    std::string shown;
    for (std::size_t i = at; i < at + 16; ++i) {
      if (i < bytes.size()) {
        // Unsigned, so that bytes from 0x80 up give two hex digits and not a negative number.
        const auto b = static_cast<unsigned char>(bytes[i]);
        hex += fmt::format("{:02x} ", b);
        shown += b >= 0x20 && b < 0x7f ? static_cast<char>(b) : '.';
      } else {
        // Pads a short last row by the three columns a byte takes, which keeps the printable
        // column aligned. Two bytes, 0x41 and 0x0a, print as 41 0a, then 14 such gaps, then "A.";
        // empty data gives no rows.
        hex += "   ";
      }
    }
    out += fmt::format("  {:04x}  {} {}\n", at, hex, shown);
  }
  return out;
}

}  // namespace

std::string quarantine_line(const Host::QuarantinedRecord& r) {
  return fmt::format("quarantine {}: {} \"{}\", {} byte{} ({}): {}", r.id, r.file,
                     escape_output(r.key), r.data.size(), r.data.size() == 1 ? "" : "s",
                     r.data_type, r.reason);
}

int quarantine_list(const AdminContext& context) {
  return guarded(context, [&] {
    AdminHost admin(context, Access::kRead);
    for (const Host::QuarantinedRecord& r : admin.host->quarantined()) {
      *context.out << quarantine_line(r) << '\n';
    }
  });
}

int quarantine_show(const AdminContext& context, std::int64_t id) {
  return guarded(context, [&] {
    AdminHost admin(context, Access::kRead);
    const Host::QuarantinedRecord r = entry(*admin.host, id);
    *context.out << quarantine_line(r) << '\n'
                 << "moved:  " << local_time_text(r.moved_at) << '\n'
                 << "key:    \"" << escape_output(r.key) << "\" (" << r.key_type << ")\n"
                 << "data:   " << r.data.size() << " bytes (" << r.data_type << ")\n"
                 << hex_dump(r.data);
  });
}

int quarantine_restore(const AdminContext& context, std::int64_t id) {
  return guarded(context, [&] {
    AdminHost admin(context, Access::kChange);
    const std::string refusal = admin.host->restore_quarantined(id);
    // An empty string means the record was put back; any other text is the reason shown to the
    // operator.
    if (!refusal.empty()) refuse(refusal);
    *context.out << "quarantined record " << id << " put back\n";
  });
}

int quarantine_drop(const AdminContext& context, std::int64_t id) {
  return guarded(context, [&] {
    AdminHost admin(context, Access::kChange);
    if (!admin.host->drop_quarantined(id)) {
      refuse(fmt::format("the quarantine holds no record {} (`bbshost quarantine list`)", id));
    }
    *context.out << "quarantined record " << id << " dropped\n";
  });
}

}  // namespace bbs
