/*
 * Derives a 16-byte device id by hashing the network address, the disk's identity and, in one
 * case, the processor brand. A cache file keeps the id together with digests of these facts, so
 * the id survives a change in some of them. ObtainDeviceGuid puts a named shared section in front
 * of this: one process computes and publishes, the others copy. ComputeZorvicDeviceId returns the
 * outcome as hex text. The order in which the facts are joined is part of the id and must stay as
 * it is.
 */
#include "zorvic/machine_id.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>

#include "base/md5.h"
#include "base/system_helpers.h"
#include "base/text.h"
#include "platform/executable_section.h"
#include "platform/paths.h"
#include "platform/processor.h"
#include "platform/storage_devices.h"

namespace ZWMacID {

namespace {

// Stands in when no adapter has an address, so such machines differ only by their other facts.
constexpr MacAddress kFixedMac = {0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F};
constexpr uint32_t kMaxDisks = 16;
// An id or MD5 digest in hex is 32 characters long.
constexpr size_t kMaxCacheValue = 32;

// The shared section: the state word at offset 0, the id at offset 16.
constexpr const char* kSectionName = "ZWGuid";
// Offset 16 plus the 16 bytes of the id. All processes that share the section must agree on this
// layout.
constexpr size_t kSectionSize = 32;
constexpr size_t kGuidOffset = 16;
// Readers compare only with kComputed; any other state means that no id can be copied yet.
constexpr int32_t kComputing = 255;
constexpr int32_t kComputed = 1;
// How long an instance waits for another one that computes; a generation takes milliseconds.
constexpr auto kWaitForOther = std::chrono::seconds(10);
// Short slices let the waiting loop look at the state and the deadline again between attempts.
constexpr auto kLockSlice = std::chrono::milliseconds(20);

std::string LowerHex(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

bool IsPrintable(unsigned char c) { return c >= 0x20 && c <= 0x7E; }
bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// The cast matters: std::isalnum is undefined for negative char values.
bool IsAsciiAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Knows lower-case letters only, so callers convert first; -1 marks anything else.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string ToLower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool EqualsNoCase(const std::string& a, const std::string& b) { return ToLower(a) == ToLower(b); }

bool IsZero(const MacAddress& mac) {
  for (uint8_t b : mac) {
    if (b != 0) return false;
  }
  return true;
}

// Connection rank of an adapter: both values must be readable, else 3.
int AdapterRank(const platform::AdapterInfo& a) {
  if (!a.media_sub_type || !a.pnp_instance_id) return 3;
  // Lower is better: sub-type 1 on PCI gives 0, sub-type 2 gives 1, and sub-type 1 on another bus
  // gives 2.
  if (*a.media_sub_type == 1) return a.pnp_instance_id->rfind("PCI", 0) == 0 ? 0 : 2;
  if (*a.media_sub_type == 2) return 1;
  return 3;
}

std::optional<std::filesystem::path> CacheFilePath() {
  const auto appdata = base::GetFolderPath(base::CSIDL_APPDATA);
  if (!appdata) return std::nullopt;
  std::wstring folder = *appdata;
  // Parent first, one level at a time. If a folder cannot be made there is no cache, and the id is
  // computed afresh on each generation.
  for (const wchar_t* level : {L"\\Quorvel", L"\\zorvic"}) {
    folder += level;
    if (!base::EnsureDirectory(folder)) return std::nullopt;
  }
  return platform::ToNative(folder + L"\\DizezoZov.db");
}

// The key=value lines of section [Profile], keys lower-cased, values trimmed; as the profile
// functions read them.
std::map<std::string, std::string> ProfileSection(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  bool in_profile = false;
  auto trim = [](std::string s) {
    while (!s.empty() && IsSpace(static_cast<unsigned char>(s.back()))) s.pop_back();
    size_t start = 0;
    while (start < s.size() && IsSpace(static_cast<unsigned char>(s[start]))) ++start;
    return s.substr(start);
  };
  for (std::string line; std::getline(in, line);) {
    line = trim(line);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // Lines before the first section header, or under another one, are ignored.
      in_profile = EqualsNoCase(line, "[profile]");
      continue;
    }
    const auto eq = line.find('=');
    if (!in_profile || eq == std::string::npos) continue;
    const std::string key = ToLower(trim(line.substr(0, eq)));
    // The first occurrence of a key wins. Only the first '=' splits the line, so "a=b=c" stores
    // "b=c" under "a".
    if (!values.count(key)) values[key] = trim(line.substr(eq + 1));
  }
  return values;
}

bool ParseGuid(const std::string& hex, DeviceGuid* guid) {
  if (hex.size() != 32) return false;
  // Filled apart from the caller's id, so a bad digit halfway leaves that one unchanged. The pair
  // "4d" gives 4 * 16 + 13 = 77.
  DeviceGuid parsed{};
  for (size_t i = 0; i < 16; ++i) {
    const int hi =
        HexDigit(static_cast<char>(std::tolower(static_cast<unsigned char>(hex[2 * i]))));
    const int lo =
        HexDigit(static_cast<char>(std::tolower(static_cast<unsigned char>(hex[2 * i + 1]))));
    if (hi < 0 || lo < 0) return false;
    parsed[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  *guid = parsed;
  return true;
}

std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty text, which ReadGuidCache refuses for its missing
  // id.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file whole: written beside it and renamed over it, so that a crash never leaves
// a cut cache.
void WriteGuidCache(const std::filesystem::path& path, const std::string& text) {
  // The new GUID keeps two writing processes from sharing a temporary file, and staying in the
  // same folder keeps the rename within one file system.
  const auto temporary = path.string() + "." + base::NewGuidString() + ".tmp";
  std::error_code ec;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closed before the test, because a failed flush shows up only then.
    out.close();
    if (!out) {
      std::filesystem::remove(temporary, ec);
      return;
    }
  }
  std::filesystem::rename(temporary, path, ec);
  if (ec) std::filesystem::remove(temporary, ec);
}

}  // namespace

bool GetMacFromAdapters(const std::vector<platform::AdapterInfo>& adapters, MacAddress* mac) {
  int best = 3;
  for (const auto& a : adapters) {
    const int rank = AdapterRank(a);
    // The caller passes a zeroed address. The first non-zero one is taken whatever its type; later
    // adapters replace it only if they are Ethernet or PPP with a strictly better rank. Ranks 2,
    // 0, 0 therefore select the second adapter.
    if (IsZero(*mac)) {
      *mac = a.address;
      best = rank;
    } else if ((a.type == platform::MIB_IF_TYPE_ETHERNET || a.type == platform::MIB_IF_TYPE_PPP) &&
               rank < best) {
      *mac = a.address;
      best = rank;
    }
  }
  return !IsZero(*mac);
}

MacAddress GetMacAddress() {
  MacAddress mac{};
  if (GetMacFromAdapters(platform::GetAdaptersInfo(), &mac)) return mac;
  // Windows asks NetBIOS next; Linux has no NetBIOS adapter status, so the fixed address follows.
  return kFixedMac;
}

// Reads the text as pairs of hex digits first and falls back to the raw characters if that fails.
// "5744" decodes to "WD", and swapping makes it "DW"; "WD-1" fails at its first letter, stays raw
// and swaps to "DW1-". A single digit left at the end of hex text is dropped.
std::string DecodeDescriptorText(std::string_view text, bool swap) {
  std::string out;
  bool abandoned = false;
  int pending = -1;
  for (char raw : text) {
    if (raw == '\0') break;
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(raw)));
    // A space counts as digit 0, so trailing blanks become zero bytes and end the text: "4142"
    // followed by four spaces gives "AB".
    const int digit = c == ' ' ? 0 : HexDigit(c);
    if (digit < 0) {
      abandoned = true;
      break;
    }
    if (pending < 0) {
      pending = digit;
      continue;
    }
    const auto byte = static_cast<unsigned char>(pending * 16 + digit);
    pending = -1;
    if (byte != 0 && !IsPrintable(byte)) {
      abandoned = true;
      break;
    }
    out.push_back(static_cast<char>(byte));
  }
  // A zero byte ends the decoded text, as it ends the output buffer's string.
  if (!abandoned) out = out.substr(0, out.find('\0'));
  if (abandoned) {
    out.clear();
    for (char c : text) {
      if (c == '\0') break;
      // Raw text with an unprintable character is given up entirely, and the field counts as
      // empty.
      if (!IsPrintable(static_cast<unsigned char>(c))) return {};
      out.push_back(c);
    }
  }
  if (swap && !out.empty()) {
    // With an odd length the last pair is the last character and the terminator: the character
    // moves behind the end.
    const size_t even = out.size() & ~static_cast<size_t>(1);
    // "ABC" has an even part of 2 and becomes "BA".
    for (size_t i = 0; i < even; i += 2) std::swap(out[i], out[i + 1]);
    out.resize(even);
  }
  size_t first = 0;
  while (first < out.size() && IsSpace(static_cast<unsigned char>(out[first]))) ++first;
  // Text of blanks alone is returned untrimmed.
  if (first == out.size()) return out;
  size_t last = out.size();
  while (last > first && IsSpace(static_cast<unsigned char>(out[last - 1]))) --last;
  return out.substr(first, last - first);
}

