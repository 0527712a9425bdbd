// data_order.cc: orders of a data file's records by fields of their own, and their indexes.
#include "host/data_order.h"

#include <fmt/format.h>

#include "host/host_impl.h"
#include "host/internal.h"
#include "host/sql.h"
#include "host/store.h"

namespace bbs {

// Sorts a data file's records by unsigned integer fields inside their blobs. order_expression
// turns the fields into SQL that yields hex text, and order_text writes given values in the same
// form, so the two can be compared as text. index_data_file checks the fields with order_problem
// before it builds an index on that expression.
std::string order_problem(int record_length, const std::vector<RecordField>& fields) {
  if (fields.empty()) return "an order needs a field";
  for (const RecordField& f : fields) {
    if (f.width < 1 || f.width > 4 || f.offset < 0 || f.offset + f.width > record_length) {
      return fmt::format("a field of {} bytes at {} is not within records of {} bytes", f.width,
                         f.offset, record_length);
    }
  }
  return {};
}

std::string order_expression(const std::vector<RecordField>& fields) {
  std::string sql;
  for (const RecordField& f : fields) {
    // Fields are read as least significant byte first, so the walk goes from the last byte down:
    // width 2 at offset 4 gives byte 6, then byte 5, counted from 1.
    for (int byte = f.width - 1; byte >= 0; --byte) {
      if (!sql.empty()) sql += " || ";
      // substr() counts a blob's bytes from 1.
      sql += fmt::format("hex(substr(data, {}, 1))", f.offset + byte + 1);
    }
  }
  return "(" + sql + ")";
}

std::string order_text(const std::vector<RecordField>& fields,
                       const std::vector<std::uint32_t>& values) {
  // As SQLite's hex() writes a byte: two upper-case digits.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  // With fewer values than fields the text covers just the leading fields, a prefix of the full
  // one.
  for (std::size_t i = 0; i < fields.size() && i < values.size(); ++i) {
    for (int byte = fields[i].width - 1; byte >= 0; --byte) {
      // Bits above the field's width are dropped; 300 in a field of width 2 becomes "012C".
      const std::uint32_t b = (values[i] >> (8 * byte)) & 0xff;
      text += kDigits[b >> 4];
      text += kDigits[b & 0xf];
    }
  }
  return text;
}

std::string order_index_name(std::string_view file, const std::vector<RecordField>& fields) {
  std::string name = "host_order:" + std::string(file);
  char sep = ':';
  for (const RecordField& f : fields) {
    // Fields 4+2 and 8+1 of x.dat give "host_order:x.dat:4+2,8+1", so each order has an index name
    // of its own.
    name += fmt::format("{}{}+{}", sep, f.offset, f.width);
    sep = ',';
  }
  return name;
}

void Host::index_data_file(std::string_view name, const std::vector<RecordField>& fields) {
  impl_->call(CallKind::kHostWrite, kNoChannel, kNoModule, [&] {
    Store& store = *impl_->store;
    Statement known(store, "SELECT name, record_length FROM host_files WHERE name = ?");
    known.bind(1, name);
    if (!known.step()) return;  // a file never made: nothing to order yet
    // The index and table are named by the stored spelling, not the caller's.
    const std::string stored = known.text(0);
    const std::string problem = order_problem(static_cast<int>(known.int64(1)), fields);
    if (!problem.empty()) throw HostError("cannot index " + stored + ": " + problem);
    // Repeating the call for the same fields changes nothing. The trailing key orders records
    // whose fields are equal.
    const std::string sql = "CREATE INDEX IF NOT EXISTS " +
                            sql_name(order_index_name(stored, fields)) + " ON " + sql_name(stored) +
                            "(" + order_expression(fields) + ", key)";
    store.exec(sql.c_str());
  });
}

}  // namespace bbs
