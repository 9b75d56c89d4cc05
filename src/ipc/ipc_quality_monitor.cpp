/*
 * Counts sends and receives per packet kind in two hash tables under one mutex, and merges them
 * with totals kept in the registry. Recording touches memory only. A save loads the stored table,
 * which also deletes the registry value, adds it into the memory table and writes the result back.
 * Registry or JSON errors while loading yield an empty table, so unreadable statistics are lost
 * rather than stopping the caller.
 */
#include "ipc/ipc_quality_monitor.h"

#include "base/product_paths.h"
#include "base/registry.h"
#include "base/text.h"
#include "platform/registry_store.h"

namespace ipc {
namespace {

// Passed as the default of the registry read. It is not JSON, so parsing it throws and the load
// ends with an empty table.
const wchar_t* const kDefaultText = L"DEFAULT_VALUE";

std::wstring ProductKey() { return base::ProductPaths::Instance().GetRegistryKey(0); }

// Reads a stored table; the first of two entries with equal keys wins. Empty on any error.
template <typename Table>
Table LoadTable(const wchar_t* value_name) {
  const std::wstring key = ProductKey();
  Table table;
  try {
    const std::wstring text =
        base::RegReadString(base::HKEY_CURRENT_USER, key, value_name, kDefaultText);
    const nlohmann::json j = ParseReceivedJson(base::WideToUtf8(text));
    for (const auto& element : j.get_ref<const nlohmann::json::array_t&>()) {
      const auto& pair = element.get_ref<const nlohmann::json::array_t&>();
      // A wrong kind, a missing member or a short pair throws, and one such element discards the
      // whole table.
      auto entry = pair.at(1).get<typename Table::mapped_type>();
      table.emplace(pair.at(0).get<IpcAnalysisKey>(), entry);
    }
  } catch (const std::exception&) {
    // Drops the entries read before the error, so a caller gets the full table or none of it.
    table.clear();
  }
  if (!key.empty()) {
    // Read once: the value is gone afterwards, whether or not it was there.
    static_cast<void>(
        platform::registry::DeleteValue(platform::registry::Hive::kCurrentUser, key, value_name));
  }
  return table;
}

template <typename Table>
void StoreTable(const Table& table, const wchar_t* value_name) {
  const std::wstring key = ProductKey();
  if (key.empty()) return;
  nlohmann::json j = nlohmann::json::array();
  // Keys are objects, which JSON cannot use as member names, hence an array of pairs such as
  // [[{"from":10001,"msg_id":80001,"to":20001},{"success":2,"total":3}]].
  for (const auto& [k, entry] : table) j.push_back(nlohmann::json::array({k, entry}));
  base::RegWriteString(base::HKEY_CURRENT_USER, key, value_name, base::Utf8ToWide(j.dump()));
}

}  // namespace

// Mixes the fields in order, so swapping from and to changes the result: {1, 2, 3} gives
// 1000004000000 and {2, 1, 3} gives 2000013000022 before the final hash. The casts to 32 bits keep
// a negative id from spreading its sign into the upper half.
size_t IpcAnalysisKeyHash::operator()(const IpcAnalysisKey& key) const {
  uint64_t h = static_cast<uint32_t>(key.from);
  h = h * 1000003u ^ static_cast<uint32_t>(key.to);
  h = h * 1000003u ^ static_cast<uint32_t>(key.msg_id);
  return std::hash<uint64_t>()(h);
}

void to_json(nlohmann::json& j, const IpcAnalysisKey& key) {
  j = {{"from", static_cast<int32_t>(key.from)},
       {"to", static_cast<int32_t>(key.to)},
       {"msg_id", key.msg_id}};
}

void from_json(const nlohmann::json& j, IpcAnalysisKey& key) {
  key.from = static_cast<ClientType>(j.at("from").get<int32_t>());
  key.to = static_cast<ClientType>(j.at("to").get<int32_t>());
  key.msg_id = j.at("msg_id").get<int32_t>();
}

void to_json(nlohmann::json& j, const IpcSendAnalysis& entry) {
  j = {{"total", entry.total}, {"success", entry.success}};
}

void from_json(const nlohmann::json& j, IpcSendAnalysis& entry) {
  entry.total = j.at("total").get<uint64_t>();
  entry.success = j.at("success").get<uint64_t>();
}

void to_json(nlohmann::json& j, const IpcRecvAnalysis& entry) {
  j = {{"total", entry.total}, {"avg_cost", entry.avg_cost}};
}

void from_json(const nlohmann::json& j, IpcRecvAnalysis& entry) {
  entry.total = j.at("total").get<uint64_t>();
  entry.avg_cost = j.at("avg_cost").get<int64_t>();
}

void IpcQualityMonitor::RecordSend(const IpcAnalysisKey& key, bool accepted) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first use of a key inserts a zeroed entry.
  IpcSendAnalysis& entry = send_analysis_[key];
  entry.total += 1;
  if (accepted) entry.success += 1;
}

