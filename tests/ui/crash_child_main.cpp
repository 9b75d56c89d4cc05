// Crashes with the installer's crash handler installed, for the crash handler tests:
//   crash_child segv|abort|sent
// ("sent": another process sends the crash signal with kill()).
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/logger.h"
#include "ui/exception_handler.h"

int main(int argc, char** argv) {
  base::Logger::Instance().Open("tolvane_install", std::ios::app);
  ui::InstallExceptionHandler();
  const std::string how = argc > 1 ? argv[1] : "segv";
  if (how == "abort") std::abort();
  if (how == "sent") {
    const pid_t self = getpid();
    if (fork() == 0) {
      kill(self, SIGSEGV);
      _exit(0);
    }
    for (;;) pause();
  }
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  return 0;
}
