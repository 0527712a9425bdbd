// fuzz_entry.h: how a fuzz target names its entry. Built as a fuzzer, the entry is libFuzzer's
// LLVMFuzzerTestOneInput; built into the unit tests (BBS_FUZZ_REPLAY), it is a plain function
// that the replay test feeds with every file of the target's seed corpus.
#ifndef BBSHOST_FUZZ_FUZZ_ENTRY_H_
#define BBSHOST_FUZZ_FUZZ_ENTRY_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#ifdef BBS_FUZZ_REPLAY
#define BBS_FUZZ_ENTRY(ns)
#else
#define BBS_FUZZ_ENTRY(ns)                                                            \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    return ns::one_input(data, size);                                                 \
  }
#endif

namespace bbs_fuzz {

// A broken invariant is a crash, so that the fuzzer keeps the input that caused it.
[[noreturn]] inline void fail(const char* target, const char* what) {
  std::fprintf(stderr, "%s: invariant broken: %s\n", target, what);
  std::abort();
}

}  // namespace bbs_fuzz

#endif  // BBSHOST_FUZZ_FUZZ_ENTRY_H_
