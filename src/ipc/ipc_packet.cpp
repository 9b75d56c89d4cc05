/*
 * Builds packets and converts them to and from JSON. The five-argument constructor stamps an
 * outgoing packet, and to_json writes it with absent optional fields left out. On the way in,
 * ParseReceivedJson bounds the nesting before from_json fills a packet; query answers and stored
 * statistics go through the same parser. Nothing here catches the JSON library's exceptions, so
 * callers must. The only state kept is a few function-local statics, set once on first use.
 */
#include "ipc/ipc_packet.h"

#include <chrono>
#include <map>

#include "base/system_helpers.h"
#include "platform/system.h"

namespace ipc {
namespace {

constexpr int kMaxJsonDepth = 64;

// Elevation is looked up on the first call and reused for each later packet.
bool ProcessElevated() {
  static const bool elevated = base::IsProcessElevated();
  return elevated;
}

}  // namespace

const std::string& ClientTypeName(ClientType type) {
  // Never destroyed: a receive task that still runs while the process exits reads it.
  static const auto* const names = new std::map<int32_t, std::string>{
      {0, "UNKNOWN"},
      {10001, "AppStore"},
      {10002, "Emulator"},
      {10003, "Service"},
      {10004, "Update"},
      {10005, "Uninstall"},
      {10006, "Assistant"},
      {10007, "UNKNOWN"},
      {10008, "Installer"},
      {10009, "Launcher"},
      {10010, "VirtualFileSystem"},
      {10011, "InstallerDownloader"},
      {10013, "NuvoCrashNotifyHelper"},
      {10014, "NuvoHeadless"},
      {10015, "kAiAssistant"},
      {20001, "PcwmxSdk"},
      {20002, "PcwmxAssistant"},
      {30001, "WmxpcgameSdk"},
      {40001, "VaskelAppstore"},
      {50001, "QendoSdk"},
      {60001, "DruboSdk"},
      {70001, "Zuduze"},
  };
  static const auto* const unknown = new std::string("UNKNOWN");
  // Unlisted values and the listed 10007 give the same text, so a caller that compares the name
  // with "UNKNOWN" covers both.
  auto it = names->find(static_cast<int32_t>(type));
  return it == names->end() ? *unknown : it->second;
}

uint64_t NowMicroseconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// The payload is copied with parentheses on purpose: with braces the JSON library may wrap it in a
// one-element array.
IpcPacket::IpcPacket(ClientType from_type, ClientType to_type, int32_t id,
                     const nlohmann::json& payload, bool handle_self)
    : from(from_type),
      to(to_type),
      msg_id(id),
      data(payload),
      uac(ProcessElevated()),
      handle_self_ipc(handle_self),
      send_time_us(NowMicroseconds()),
      unique_id(base::NewGuidString()),
      from_process_id(static_cast<uint64_t>(platform::CurrentProcessId())),
      to_process_id(0) {}

void to_json(nlohmann::json& j, const IpcPacket& p) {
  j = nlohmann::json::object();
  j["from"] = static_cast<int32_t>(p.from);
  j["to"] = static_cast<int32_t>(p.to);
  j["msg_id"] = p.msg_id;
  j["data"] = p.data;
  // An absent field must write no key rather than null, because from_json would then find the key
  // and fail to convert null.
  if (p.uac) j["uac"] = *p.uac;
  if (p.handle_self_ipc) j["handle_self_ipc"] = *p.handle_self_ipc;
  if (p.send_time_us) j["send_time_us"] = *p.send_time_us;
  if (p.unique_id) j["unique_id"] = *p.unique_id;
  if (p.from_process_id) j["from_process_id"] = *p.from_process_id;
  if (p.to_process_id) j["to_process_id"] = *p.to_process_id;
  if (p.response_channel) j["response_channel"] = *p.response_channel;
}

// Fields are assigned in order, so an exception leaves the packet partly filled and it should be
// dropped. A missing optional key keeps the packet's earlier value: in a default-built packet, no
// "uac" reads as true and no "send_time_us" stays absent.
void from_json(const nlohmann::json& j, IpcPacket& p) {
  p.from = static_cast<ClientType>(j.at("from").get<int32_t>());
  p.to = static_cast<ClientType>(j.at("to").get<int32_t>());
  p.msg_id = j.at("msg_id").get<int32_t>();
  p.data = j.at("data");
  if (j.contains("uac")) p.uac = j.at("uac").get<bool>();
  if (j.contains("handle_self_ipc")) p.handle_self_ipc = j.at("handle_self_ipc").get<bool>();
  if (j.contains("send_time_us")) p.send_time_us = j.at("send_time_us").get<uint64_t>();
  if (j.contains("unique_id")) p.unique_id = j.at("unique_id").get<std::string>();
  if (j.contains("from_process_id")) p.from_process_id = j.at("from_process_id").get<uint64_t>();
  if (j.contains("to_process_id")) p.to_process_id = j.at("to_process_id").get<uint64_t>();
  if (j.contains("response_channel")) {
    p.response_channel = j.at("response_channel").get<std::string>();
  }
}

nlohmann::json ParseReceivedJson(const std::string& text) {
  return nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    // The root value has depth 0, so an element at depth 64 passes and one at 65 ends the parse.
    // Returning false instead would only discard that element and carry on.
    if (depth > kMaxJsonDepth) {
      throw nlohmann::json::parse_error::create(0, 0, "nesting too deep", nullptr);
    }
    return true;
  });
}

}  // namespace ipc
