// sqlite_memory.h: SQLite's allocations, in a fuzz target, from free lists of its own.
//
// The system's SQLite is built without lookaside, so every cursor, value and statement run
// takes a malloc of its own, and under AddressSanitizer each malloc records a stack, passes
// libFuzzer's malloc hooks and goes through the quarantine; that was a third of a step of the
// dialogue target. Here a freed block goes back on the free list of its size class, poisoned,
// so that a read through a pointer SQLite has let go of (a column's text kept past its row,
// say) still stops the run, as long as the block waits for reuse. Blocks are never given back
// to the system. Only for a process with one thread: nothing is locked.
#ifndef BBSHOST_FUZZ_SQLITE_MEMORY_H_
#define BBSHOST_FUZZ_SQLITE_MEMORY_H_

#include <sanitizer/asan_interface.h>
#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace bbs_fuzz {

namespace sqlite_memory {

// Blocks of 16 << k bytes for k < kClasses (16 B to 64 KiB); larger ones are malloc's own.
constexpr int kClasses = 13;
constexpr std::size_t kHeader = 16;  // keeps the user's part 16-aligned
constexpr int kLarge = kClasses;

struct Header {
  int size_class;
  int size;  // usable bytes
};

inline std::array<void*, kClasses>& free_lists() {
  static std::array<void*, kClasses> lists{};
  return lists;
}

inline int class_of(int size) {
  int k = 0;
  while (k < kClasses && (16 << k) < size) ++k;
  return k;
}

inline Header* header_of(void* p) {
  return reinterpret_cast<Header*>(static_cast<char*>(p) - kHeader);
}

inline void* allocate(int size) {
  if (size <= 0) return nullptr;
  const int k = class_of(size);
  if (k == kLarge) {
    auto* h = static_cast<Header*>(std::malloc(kHeader + static_cast<std::size_t>(size)));
    if (h == nullptr) return nullptr;
    *h = {kLarge, size};
    return reinterpret_cast<char*>(h) + kHeader;
  }
  const int usable = 16 << k;
  void*& head = free_lists()[static_cast<std::size_t>(k)];
  void* p = head;
  if (p != nullptr) {
    ASAN_UNPOISON_MEMORY_REGION(p, static_cast<std::size_t>(usable));
    std::memcpy(&head, p, sizeof head);
  } else {
    auto* h = static_cast<Header*>(std::malloc(kHeader + static_cast<std::size_t>(usable)));
    if (h == nullptr) return nullptr;
    *h = {k, usable};
    p = reinterpret_cast<char*>(h) + kHeader;
  }
  return p;
}

inline void release(void* p) {
  if (p == nullptr) return;
  Header* h = header_of(p);
  if (h->size_class == kLarge) {
    std::free(h);
    return;
  }
  void*& head = free_lists()[static_cast<std::size_t>(h->size_class)];
  std::memcpy(p, &head, sizeof head);
  head = p;
  // The link stays readable; the rest is poisoned until the block is handed out again.
  ASAN_POISON_MEMORY_REGION(static_cast<char*>(p) + sizeof head,
                            static_cast<std::size_t>(h->size) - sizeof head);
}

inline int size_of(void* p) {
  return p == nullptr ? 0 : header_of(p)->size;
}

inline void* reallocate(void* p, int size) {
  if (p == nullptr) return allocate(size);
  if (size <= size_of(p) && header_of(p)->size_class != kLarge) return p;
  void* moved = allocate(size);
  if (moved == nullptr) return nullptr;
  const int old_size = size_of(p);
  std::memcpy(moved, p, static_cast<std::size_t>(old_size < size ? old_size : size));
  release(p);
  return moved;
}

inline int round_up(int size) {
  const int k = class_of(size);
  return k == kLarge ? size : 16 << k;
}

}  // namespace sqlite_memory

// Must come before SQLite's first use in the process. Also runs SQLite without its mutexes:
// the target has one thread. Returns false when SQLite was already started (a test binary
// that replays seeds), which leaves SQLite as it was.
inline bool use_pooled_sqlite_memory() {
  static const sqlite3_mem_methods methods = {
      [](int n) { return sqlite_memory::allocate(n); },
      [](void* p) { sqlite_memory::release(p); },
      [](void* p, int n) { return sqlite_memory::reallocate(p, n); },
      [](void* p) { return sqlite_memory::size_of(p); },
      [](int n) { return sqlite_memory::round_up(n); },
      [](void*) { return SQLITE_OK; },
      [](void*) {},
      nullptr,
  };
  if (sqlite3_config(SQLITE_CONFIG_SINGLETHREAD) != SQLITE_OK) return false;
  return sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK;
}

}  // namespace bbs_fuzz

#endif  // BBSHOST_FUZZ_SQLITE_MEMORY_H_
