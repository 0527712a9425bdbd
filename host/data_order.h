// data_order.h: a data file's records in the order of fields of their own (RecordField of
// runtime.h): the index the host makes of the file's table, and the SQL a reader pages by it
// with. Both write the order as one expression, so that the database finds the index for it.
#ifndef BBSHOST_HOST_DATA_ORDER_H_
#define BBSHOST_HOST_DATA_ORDER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/runtime.h"

namespace bbs {

// Why `fields` cannot order records of `record_length` bytes (a sentence), or empty when they can.
std::string order_problem(int record_length, const std::vector<RecordField>& fields);

// The fields of a record as one text that sorts as they do, the first first: each field's bytes
// in hex, its most significant byte first. As SQL of the column `data`, and for given values.
std::string order_expression(const std::vector<RecordField>& fields);
std::string order_text(const std::vector<RecordField>& fields,
                       const std::vector<std::uint32_t>& values);

// The name of the index of the data file `file` in the order of `fields` (unquoted): a host
// table's name, which no data file may take.
std::string order_index_name(std::string_view file, const std::vector<RecordField>& fields);

}  // namespace bbs

#endif  // BBSHOST_HOST_DATA_ORDER_H_
