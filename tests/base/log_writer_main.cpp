// Writes to the program log the way the installer does, for the logger tests:
//   log_writer <lines per thread> <threads> [crash | fds | registry | forge <text>]
// Writes one line before Open (dropped), the lines, and one after Close (dropped). With "crash"
// it exits right after the last line without closing the log; with "registry" it also reads the
// registry three times; with "forge" it logs <text> as an outside text.
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/registry.h"

namespace {

void Initialize() { TLOG("[cmd]: {}", "log_writer"); }

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 1;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 1;
  const std::string mode = argc > 3 ? argv[3] : "";
  const bool crash = mode == "crash";
  TLOG("before open");
  base::Logger::Instance().Open("tolvane_install", std::ios::app);
  Initialize();
  if (mode == "fds") {
    // Reports whether the log's descriptor would reach a program this one starts.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(fd.path(), ec).string() !=
          base::Logger::Instance().native_path())
        continue;
      const int flags = ::fcntl(std::stoi(fd.path().filename().string()), F_GETFD);
      std::printf("log fd inherited: %s\n", (flags & FD_CLOEXEC) ? "no" : "yes");
    }
  }
  if (mode == "forge" && argc > 4) TLOG("install version: {}", std::string(argv[4]));
  if (mode == "registry") {
    for (int i = 0; i < 3; ++i) {
      base::RegReadQword(base::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvel\\Tolvane", L"v", 0);
    }
  }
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
      std::ifstream in(base::Logger::Instance().native_path(), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find("pointer 0x") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::_Exit(3);
  }
  base::Logger::Instance().Close();
  TLOG("after close");
  return 0;
}
