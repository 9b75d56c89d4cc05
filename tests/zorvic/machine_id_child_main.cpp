// A program that asks for the machine id as the installer does, for the tests that start several
// instances of one executable at once.
//   machine_id_child ask   maps the section, prints "present", then prints "<id> computed" or
//                          "<id> copied", and keeps the section until its standard input ends
//   machine_id_child hold  takes the section's work lock, marks the id as being computed, prints
//                          "holding" and sleeps, so that a test can kill it while it "computes"
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/executable_section.h"
#include "zorvic/machine_id.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "ask") == 0) {
    // Present before the test goes on, so that no instance finds the section abandoned.
    auto presence = platform::ExecutableSection::Open("ZWGuid", 32);
    std::printf("present\n");
    std::fflush(stdout);
    const ZWMacID::ObtainedGuid obtained = ZWMacID::ObtainDeviceGuid();
    std::printf("%s %s\n", ZWMacID::GuidHex(obtained.guid).c_str(),
                obtained.computed_here ? "computed" : "copied");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "hold") == 0) {
    auto section = platform::ExecutableSection::Open("ZWGuid", 32);
    if (!section || !section->TryLockFor(std::chrono::seconds(10))) return 1;
    std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(section->data())).store(255);
    std::printf("holding\n");
    std::fflush(stdout);
    ::sleep(60);
    return 0;
  }
  return 2;
}
