// Send and receive statistics per kind of packet {from, to, msg_id}: sends attempted and accepted
// by the channel, packets received and their mean delay from the sender's stamp. The counts of
// one run stay in memory; when messaging stops they are added to the totals that earlier runs
// left in the current user's registry (product key, "ipc_send_analysis" and
// "ipc_recv_analysis", JSON arrays of [key, entry] pairs) and written back.
//
// Safe for concurrent use: every sending thread and the receive task count at the same time.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "ipc/ipc_packet.h"

namespace ipc {

struct IpcAnalysisKey {
  ClientType from = ClientType::UNKNOWN;
  ClientType to = ClientType::UNKNOWN;
  int32_t msg_id = 0;
  bool operator==(const IpcAnalysisKey&) const = default;
};

struct IpcAnalysisKeyHash {
  size_t operator()(const IpcAnalysisKey& key) const;
};

struct IpcSendAnalysis {
  uint64_t total = 0;
  uint64_t success = 0;
};

struct IpcRecvAnalysis {
  uint64_t total = 0;
  int64_t avg_cost = 0;  // microseconds
};

using IpcSendTable = std::unordered_map<IpcAnalysisKey, IpcSendAnalysis, IpcAnalysisKeyHash>;
using IpcRecvTable = std::unordered_map<IpcAnalysisKey, IpcRecvAnalysis, IpcAnalysisKeyHash>;

void to_json(nlohmann::json& j, const IpcAnalysisKey& key);
void from_json(const nlohmann::json& j, IpcAnalysisKey& key);
void to_json(nlohmann::json& j, const IpcSendAnalysis& entry);
void from_json(const nlohmann::json& j, IpcSendAnalysis& entry);
void to_json(nlohmann::json& j, const IpcRecvAnalysis& entry);
void from_json(const nlohmann::json& j, IpcRecvAnalysis& entry);

inline constexpr const wchar_t* kSendAnalysisValue = L"ipc_send_analysis";
inline constexpr const wchar_t* kRecvAnalysisValue = L"ipc_recv_analysis";

class IpcQualityMonitor {
 public:
  IpcQualityMonitor() = default;
  IpcQualityMonitor(const IpcQualityMonitor&) = delete;
  IpcQualityMonitor& operator=(const IpcQualityMonitor&) = delete;

  // One send attempt that reached the channel; `accepted` when the channel took the text.
  void RecordSend(const IpcAnalysisKey& key, bool accepted);
  // One received packet, `cost_us` after its sender's stamp (0 when it carried none).
  void RecordRecv(const IpcAnalysisKey& key, uint64_t cost_us);

  // The table stored in the registry (empty when absent or unreadable); the value is deleted.
  IpcSendTable LoadSendAnalysis();
  IpcRecvTable LoadRecvAnalysis();
  // Adds the stored table to the memory table and writes the memory table back.
  void SaveSendAnalysis();
  void SaveRecvAnalysis();

  // Copies of the memory tables.
  IpcSendTable send_analysis() const;
  IpcRecvTable recv_analysis() const;

 private:
  mutable std::mutex mutex_;
  IpcSendTable send_analysis_;
  IpcRecvTable recv_analysis_;
};

}  // namespace ipc
