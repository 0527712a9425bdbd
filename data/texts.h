// texts.h: texts taken out of fixed-size record fields and out of the host's static buffers,
// always terminated and owned by the caller.
#ifndef BBSHOST_DATA_TEXTS_H_
#define BBSHOST_DATA_TEXTS_H_

#include <cstring>

#include "host/bbshost.h"

namespace vacat {

// A user-ID for use as a key and an audit argument. Always terminated, even when the record's
// field is not: a damaged record must not make a key run on into the bytes behind it.
struct UseridText {
  char text[kUseridSize];

  explicit UseridText(const char (&field)[kUseridSize]) {
    std::memcpy(text, field, kUseridSize);
    text[kUseridSize - 1] = '\0';
  }
};

// A class name (of an account, or a class's follow-on class) for find_class and
// switch_account_class. A class name holds at most kClassNameSize - 1 characters: where the
// field holds no terminator, its last byte is no part of the name and is dropped, as the host
// drops it when it writes a class name into an account.
struct ClassNameText {
  char text[kClassNameSize];

  explicit ClassNameText(const char (&field)[kClassNameSize]) {
    std::memcpy(text, field, kClassNameSize);
    text[kClassNameSize - 1] = '\0';
  }
};

// A date as MM/DD/YY, copied out of the host's buffer, which the next conversion reuses, so
// that several fit into one message.
struct DateText {
  char text[16];

  explicit DateText(PackedDate date) { copy_bounded(text, date_to_text(date), sizeof text); }
};

}  // namespace vacat

#endif  // BBSHOST_DATA_TEXTS_H_
