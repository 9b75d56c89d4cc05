// The machine id: a 16-byte value that stays the same for one computer across runs and
// programs, the MD5 of the preferred network adapter's MAC and the first answering disk's serial,
// model and firmware (the processor brand joins only for caches written by an earlier version).
// A cache file of the roaming application data (Quorvel\zorvic\DizezoZov.db) keeps the id with
// digests of the facts it was made from, so that the id survives the replacement of one part.
// A section shared by the running instances of the executable lets them compute it once between
// them.
//
// ZorvicClient::ZorvicDeviceId computes the id once per process through ComputeZorvicDeviceId;
// the other functions are the steps, exposed for tests.
//
// Thread-safe; the generator itself takes no lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network_adapters.h"

// The machine id as 32 lower-case hexadecimal digits. Taken from the section when another
// instance of the executable computed it; otherwise computed here (waiting a bounded time for an
// instance that computes at the moment, and taking over from one that died while computing).
// Never fails.
std::string ComputeZorvicDeviceId();

namespace ZWMacID {

using MacAddress = std::array<uint8_t, 6>;
using DeviceGuid = std::array<uint8_t, 16>;

struct DiskIdentity {
  std::string serial;
  std::string model;
  std::string firmware;
};

// The id and whether this call computed it (false: copied from another instance's section).
struct ObtainedGuid {
  DeviceGuid guid{};
  bool computed_here = false;
};

// The protocol of ComputeZorvicDeviceId, with the section's outcome for tests.
ObtainedGuid ObtainDeviceGuid();

// Reads the facts, takes the id from the cache file when its rule allows, else computes it and
// rewrites the cache file. Always true.
bool GenerateDeviceGuid(DeviceGuid* guid);

// The adapter address of the preferred adapter of `adapters`: the first one's, replaced only by
// a later Ethernet or PPP adapter of a better rank (0 a wired PCI adapter, 1 wireless, 2 another
// wired one, 3 the rest or unknown). False when no adapter has a non-zero address.
bool GetMacFromAdapters(const std::vector<platform::AdapterInfo>& adapters, MacAddress* mac);

// GetMacFromAdapters of the machine's adapters, else the fixed address 1A-2B-3C-4D-5E-6F.
MacAddress GetMacAddress();

// The first physical disk (0 to 15) whose descriptor's decoded serial begins, or has at its 20th
// character, a letter or digit. Empty when none answers.
std::optional<DiskIdentity> GetDiskIdentity();

// A text of a storage descriptor: decoded from hexadecimal pairs when it is one (blanks count as
// the digit 0), else taken as it is when every character is printable (else empty); then, with
// `swap`, its bytes exchanged pairwise (an odd last character is lost); then trimmed of white
// space unless it is nothing else.
std::string DecodeDescriptorText(std::string_view text, bool swap);

std::string MacToHex(const MacAddress& mac);
// 32 lower-case hexadecimal digits.
std::string GuidHex(const DeviceGuid& guid);

// MD5 of the text's bytes as 32 lower-case hexadecimal digits, and the 16 bytes.
std::string Md5HexLower(std::string_view text, DeviceGuid* digest = nullptr);

// The lines of the cache file for `guid` and the three fact digests, each line ending in CR LF.
std::string GuidCacheText(const DeviceGuid& guid, const std::string& mac_digest,
                          const std::string& disk_digest, const std::string& cpu_digest);

// The digests of the facts present now; an absent fact's digest is empty.
struct FactDigests {
  std::string mac;
  std::string disk;
  std::string cpu;
};

// The cache rule for an existing file's text: true when the id it holds is taken (then *guid
// holds it). *use_processor is set for a file of an earlier version when the new id must include
// the processor brand.
bool ReadGuidCache(const std::string& file_text, const FactDigests& digests, DeviceGuid* guid,
                   bool* use_processor);

}  // namespace ZWMacID
