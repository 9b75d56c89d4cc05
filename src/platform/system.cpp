/*
 * Answers process, machine and service queries and keeps a file-backed clipboard. Elevation,
 * processor count and OS version come from the machine settings when given there, ahead of the
 * running system or the defaults. Services are entries of one JSON record, read and rewritten
 * whole on each change. The clipboard is a lock file plus a text file: Open must succeed before
 * Empty or SetText will act, while ReadText needs no lock.
 */
#include "platform/system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/machine.h"
#include "platform/native_files.h"
#include "platform/paths.h"
#include "platform/record_file.h"
#include "platform/text_codec.h"

namespace platform {
namespace {

constexpr const char* kServicesFile = "services.json";

}  // namespace

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::gettid()); }

int32_t CurrentProcessId() { return static_cast<int32_t>(::getpid()); }

// A configured value wins either way, so a root process can be reported as not elevated.
bool IsElevated() {
  if (auto e = Machine()->elevated) return *e;
  return ::geteuid() == 0;
}

uint32_t LogicalProcessorCount() {
  if (auto n = Machine()->logical_processors) return *n;
  return std::thread::hardware_concurrency();
}

std::filesystem::path ModuleNativePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

std::wstring ModuleFileName() {
  auto native = ModuleNativePath();
  if (auto w = FromNative(native)) return *w;
  return Utf8ToWideText(native.string());
}

OsVersion GetOsVersion() {
  OsVersion v;
  if (auto text = Machine()->os_version) {
    unsigned a = 0, b = 0, c = 0;
    int n = std::sscanf(text->c_str(), "%u.%u.%u", &a, &b, &c);
    // "10.0" gives major 10, minor 0 and build 0; "10" alone parses one number and leaves the
    // OsVersion defaults.
    if (n >= 2) {
      v.major = a;
      v.minor = b;
      v.build = n == 3 ? c : 0;
    }
  }
  return v;
}

bool NewGuid(Guid* out) {
  uint8_t bytes[16];
  size_t got = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked; out stays untouched
  // until all 16 are there.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  out->data1 =
      static_cast<uint32_t>(bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (bytes[3] << 24));
  out->data2 = static_cast<uint16_t>(bytes[4] | (bytes[5] << 8));
  // The top four bits become version 4: bytes AB CD, read as 0xCDAB, give 0x4DAB.
  out->data3 = static_cast<uint16_t>(((bytes[6] | (bytes[7] << 8)) & 0x0FFF) | 0x4000);
  for (int i = 0; i < 8; ++i) out->data4[i] = bytes[8 + i];
  // The top two bits become the variant 10: 0xFF turns into 0xBF.
  out->data4[0] = static_cast<uint8_t>((out->data4[0] & 0x3F) | 0x80);
  return true;
}

bool ServiceExists(const std::string& name) {
  return LockedJsonRecord(kServicesFile).Read().contains(name);
}

bool DeleteService(const std::string& name) {
  LockedJsonRecord record(kServicesFile);
  auto services = record.Read();
  if (!services.contains(name)) return false;
  services.erase(name);
  return record.Write(services);
}

bool CreateService(const std::string& name, const std::string& binary_path) {
  LockedJsonRecord record(kServicesFile);
  auto services = record.Read();
  // An existing entry of that name is replaced, and its state goes back to stopped.
  services[name] = {{"binary_path", binary_path}, {"state", "stopped"}};
  return record.Write(services);
}

Clipboard::~Clipboard() { Close(); }

bool Clipboard::Open() {
  if (fd_ >= 0) return true;
  const auto path = MachineFile("clipboard.lock");
  fd_ = OpenForWrite(path, O_RDWR | O_CREAT);
  if (fd_ < 0) return false;
  // flock belongs to the open file description, so a second Clipboard in this same process is
  // refused too, at once because of LOCK_NB.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

bool Clipboard::Empty() {
  if (fd_ < 0) return false;
  std::error_code ec;
  std::filesystem::remove(MachineFile("clipboard.txt"), ec);
  // Removing a file that isn't there sets no error, so emptying an empty clipboard succeeds.
  return !ec;
}

bool Clipboard::SetText(const std::string& bytes) {
  if (fd_ < 0) return false;
  const auto path = MachineFile("clipboard.txt");
  const auto tmp = MachineFile("clipboard.txt.tmp");
  // The clipboard is held open, so what lies at the temporary name is a leftover and goes first;
  // a text cut short never replaces the clipboard.
  ::unlink(tmp.c_str());
  const int fd = OpenForWrite(tmp, O_WRONLY | O_CREAT | O_EXCL);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, bytes);
  // close is evaluated first, so the descriptor is released even after a failed write, and an
  // error it reports stops the rename.
  if (::close(fd) != 0 || !written || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

void Clipboard::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::string Clipboard::ReadText() {
  std::ifstream in(MachineFile("clipboard.txt"), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace platform
