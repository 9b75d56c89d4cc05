/*
 * Lists up to sixteen network adapters with their addresses, types and Plug and Play ids. A
 * network_adapters fact in machine.json decides alone: its entries keep their order, and a value
 * that is not an array gives an empty list, not the host's adapters. Otherwise the link-layer
 * entries of getifaddrs are filtered, completed from /sys/class/net and sorted by interface index
 * before the limit applies.
 */
#include "platform/network_adapters.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/machine_fact.h"

namespace platform {
namespace {

constexpr size_t kMaxAdapters = 16;  // what the fixed GetAdaptersInfo buffer holds

std::string ReadLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// Base 16 accepts "0x1234" and "1234" alike; a file that is absent or does not parse counts as 0.
uint32_t HexNumber(const std::filesystem::path& file) {
  try {
    return static_cast<uint32_t>(std::stoul(ReadLine(file), nullptr, 16));
  } catch (const std::exception&) {
    return 0;
  }
}

std::optional<std::array<uint8_t, 6>> ParseMac(const std::string& text) {
  std::array<uint8_t, 6> mac{};
  unsigned b[6];
  // Each %*1[:-] consumes one colon or hyphen without storing it, so a result of 6 means that all
  // six numbers were read.
  if (std::sscanf(text.c_str(), "%x%*1[:-]%x%*1[:-]%x%*1[:-]%x%*1[:-]%x%*1[:-]%x", &b[0], &b[1],
                  &b[2], &b[3], &b[4], &b[5]) != 6) {
    return std::nullopt;
  }
  for (int i = 0; i < 6; ++i) {
    // %x is not limited to two digits: "1FF" reads as 511 and rejects the whole address.
    if (b[i] > 255) return std::nullopt;
    mac[i] = static_cast<uint8_t>(b[i]);
  }
  return mac;
}

std::vector<AdapterInfo> AdaptersFromFacts(const nlohmann::json& list) {
  std::vector<AdapterInfo> out;
  if (!list.is_array()) return out;
  for (const auto& a : list) {
    if (!a.is_object() || out.size() == kMaxAdapters) continue;
    AdapterInfo info;
    info.name = a.value("name", std::string());
    const auto mac = a.contains("mac") && a["mac"].is_string()
                         ? ParseMac(a["mac"].get<std::string>())
                         : std::nullopt;
    // An entry without a usable address is dropped and does not count towards the limit.
    if (!mac) continue;
    info.address = *mac;
    if (a.contains("type") && a["type"].is_number_unsigned()) info.type = a["type"];
    if (a.contains("media_sub_type") && a["media_sub_type"].is_number_unsigned()) {
      info.media_sub_type = a["media_sub_type"].get<uint32_t>();
    }
    if (a.contains("pnp_instance_id") && a["pnp_instance_id"].is_string()) {
      info.pnp_instance_id = a["pnp_instance_id"].get<std::string>();
    }
    out.push_back(std::move(info));
  }
  return out;
}

// The Plug and Play instance id Windows would give the device: the nearest PCI or USB device
// that the interface hangs under, or a virtual adapter of the root enumerator.
std::string PnpInstanceId(const std::filesystem::path& net_dir, int index) {
  std::error_code ec;
  // Resolving the link gives the real path in the device tree, so each parent_path climbs one
  // level. An interface without a device link sets ec, skips the loop and gets the ROOT id.
  auto dev = std::filesystem::canonical(net_dir / "device", ec);
  for (; !ec && dev.has_relative_path() && dev != "/sys/devices"; dev = dev.parent_path()) {
    const auto subsystem = std::filesystem::read_symlink(dev / "subsystem", ec).filename();
    if (ec) {
      // A folder without a subsystem link is only a step on the way up; left set, ec would end the
      // climb here.
      ec.clear();
      continue;
    }
    if (subsystem == "pci") {
      return fmt::format("PCI\\VEN_{:04X}&DEV_{:04X}&SUBSYS_{:04X}{:04X}&REV_{:02X}\\{}",
                         HexNumber(dev / "vendor"), HexNumber(dev / "device"),
                         HexNumber(dev / "subsystem_device"), HexNumber(dev / "subsystem_vendor"),
                         HexNumber(dev / "revision"), dev.filename().string());
    }
    // A USB interface folder has the usb subsystem too but no idVendor, so the climb goes on to
    // the device above it.
    if (subsystem == "usb" && std::filesystem::exists(dev / "idVendor")) {
      return fmt::format("USB\\VID_{:04X}&PID_{:04X}\\{}", HexNumber(dev / "idVendor"),
                         HexNumber(dev / "idProduct"), dev.filename().string());
    }
  }
  return fmt::format("ROOT\\NET\\{:04}", index);
}

std::vector<AdapterInfo> AdaptersFromSystem() {
  struct Found {
    int index;
    AdapterInfo info;
  };
  std::vector<Found> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs gives one entry per address, and ifa_addr may be null; the AF_PACKET entry is the
    // one that carries the hardware address.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    if (ll->sll_halen != 6 || ll->sll_hatype == ARPHRD_LOOPBACK) continue;
    const std::filesystem::path dir = std::filesystem::path("/sys/class/net") / a->ifa_name;
    const bool wireless =
        std::filesystem::exists(dir / "wireless") || std::filesystem::exists(dir / "phy80211");
    Found f{ll->sll_ifindex, {}};
    f.info.name = a->ifa_name;
    std::copy(ll->sll_addr, ll->sll_addr + 6, f.info.address.begin());
    // Tested before ARPHRD_ETHER because wireless interfaces usually report that hardware type as
    // well.
    if (wireless) {
      f.info.type = IF_TYPE_IEEE80211;
      f.info.media_sub_type = 2;
    } else if (ll->sll_hatype == ARPHRD_ETHER) {
      f.info.type = MIB_IF_TYPE_ETHERNET;
      f.info.media_sub_type = 1;
    } else if (ll->sll_hatype == ARPHRD_PPP) {
      f.info.type = MIB_IF_TYPE_PPP;
    }
    f.info.pnp_instance_id = PnpInstanceId(dir, f.index);
    found.push_back(std::move(f));
  }
  ::freeifaddrs(list);
  // Sorting before the cut keeps the lowest indexes, whatever order getifaddrs listed them in.
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return a.index < b.index; });
  std::vector<AdapterInfo> out;
  for (auto& f : found) {
    if (out.size() == kMaxAdapters) break;
    out.push_back(std::move(f.info));
  }
  return out;
}

}  // namespace

std::vector<AdapterInfo> GetAdaptersInfo() {
  if (const MachineFact given = FindMachineFact({"network_adapters"})) {
    return AdaptersFromFacts(*given);
  }
  return AdaptersFromSystem();
}

}  // namespace platform
