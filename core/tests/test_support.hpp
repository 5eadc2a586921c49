// A minimal check harness for the core's C++ test programs: each program
// prints its failures and a closing "N passed, M failed" line, and exits
// non-zero when anything failed.
#pragma once

#include <cstdio>
#include <iostream>
#include <string>

namespace test_support {
// Inline variables, so every file of one test program that includes this header shares the same
// two tallies; each check adds to one of them.
inline int passed = 0;
inline int failed = 0;

inline void record(bool ok, const std::string& what, const char* file, int line) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    // A failure prints as "file:line: FAILED: what" on stderr, so it is kept apart from the
    // summary line on stdout.
    std::cerr << file << ":" << line << ": FAILED: " << what << "\n";
  }
}
}  // namespace test_support

#define CHECK(cond) test_support::record(static_cast<bool>(cond), #cond, __FILE__, __LINE__)
#define CHECK_MSG(cond, msg) test_support::record(static_cast<bool>(cond), std::string(msg), __FILE__, __LINE__)
// Each argument is bound to a reference and evaluated once; both must convert to std::string for
// the message. The do-while(0) wrapper lets the macro stand as one statement after an unbraced if.
#define CHECK_EQ(actual, expected, where)                                                                   \
  do {                                                                                                      \
    const auto& check_a_ = (actual);                                                                        \
    const auto& check_e_ = (expected);                                                                      \
    test_support::record(check_a_ == check_e_,                                                              \
                         std::string(where) + "\n    actual:   " + std::string(check_a_) +                  \
                             "\n    expected: " + std::string(check_e_),                                    \
                         __FILE__, __LINE__);                                                               \
  } while (0)

// Call last, from main. For example, 12 passed and 1 failed prints "12 passed, 1 failed" and
// returns 1.
inline int test_summary() {
  std::cout << test_support::passed << " passed, " << test_support::failed << " failed" << std::endl;
  return test_support::failed == 0 ? 0 : 1;
}
