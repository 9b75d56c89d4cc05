// file_server: serves one file from disk on 127.0.0.1 for the benchmark.
//   file_server --file PATH [--name /NAME] [--port N] [--throttle BYTES_PER_SECOND]
// Prints "PORT <n>" once listening, then serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "file_server/file_server.h"

int main(int argc, char** argv) {
  std::string file;
  std::string name;
  int port = 0;
  file_server::Behaviour behaviour;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--file") {
      file = value;
    } else if (key == "--name") {
      name = value;
    } else if (key == "--port") {
      port = std::atoi(value.c_str());
    } else if (key == "--throttle") {
      behaviour.throttle_bytes_per_second = std::atoll(value.c_str());
    } else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  if (file.empty()) {
    std::fprintf(stderr,
                 "usage: file_server --file PATH [--name /NAME] [--port N] "
                 "[--throttle BYTES_PER_SECOND]\n");
    return 2;
  }
  // Without --name the URL path is the file's last component: "/tmp/a.bin" gives "/a.bin". For a
  // bare "a.bin", rfind returns npos, npos + 1 wraps to 0, and the whole string is kept.
  if (name.empty()) name = "/" + file.substr(file.rfind('/') + 1);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must come before Start: new threads inherit this mask, so neither signal can end the process
  // from a server thread, and both stay pending until sigwait takes them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  file_server::FileServer server;
  if (!server.SetDiskFile(name, file, behaviour) || !server.Start(port)) {
    std::fprintf(stderr, "cannot serve %s\n", file.c_str());
    return 1;
  }
  std::printf("PORT %d\n", server.port());
  // Stdout is fully buffered when it is a pipe, so without the flush a parent process waiting for
  // the port would not see it.
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  server.Stop();
  return 0;
}
