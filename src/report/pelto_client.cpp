/*
 * Gets a device id from a library loaded at run time and caches it for the process. GetPeltoId
 * looks in the cache, then runs InitPelto, which makes the client load the module and call "a1",
 * and then GetId, which calls "b" and fills the buffer that is copied to the cache. GetId does not
 * take init_lock_, so it relies on InitPelto having returned true on the same thread first.
 */
#include "report/pelto_client.h"

#include <cstring>
#include <filesystem>

#include "platform/dynamic_library.h"
#include "platform/paths.h"
#include "report/product_folders.h"
#include "zorvic/zorvic_client.h"

namespace report {

namespace {

using InitFunction = int32_t (*)(const char* app_key, int32_t, const char*, const char* config,
                                 const char*, bool flag);
using IdFunction = int32_t (*)(const char* app_key, char* buffer, int32_t size);

std::mutex& ReadyMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

std::mutex& CacheMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

bool g_ready = false;  // guarded by ReadyMutex

// Guarded by CacheMutex.
std::string& CachedId() {
  static std::string* id = new std::string;
  return *id;
}

// Created before the entry point, as the library's client must exist before any thread asks.
PeltoClient& g_client = PeltoClient::Instance();

}  // namespace

PeltoClient& PeltoClient::Instance() {
  static PeltoClient* client = new PeltoClient;
  return *client;
}

// The buffer starts zeroed; GetId takes a zero first byte to mean that no id has come yet.
PeltoClient::PeltoClient() : id_(new char[kPeltoIdSize]()) {}

// Takes no lock itself; Init calls it with init_lock_ held. A module loaded earlier wins over any
// folder argument, null included.
int32_t PeltoClient::LoadModule(const std::wstring* folder) {
  if (module_) return kPeltoOk;
  if (!folder) return kPeltoNoFolder;
  const std::wstring where = folder->empty() ? InstallFolder() : *folder;
  if (where.empty()) return kPeltoNoOwnPath;
  const auto path = TrustedProductFile(where, kPeltoLibraryName);
  if (!path) {
    // A refused path is looked up again to choose the code: an existing entry gives
    // kPeltoLoadFailed, none kPeltoNoLibrary. Links are not followed, so a dangling one counts as
    // existing.
    const auto native = platform::ToNative(where + L"\\" + kPeltoLibraryName);
    std::error_code ec;
    return native && std::filesystem::exists(std::filesystem::symlink_status(*native, ec))
               ? kPeltoLoadFailed
               : kPeltoNoLibrary;
  }
  uint32_t error = 0;
  module_ = platform::DynamicLibrary::Load(*path, &error);
  return module_ ? kPeltoOk : kPeltoLoadFailed;
}

int32_t PeltoClient::Init(const std::map<std::string, std::string>& config, bool flag,
                          const std::wstring* folder) {
  std::lock_guard lock(init_lock_);
  if (initialized_) return kPeltoOk;
  if (const int32_t loaded = LoadModule(folder); loaded != kPeltoOk) return loaded;
  const auto init = reinterpret_cast<InitFunction>(module_->GetProcAddress("a1"));
  if (!init) return kPeltoNoInitExport;
  const std::string text = config.empty() ? std::string() : WriteJsonObject(config);
  if (init(kPeltoAppKey, 0, "", text.c_str(), "", flag) != 0) return kPeltoInitRejected;
  app_key_ = kPeltoAppKey;
  initialized_ = true;
  return kPeltoOk;
}

const char* PeltoClient::GetId() {
  std::lock_guard lock(id_lock_);
  if (initialized_ && id_[0] == '\0' && module_) {
    if (const auto ask = reinterpret_cast<IdFunction>(module_->GetProcAddress("b"))) {
      // The library writes into a local buffer, so a failed call that wrote part of an id leaves
      // id_ empty and the next GetId asks again.
      char buffer[kPeltoIdSize] = {};
      if (ask(app_key_.c_str(), buffer, static_cast<int32_t>(kPeltoIdSize)) == 0) {
        // The id is a terminated text; a library that fills every byte gets its last one cut.
        buffer[kPeltoIdSize - 1] = '\0';
        std::memcpy(id_.get(), buffer, kPeltoIdSize);
      }
    }
  }
  return id_.get();
}

bool InitPelto() {
  // Held through both attempts, so threads arriving together wait for one initialisation. A
  // failure is not remembered, and a module loaded by the first attempt is reused by the second.
  std::lock_guard lock(ReadyMutex());
  if (g_ready) return true;
  PeltoClient& client = PeltoClient::Instance();
  const std::wstring install = InstallFolder();
  int32_t result = client.Init({{"GUID", ZorvicClient::ZorvicDeviceId()}}, true, &install);
  if (result != kPeltoOk) {
    const std::wstring own_folder;
    result = client.Init({}, false, &own_folder);
  }
  g_ready = result == kPeltoOk;
  return g_ready;
}

std::string GetPeltoId() {
  {
    // Released before InitPelto, so the cache is not locked while the library loads. Two threads
    // can pass here together; both then store the same id.
    std::lock_guard lock(CacheMutex());
    if (!CachedId().empty()) return CachedId();
  }
  if (!InitPelto()) return {};
  std::lock_guard lock(CacheMutex());
  const char* id = PeltoClient::Instance().GetId();
  CachedId().assign(id, strnlen(id, kPeltoIdSize));
  return CachedId();
}

std::string WriteJsonObject(const std::map<std::string, std::string>& values) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : values) {
    if (!first) out += ",";
    first = false;
    out += "\"" + key + "\":\"" + WriteJsonString(value) + "\"";
  }
  return out + "}";
}

// Text that needs no escape is returned whole, zero bytes included; otherwise the copy ends at the
// first zero byte.
std::string WriteJsonString(const std::string& text) {
  bool needs = false;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || (c >= 0x01 && c <= 0x1F)) needs = true;
  }
  if (!needs) return text;
  std::string out;
  for (unsigned char c : text) {
    if (c == '\0') break;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Other control bytes take the four-digit form: 0x1F splits into 1 and 15, giving 001F. As
        // c is unsigned, bytes from 0x80 up go to the else branch and UTF-8 passes unchanged.
        if (c < 0x20) {
          static constexpr char kDigits[] = "0123456789ABCDEF";
          out += "\\u00";
          out.push_back(kDigits[c >> 4]);
          out.push_back(kDigits[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

}  // namespace report
