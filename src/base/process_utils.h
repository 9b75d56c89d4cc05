// The process utilities start-up needs: the single-instance test over a named mutex, and the
// folder of the program's own file.
//
// Thread-safe.
#pragma once

#include <string>

namespace base {

// True when a mutex of that name exists already (another holder), false when this call created
// it. With `global` the name gets the prefix "Global\" and is seen by every user of the machine.
// A mutex this call creates (or finds) stays held until the process ends. Whenever the name
// cannot be proven free (for example another user's object), the answer is true.
bool CheckAndCreateMutex(const std::string& name, bool global);

// The folder of the program's own file, without a trailing separator; empty on failure.
std::wstring GetModuleDirectory();

}  // namespace base