std::optional<DiskIdentity> GetDiskIdentity() {
  // The identify-data methods (SMART and miniport requests) need the raw device opened for
  // writing; the layer never opens a block device, so only the storage descriptor query runs.
  for (uint32_t n = 0; n < kMaxDisks; ++n) {
    const auto descriptor = platform::QueryStorageDeviceDescriptor(n);
    if (!descriptor) continue;
    const std::string serial = DecodeDescriptorText(descriptor->serial_number, /*swap=*/true);
    // A serial number counts if its first or its twentieth character is a letter or digit. The
    // first disk that passes is used, so the order of device numbers affects the id.
    const bool answers = (!serial.empty() && IsAsciiAlnum(serial[0])) ||
                         (serial.size() > 19 && IsAsciiAlnum(serial[19]));
    if (!answers) continue;
    return DiskIdentity{serial, DecodeDescriptorText(descriptor->product_id, false),
                        DecodeDescriptorText(descriptor->product_revision, false)};
  }
  return std::nullopt;
}

std::string MacToHex(const MacAddress& mac) { return LowerHex(mac.data(), mac.size()); }

std::string GuidHex(const DeviceGuid& guid) { return LowerHex(guid.data(), guid.size()); }

std::string Md5HexLower(std::string_view text, DeviceGuid* digest) {
  base::Md5Context ctx;
  base::Md5Init(&ctx);
  base::Md5Update(&ctx, reinterpret_cast<const uint8_t*>(text.data()),
                  static_cast<uint32_t>(text.size()));
  DeviceGuid bytes{};
  base::Md5Final(bytes.data(), &ctx);
  // The raw bytes are optional; callers that need only the hex text leave the pointer out.
  if (digest) *digest = bytes;
  return GuidHex(bytes);
}

