// userid_text.h: a user-ID taken out of a record for use as a key and an audit argument.
#ifndef BBSHOST_LIFECYCLE_USERID_TEXT_H_
#define BBSHOST_LIFECYCLE_USERID_TEXT_H_

#include <cstring>

#include "host/bbshost.h"

namespace vacat {

// Always terminated, even when the record's field is not: a damaged record must not make a key
// run on into the bytes behind it.
struct UseridText {
  char text[kUseridSize];

  explicit UseridText(const char (&field)[kUseridSize]) {
    std::memcpy(text, field, kUseridSize);
    text[kUseridSize - 1] = '\0';
  }
};

}  // namespace vacat

#endif  // BBSHOST_LIFECYCLE_USERID_TEXT_H_
