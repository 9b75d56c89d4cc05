// The process-wide crash handler: for every crash it appends
//   "Crash!!!, exception code: {}, exception address: {}"
// to the program log under the function name ExceptionHandler (the code in unsigned decimal, the
// address as 0x and lower-case hexadecimal), then lets the crash go on.
//
// InstallExceptionHandler runs once on the main thread after the log is open; ExceptionHandler
// runs inside a signal handler on the crashing thread and uses only async-signal-safe calls.
#pragma once

#include "platform/crash_signals.h"

namespace ui {

void ExceptionHandler(const platform::CrashInfo& crash);

// Opens the log file for the handler and installs it after the handlers already there.
void InstallExceptionHandler();

}  // namespace ui