std::string GuidCacheText(const DeviceGuid& guid, const std::string& mac_digest,
                          const std::string& disk_digest, const std::string& cpu_digest) {
  // Must match the keys ReadGuidCache looks up. The non-zero config5 keeps that function from
  // asking for the processor brand, and an absent disk or processor leaves its value empty.
  return "[Profile]\r\nconfig1=" + GuidHex(guid) + "\r\nconfig2=" + mac_digest +
         "\r\nconfig3=" + disk_digest + "\r\nconfig4=" + cpu_digest + "\r\nconfig5=1\r\n";
}

// True means the stored id is to be used. On false the caller must compute a new one, even though
// the id may already have been filled in; use_processor is written only when it becomes true.
bool ReadGuidCache(const std::string& file_text, const FactDigests& digests, DeviceGuid* guid,
                   bool* use_processor) {
  const auto values = ProfileSection(file_text);
  auto text = [&values](const char* key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second.substr(0, kMaxCacheValue);
  };
  const std::string config1 = text("config1");
  const std::string config2 = text("config2");
  const std::string config3 = text("config3");
  const std::string config4 = text("config4");
  long config5 = 0;
  try {
    // An absent or non-numeric value throws and leaves 0.
    config5 = std::stol(text("config5"));
  } catch (const std::exception&) {
  }

  // The processor must agree, plus the address or the disk, so one of those two may change without
  // a new id. Empty texts compare equal: with no disk then and now, a changed address still
  // matches.
  const bool match = EqualsNoCase(config4, digests.cpu) &&
                     (EqualsNoCase(config2, digests.mac) || EqualsNoCase(config3, digests.disk));
  if (config1.size() != 32) return false;
  // An id that is not hexadecimal cannot be given back; the file is rewritten.
  if (match && !ParseGuid(config1, guid)) return false;

  // The address always has a digest, hence the 1. A fact that has become readable since makes the
  // file outdated: with address and processor stored and a disk now found, 3 exceeds 2 and the id
  // is computed again.
  const int present = 1 + !digests.disk.empty() + !digests.cpu.empty();
  const int stored = !config2.empty() + !config3.empty() + !config4.empty();
  const bool result = match && present <= stored;
  // Example of passing this test: a file with only config1 and config2, now with a processor but
  // no disk. config5 is 0, present is 2 and stored is 1, so the brand joins the hash.
  if (config5 != 0 || digests.cpu.empty() || (!config2.empty() && !config3.empty()) ||
      present == 3 || present < stored) {
    return result;
  }
  // A file of an earlier version, no disk now and a processor brand now.
  *use_processor = true;
  return false;
}

