// The network adapters as GetAdaptersInfo lists them, with the facts the registry's network class
// key keeps for each connection (MediaSubType, PnpInstanceID). machine.json "network_adapters"
// may give the list; otherwise it comes from getifaddrs and /sys/class/net.
//
// Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Adapter types of GetAdaptersInfo (MIB_IF_TYPE_* and IF_TYPE_IEEE80211).
inline constexpr uint32_t MIB_IF_TYPE_OTHER = 1;
inline constexpr uint32_t MIB_IF_TYPE_ETHERNET = 6;
inline constexpr uint32_t MIB_IF_TYPE_PPP = 23;
inline constexpr uint32_t IF_TYPE_IEEE80211 = 71;

struct AdapterInfo {
  std::string name;                  // the interface name
  std::array<uint8_t, 6> address{};  // the hardware address
  uint32_t type = MIB_IF_TYPE_OTHER;
  // Connection\MediaSubType: 1 wired, 2 wireless; empty when the connection has none.
  std::optional<uint32_t> media_sub_type;
  // Connection\PnpInstanceID: "PCI\VEN_8086&DEV_15B8&SUBSYS_...\<slot>" for a device on the PCI
  // bus, "USB\VID_0BDA&PID_8153\<port>" on USB, "ROOT\NET\<index>" for a virtual adapter.
  std::optional<std::string> pnp_instance_id;
};

// At most 16 adapters with a 6-byte hardware address, in interface-index order, the loopback
// excluded. machine.json "network_adapters": [{"name", "mac" ("1a:2b:3c:4d:5e:6f"), "type",
// "media_sub_type", "pnp_instance_id"}].
std::vector<AdapterInfo> GetAdaptersInfo();

}  // namespace platform
