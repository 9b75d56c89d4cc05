// Facts of a running process that Windows reads through its handle: the private committed
// memory (the walk of its address space with VirtualQueryEx) and the path of its program
// (K32GetModuleFileNameEx). Read from /proc/<pid>; only the user's own processes can be read.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The bytes of the process's private writable mappings, the memory the system has committed
// for it alone: its heap, stacks and anonymous memory, and the copy-on-write data of the
// programs and libraries it maps. Reserved (inaccessible) and shared mappings do not count.
// 0 when the process cannot be read.
uint64_t ProcessPrivateBytes(uint32_t pid);

// The private bytes of one memory-map listing in the form of /proc/<pid>/maps.
uint64_t PrivateBytesOfMaps(std::string_view maps);

// The program's path: Windows-form when it lies on a drive of the machine, else native. Empty
// when the process cannot be read.
std::optional<std::wstring> ProcessImagePath(uint32_t pid);

}  // namespace platform