bool GenerateDeviceGuid(DeviceGuid* guid) {
  const MacAddress mac = GetMacAddress();
  const auto disk = GetDiskIdentity();
  const std::string brand = platform::ProcessorBrand();

  const std::string mac_text = MacToHex(mac);
  // Joined without separators; changing the order or adding one would change the id of every
  // machine whose disk is readable.
  const std::string disk_text = disk ? disk->serial + disk->model + disk->firmware : std::string();
  FactDigests digests;
  // These digests serve only to compare with the cache; the id is hashed from the joined texts
  // below.
  digests.mac = Md5HexLower(mac_text);
  if (disk) digests.disk = Md5HexLower(disk_text);
  if (!brand.empty()) digests.cpu = Md5HexLower(brand);

  const auto cache = CacheFilePath();
  bool use_processor = false;
  std::error_code ec;
  if (cache && std::filesystem::is_regular_file(*cache, ec)) {
    // A matching cache wins over a fresh hash, and the file is not rewritten, so later runs still
    // compare with the facts first stored.
    if (ReadGuidCache(ReadWholeFile(*cache), digests, guid, &use_processor)) return true;
  }

  std::string input = mac_text;
  if (disk) input += disk_text;
  // The brand enters the hash only on request, while its digest is stored whenever it is known.
  if (use_processor) input += brand;
  Md5HexLower(input, guid);
  if (cache) WriteGuidCache(*cache, GuidCacheText(*guid, digests.mac, digests.disk, digests.cpu));
  return true;
}

ObtainedGuid ObtainDeviceGuid() {
  ObtainedGuid result;
  const auto section = platform::ExecutableSection::Open(kSectionName, kSectionSize);
  // Without the section each process computes alone; the cache file still leads them to the same
  // id where it can be used.
  if (!section) {
    GenerateDeviceGuid(&result.guid);
    result.computed_here = true;
    return result;
  }
  std::atomic_ref<int32_t> state(*reinterpret_cast<int32_t*>(section->data()));
  uint8_t* shared_guid = section->data() + kGuidOffset;
  const auto deadline = std::chrono::steady_clock::now() + kWaitForOther;
  for (;;) {
    // The acquire pairs with the release in the exchange below: whoever sees kComputed also sees
    // the complete id. This path takes no lock.
    if (state.load(std::memory_order_acquire) == kComputed) {
      std::memcpy(result.guid.data(), shared_guid, result.guid.size());
      return result;
    }
    // The lock, not the state word, says whether an instance computes now: the kernel drops the
    // lock of one that died, and the next one takes over from its "computing" state.
    if (section->TryLockFor(kLockSlice)) {
      // Tested again under the lock, since another instance may have finished between the first
      // look and getting it.
      if (state.load(std::memory_order_acquire) != kComputed) {
        state.store(kComputing, std::memory_order_release);
        GenerateDeviceGuid(&result.guid);
        std::memcpy(shared_guid, result.guid.data(), result.guid.size());
        // Set only after the id has been copied into the section; the other way round, a reader
        // could copy a half-written id.
        state.exchange(kComputed, std::memory_order_acq_rel);
        result.computed_here = true;
      } else {
        std::memcpy(result.guid.data(), shared_guid, result.guid.size());
      }
      section->ReleaseLock();
      return result;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // After the deadline this process computes for itself and leaves the section alone, as the
      // lock is not its own.
      GenerateDeviceGuid(&result.guid);
      result.computed_here = true;
      return result;
    }
  }
}

}  // namespace ZWMacID

// The result is 32 lower-case hex characters. It is not remembered here, so each call goes through
// the section again.
std::string ComputeZorvicDeviceId() { return ZWMacID::GuidHex(ZWMacID::ObtainDeviceGuid().guid); }
