// Kernel-driver services and the device of the VT-query driver: the Linux implementation of
// CreateServiceW / OpenServiceW / StartServiceW of a SERVICE_KERNEL_DRIVER and of CreateFileW
// plus DeviceIoControl on its device. Services are recorded in the machine root's services
// table (services.json, shared with system.h); the host's services and kernel are never touched.
//
// A driver service starts when its image file exists on the machine's drives and no other account
// can change it. While a started
// service's image is the VT-query driver (cpuinfo_signed.sys), its device "\\.\InfoDriver"
// opens and answers the VT query from the processor's virtualisation state
// (IsProcessorFeaturePresent(PF_VIRT_FIRMWARE_ENABLED), processor.h).
//
// Thread-safe, also across processes (the services table is locked for each call).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceExists = 1073;

inline constexpr const wchar_t* kInfoDriverDevice = L"\\\\.\\InfoDriver";
inline constexpr const char* kInfoDriverImageName = "cpuinfo_signed.sys";
inline constexpr uint32_t kInfoDriverControlCode = 0x222000;
// The request word that asks the driver for the VT state, and its two answers.
inline constexpr uint32_t kInfoDriverVtQuery = 0x56540001;
inline constexpr uint32_t kInfoDriverVtOn = 0x2000;
inline constexpr uint32_t kInfoDriverVtOff = 0x1000;

// Records a demand-start kernel-driver service with a Windows-form image path. 0, or
// ERROR_SERVICE_EXISTS when a service of that name is recorded.
[[nodiscard]] uint32_t CreateKernelDriverService(const std::string& name,
                                                 const std::string& display_name,
                                                 const std::wstring& image_path);

// 0 when started; ERROR_SERVICE_ALREADY_RUNNING when it runs; ERROR_SERVICE_DOES_NOT_EXIST;
// ERROR_FILE_NOT_FOUND when its image file is missing; ERROR_ACCESS_DENIED when the image file is
// not trusted (trusted_files.h).
[[nodiscard]] uint32_t StartDriverService(const std::string& name);

// DeviceIoControl on `device` with one 32-bit word in and one out. Empty when the device does
// not open (no started service provides it). The answer is 0 for a request the driver does not
// know.
std::optional<uint32_t> DeviceIoControlWord(const std::wstring& device, uint32_t control_code,
                                            uint32_t request);

}  // namespace platform
