// The result of the store client's OpenGL checker ("opengl_checker.exe" in the store client's
// component folder), kept as the machine-wide HKLM value Env\OpenglDemoResult. The checker runs
// only until one result is stored; while none is, the first process that asks starts it in the
// background and reports -10240.
//
// The checker is started by its full path, built from the install folder and a version of digits
// and dots, only when no other account can change the file, and is killed when it does not end
// within a minute (a time-out is stored as WAIT_TIMEOUT, 258).
//
// Thread-safe.
#pragma once

#include <cstdint>

namespace report {

inline constexpr int32_t kOpenglDemoUnknown = -10240;

// The stored result, or kOpenglDemoUnknown; the first call of a process that finds none starts
// the checker on a detached thread.
int32_t GetOpenglDemoResult();

// Runs the checker when needed and stores its exit code (or the error that kept it from starting);
// returns it. 0 without running when 0 is stored already; 0 without storing when the checker is
// missing or not trusted.
int32_t RunOpenglChecker();

}  // namespace report
