// Faults of the machine itself that a result number cannot tell whole, such as a registry store
// that cannot be opened or read. The layer reports each fault once per process to the reporter
// the program installs at start-up (the program log); the callers still get their error numbers.
//
// Thread-safe. The reporter is called on the thread that met the fault, never under a lock of the
// layer's stores.
#pragma once

#include <string>

namespace platform {

using FaultReporter = void (*)(const std::string& text);

// Installs the reporter; null removes it. Faults met while none is installed are reported when
// they recur after one is.
void SetFaultReporter(FaultReporter reporter);

// Reports `text` unless a fault of the same `key` was reported before in this process.
void ReportFault(const std::string& key, const std::string& text);

}  // namespace platform