void IpcQualityMonitor::RecordRecv(const IpcAnalysisKey& key, uint64_t cost_us) {
  std::lock_guard<std::mutex> lock(mutex_);
  IpcRecvAnalysis& entry = recv_analysis_[key];
  // Unsigned 64-bit arithmetic with truncating division, as the stored means were made.
  const uint64_t n = entry.total;
  // Running mean without stored samples: with total 2 and mean 10, a cost of 15 gives (2 * 10 +
  // 15) / 3 = 11. The first packet's cost becomes the mean as it is.
  entry.avg_cost =
      static_cast<int64_t>((n * static_cast<uint64_t>(entry.avg_cost) + cost_us) / (n + 1));
  entry.total = n + 1;
}

IpcSendTable IpcQualityMonitor::LoadSendAnalysis() {
  return LoadTable<IpcSendTable>(kSendAnalysisValue);
}

IpcRecvTable IpcQualityMonitor::LoadRecvAnalysis() {
  return LoadTable<IpcRecvTable>(kRecvAnalysisValue);
}

// Meant to run once per process: the memory table then holds the merged totals, and a second call
// would read back what this one wrote and add it again.
void IpcQualityMonitor::SaveSendAnalysis() {
  // Loaded before locking, so recording threads do not wait for the registry read. The write below
  // stays under the lock, which keeps the table unchanged while it is walked.
  const IpcSendTable stored = LoadSendAnalysis();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [key, s] : stored) {
    IpcSendAnalysis& m = send_analysis_[key];
    m.total += s.total;
    m.success += s.success;
  }
  StoreTable(send_analysis_, kSendAnalysisValue);
}

// Follows the same order as SaveSendAnalysis and has the same once-only rule, but means must be
// weighted by their counts instead of added.
void IpcQualityMonitor::SaveRecvAnalysis() {
  const IpcRecvTable stored = LoadRecvAnalysis();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [key, s] : stored) {
    IpcRecvAnalysis& m = recv_analysis_[key];
    const uint64_t total = m.total + s.total;
    // A merged total of 0 (a stored entry of total 0 and nothing counted now) keeps a mean of 0
    // instead of dividing by zero.
    if (total == 0) {
      m.avg_cost = 0;
    } else {
      // Here total - s.total is the memory count. One packet at 30 in memory and three at 10
      // stored give (1 * 30 + 3 * 10) / 4 = 15. m.total is updated only afterwards.
      m.avg_cost = static_cast<int64_t>(((total - s.total) * static_cast<uint64_t>(m.avg_cost) +
                                         s.total * static_cast<uint64_t>(s.avg_cost)) /
                                        total);
    }
    m.total = total;
  }
  StoreTable(recv_analysis_, kRecvAnalysisValue);
}

// Returns a copy taken under the lock, so the caller can walk it while other threads keep
// counting.
IpcSendTable IpcQualityMonitor::send_analysis() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return send_analysis_;
}

IpcRecvTable IpcQualityMonitor::recv_analysis() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return recv_analysis_;
}

}  // namespace ipc
