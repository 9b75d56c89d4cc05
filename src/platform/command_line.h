// The process's own command line, as GetCommandLineA and the C runtime's narrow argument vector
// give it. Readable at any time, static initialisation included.
//
// Thread-safe.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The argument vector, program first (the bytes the process was started with).
std::vector<std::string> ProcessArguments();

// The narrow command line: the arguments joined by blanks; an argument that is empty or holds a
// blank, tab or double quote is written in double quotes, with quotes and the backslashes before
// them escaped as the Windows parsing rules expect.
std::string ProcessCommandLine();

}  // namespace platform
