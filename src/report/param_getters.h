// The per-report parameter getters: one function per report parameter that describes a state
// which can change while the installer runs (component versions, client type, the cached
// virtualisation results, the screen, the free memory, the graphics the probe finds late, the
// device-identity id). InitParams hands the map to the telemetry client, which calls every getter
// for every report on the reporting thread; a getter's result overrides an event, common or
// generated parameter of the same name.
//
// No getter fails: missing registry values give the defaults listed below, failed system calls
// their fixed texts. Each result is cut to kGetterValueLimit bytes.
//
// Thread-safe: getters run on every reporting thread at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace param {

using ParamGetter = std::function<std::string()>;
using ParamGetterMap = std::map<std::string, ParamGetter>;

inline constexpr size_t kGetterValueLimit = 256;

// Sets the 33 getters, replacing entries of the same names.
void InitVolatileParams(ParamGetterMap& getters);

// HKLM product-key Version ("1.0.0.0" when absent).
std::string GetMainVersion();
// The Version of the component (HKCU, then HKLM); "1.0.0.0" when it is not installed.
std::string GetNuvoVersion();     // the virtualization component
std::string GetAppletVersion();   // the chat mini-program runtime
std::string GetTolvaneVersion();  // the store client
std::string GetImageVersion();    // the Android image
// The client type; empty text while none is recorded (-1).
std::string GetClientType();
// HKLM HyperVState and VtState as signed decimal (low 32 bits); empty text while absent.
std::string GetHyperVState();
std::string GetVtState();
// The product's channel (HKLM ChannelId, 2000 when absent), unsigned decimal.
std::string GetMediaChannel();
// HKLM ExperimentId; "0" when absent.
std::string GetExperimentId();
// The store client's HKCU CurrentDpi as stored when not empty, else the screen's logical pixels
// per inch over 96 with two decimals ("1.25"); "0.00" without a screen.
std::string GetDpi();
// The screen's diagonal in inches with one decimal ("15.5"); "-1" without a screen.
std::string GetScreenInch();
// "<width>x<height>" of the primary screen ("0x0" without one).
std::string GetResolution();
// The available physical memory in MiB followed by "MB"; "DEFAULT_VALUE" when unknown.
std::string GetMemoryAvailPhys();
// The device-identity id, cached once the library gave one; empty until then.
std::string GetPeltoId();

// The processor feature sum of cpu_special_instruction for the given CPUID words: 1 for AVX
// (leaf 1 ECX bit 28), 10 for AVX2 (leaf 7 EBX bit 5), 100 for AES (leaf 1 ECX bit 25), 1000 for
// MOVBE (leaf 1 ECX bit 22).
uint32_t CpuFeatureSum(uint32_t leaf1_ecx, uint32_t leaf7_ebx);

}  // namespace param
