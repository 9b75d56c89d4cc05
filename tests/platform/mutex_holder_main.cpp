// Holds a named mutex for the mutex tests:  mutex_holder <name>
// Creates the mutex as its initial owner, prints "error=<Win32 error>", and keeps it until its
// standard input closes (or it is killed, which is how the tests play a crashed holder).
#include <iostream>
#include <string>

#include "platform/named_mutex.h"
#include "platform/text_codec.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  uint32_t error = 0;
  auto mutex = platform::NamedMutex::Create(platform::Utf8ToWideText(argv[1]), true, &error);
  std::cout << "error=" << error << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  return mutex ? 0 : 1;
}
