// Writes to the program log the way the installer does, for the logger tests:
//   log_writer <lines per thread> <threads> [crash]
// Writes one line before Open (dropped), the lines, and one after Close (dropped). With "crash"
// it exits right after the last line without closing the log.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"

namespace {

void Initialize() { TLOG("[cmd]: {}", "log_writer"); }

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 1;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 1;
  const bool crash = argc > 3 && std::string(argv[3]) == "crash";
  TLOG("before open");
  Logger::Instance().Open("tolvane_install", std::ios::app);
  Initialize();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([t, lines] {
      for (int i = 0; i < lines; ++i) TLOG("thread {} line {}", t, i);
    });
  }
  for (auto& t : pool) t.join();
  TLOG("ends with newline\n");
  TLOG("pointer {}", static_cast<const void*>(reinterpret_cast<const char*>(0xdeadbeef)));
  if (crash) {
    // Die without closing once the writer has the last line on disk: nothing may be held back
    // in a buffer until Close.
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(Logger::Instance().native_path(), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find("pointer 0x") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::_Exit(3);
  }
  Logger::Instance().Close();
  TLOG("after close");
  return 0;
}
