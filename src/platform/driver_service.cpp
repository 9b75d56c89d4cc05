/*
 * Keeps kernel-driver services as entries of one JSON table and answers the virtualisation query
 * from it, loading no driver. A service is first created, which leaves it stopped, then started,
 * which checks its image and marks it running; only then does the device answer. Each call holds
 * the record's lock from before its read until after any write, so that one caller's change does
 * not overwrite another's.
 */
#include "platform/driver_service.h"

#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "platform/processor.h"
#include "platform/record_file.h"
#include "platform/text_codec.h"
#include "platform/trusted_files.h"
#include "platform/win_error.h"

namespace platform {
namespace {

constexpr const char* kServicesFile = "services.json";
constexpr const char* kKernelDriver = "kernel_driver";
constexpr const char* kRunning = "running";

std::string Text(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// 0 when the image may be loaded: it exists, and no other account can change it.
uint32_t CheckImage(const std::string& image_path) {
  const auto native = ToNative(Utf8ToWideText(image_path));
  std::error_code ec;
  // symlink_status does not follow a link, so a dangling one counts as present and goes on to the
  // trust test. A path whose status cannot be read counts as missing.
  if (!native || !std::filesystem::exists(std::filesystem::symlink_status(*native, ec))) {
    return kErrorFileNotFound;
  }
  return IsTrustedRegularFile(*native) ? kErrorSuccess : kErrorAccessDenied;
}

bool IsInfoDriverImage(const std::string& image_path) {
  const auto slash = image_path.find_last_of("\\/");
  const std::string file = slash == std::string::npos ? image_path : image_path.substr(slash + 1);
  // Equal lengths keep the index below in range for both strings. Only the path's side is lowered,
  // so kInfoDriverImageName has to stay in lower case; C:\x\CPUINFO_SIGNED.SYS matches it.
  if (file.size() != std::string_view(kInfoDriverImageName).size()) return false;
  for (size_t i = 0; i < file.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(file[i])) != kInfoDriverImageName[i]) return false;
  }
  return true;
}

}  // namespace

uint32_t CreateKernelDriverService(const std::string& name, const std::string& display_name,
                                   const std::wstring& image_path) {
  LockedJsonRecord record(kServicesFile);
  auto services = record.Read();
  if (services.contains(name)) return kErrorServiceExists;
  services[name] = {{"binary_path", WideToUtf8Text(image_path)},
                    {"display_name", display_name},
                    {"type", kKernelDriver},
                    {"start", "demand"},
                    {"state", "stopped"}};
  return record.Write(services) ? kErrorSuccess : kErrorAccessDenied;
}

uint32_t StartDriverService(const std::string& name) {
  LockedJsonRecord record(kServicesFile);
  auto services = record.Read();
  auto it = services.find(name);
  if (it == services.end() || !it->is_object()) return kErrorServiceDoesNotExist;
  // Tested before the image, so a running service gives this answer even if its file has since
  // gone.
  if (Text(*it, "state") == kRunning) return kErrorServiceAlreadyRunning;
  if (const uint32_t image = CheckImage(Text(*it, "binary_path")); image != kErrorSuccess) {
    return image;
  }
  (*it)["state"] = kRunning;
  // `it` points into services, so the new state is part of what is written.
  return record.Write(services) ? kErrorSuccess : kErrorAccessDenied;
}

std::optional<uint32_t> DeviceIoControlWord(const std::wstring& device, uint32_t control_code,
                                            uint32_t request) {
  if (device != kInfoDriverDevice) return std::nullopt;
  bool provided = false;
  {
    // The lock ends with this block, before the processor is asked.
    LockedJsonRecord record(kServicesFile);
    const nlohmann::json services = record.Read();
    for (const auto& [name, service] : services.items()) {
      if (Text(service, "type") == kKernelDriver && Text(service, "state") == kRunning &&
          IsInfoDriverImage(Text(service, "binary_path"))) {
        provided = true;
      }
    }
  }
  if (!provided) return std::nullopt;
  if (control_code != kInfoDriverControlCode || request != kInfoDriverVtQuery) return 0u;
  return IsProcessorFeaturePresent(PF_VIRT_FIRMWARE_ENABLED) ? kInfoDriverVtOn : kInfoDriverVtOff;
}

}  // namespace platform
