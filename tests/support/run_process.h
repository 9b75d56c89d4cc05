// Runs a program as a child process and collects its exit code and output. The child inherits
// the test's environment (and so its TempMachine).
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct ProcessResult {
  int exit_code = -1;  // the exit status, or 128 + signal number when killed
  std::string output;  // standard output
  std::string errors;  // standard error
};

// Runs argv[0] (an absolute path) with the arguments and waits for it.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input = "");

}  // namespace testing_support
