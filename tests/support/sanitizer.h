// The sanitizer a test binary was built with, for the few tests that cannot run beside one
// (a sanitizer that owns the crash signals, or one that forbids what the test does on purpose).
#pragma once

#include <gtest/gtest.h>

#include <string_view>

namespace testing_support {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr const char* kSanitizer = "address";
#elif defined(__SANITIZE_THREAD__)
inline constexpr const char* kSanitizer = "thread";
#else
inline constexpr const char* kSanitizer = "";
#endif

inline bool UnderSanitizer() { return kSanitizer[0] != '\0'; }

}  // namespace testing_support

// Skips the current test in a sanitizer build only, saying why in one line.
#define SKIP_UNDER_SANITIZER(reason)                                        \
  do {                                                                      \
    if (::testing_support::UnderSanitizer())                                \
      GTEST_SKIP() << "skipped under the " << ::testing_support::kSanitizer \
                   << " sanitizer: " << (reason);                           \
  } while (0)

// Skips the current test in a ThreadSanitizer build only: for tests whose threads live in a
// library built without the sanitizer, which it cannot follow and reports falsely.
#define SKIP_UNDER_THREAD_SANITIZER(reason)                               \
  do {                                                                    \
    if (std::string_view(::testing_support::kSanitizer) == "thread")      \
      GTEST_SKIP() << "skipped under the thread sanitizer: " << (reason); \
  } while (0)
