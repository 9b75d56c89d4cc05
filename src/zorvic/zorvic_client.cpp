/*
 * Turns a report call into a request and hands it to the process's scheduler. PrepareParams layers
 * the caller's parameters, the common ones, generated values and getter results, a later layer
 * overriding an earlier one. The common parameters and getters are kept as immutable published
 * versions, so reports read them without a lock. InitSDK has to set the active configuration
 * first, because the counter files and the scheduler take their settings from it.
 */
#include "zorvic/zorvic_client.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/system.h"
#include "zorvic/machine_id.h"
#include "zorvic/transport_mgr.h"
#include "zorvic/zorvic_log.h"
#include "zorvic/zorvic_request.h"
#include "zorvic/zorvic_utils.h"

using Zorvic::ParamGetterMap;
using Zorvic::Params;

namespace {

// A value that start-up publishes whole and every report reads without a lock. Versions once
// published stay alive, so a reference handed out earlier never dangles.
template <typename T>
class Published {
 public:
  // Publishes a default value at once, so Get does not meet a null pointer.
  Published() { Set(T{}); }
  const T& Get() const { return *current_.load(std::memory_order_acquire); }
  template <typename Change>
  void Update(Change change) {
    // Writers take turns, so none loses another's change. The copy is published only after change
    // returns; if that throws, readers keep the old value.
    std::lock_guard lock(mutex_);
    T next = Get();
    change(next);
    Set(std::move(next));
  }

 private:
  void Set(T value) {
    // Growth of the vector moves only the owning pointers, so published values keep their
    // addresses. Each update adds a copy that is kept, which suits occasional updates, not one per
    // report.
    versions_.push_back(std::make_unique<const T>(std::move(value)));
    current_.store(versions_.back().get(), std::memory_order_release);
  }
  std::mutex mutex_;
  std::vector<std::unique_ptr<const T>> versions_;
  std::atomic<const T*> current_{nullptr};
};

// Never destroyed: reports may come from detached threads while the process exits.
Published<Params>& CommonParams() {
  static auto* params = new Published<Params>();
  return *params;
}

Published<ParamGetterMap>& Getters() {
  static auto* getters = new Published<ParamGetterMap>();
  return *getters;
}

// Counts from 0 in each process, unlike the stored log id, which goes on across runs.
std::atomic<int64_t> g_sequence{0};

// A counter file: <roaming data>\Quorvel\<folder>\<app key>.ini, fixed at its first use in the
// process; empty for an empty key.
std::wstring CounterFile(const wchar_t* folder) {
  const std::wstring key = Zorvic::ToWide(Zorvic::ActiveConfig().app_key);
  if (key.empty()) return {};
  const std::wstring dir =
      Zorvic::AppendBackslash(Zorvic::GetRoamingAppDataDir()) + L"Quorvel\\" + folder + L"\\";
  const std::wstring path = dir + key + L".ini";
  Zorvic::CreateParentDirectory(path);
  return path;
}

const std::wstring& LogIdFile() {
  static const std::wstring* path = new std::wstring(CounterFile(L"ZorvicConfig"));
  return *path;
}

const std::wstring& SeqTimeFile() {
  static const std::wstring* path = new std::wstring(CounterFile(L"QvConfig"));
  return *path;
}

// The next report's log id: the stored counter plus one, stored back. The INI store's lock is
// held from the read to the store, so two reports never get the same id.
std::string NextLogId() {
  Zorvic::IniStore& ini = Zorvic::IniStore::Instance();
  auto lock = ini.Lock();
  // The section is the program's file name, so programs sharing an app key count separately in one
  // file.
  const std::wstring section = Zorvic::GetExeFileName();
  const std::wstring stored = ini.Read(LogIdFile(), section, L"logid", L"");
  wchar_t* end = nullptr;
  // Parsing stops at the first character that is no digit: a stored 41 gives 42 as the next id,
  // while empty or non-numeric text counts as 0 and gives 1.
  long long value = std::wcstoll(stored.c_str(), &end, 10);
  if (end == stored.c_str()) value = 0;
  const std::wstring next = std::to_wstring(value + 1);
  ini.Store(LogIdFile(), section, L"logid", next);
  ini.Flush();
  return Zorvic::ToNarrow(next);
}

std::string ReadSeqTimestamp() {
  return Zorvic::ToNarrow(
      Zorvic::IniStore::Instance().Read(SeqTimeFile(), L"seq_time", L"timestamp", L""));
}

std::string NewLogId() {
  platform::Guid g;
  if (!platform::NewGuid(&g)) return {};
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned>(g.data1), g.data2, g.data3, g.data4[0], g.data4[1],
                g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return text;
}

}  // namespace

void ZorvicClient::InitSDK(const Zorvic::ZorvicConfig& config) {
  Zorvic::ZorvicConfig active = config;
  if (active.enable_debug) {
    active.app_key = Zorvic::kDebugAppKey;
  } else {
    Zorvic::DisableLog();
  }
  Zorvic::SetActiveConfig(active);
  // Called only to fix both paths now that the active app key, which the debug key may have
  // replaced, is set; a first use before SetActiveConfig could tie them to another key for the
  // whole process.
  LogIdFile();
  SeqTimeFile();
  Zorvic::TransportMgr::GetInstance().Start();
  ZLOG(Zorvic::kLogInfo, "ZorvicClient::InitSDK")
      << "sdk init debug:" << (active.enable_debug ? "true" : "false")
      << ", db path:" << active.db_path;
}

void ZorvicClient::UninitSDK() { Zorvic::TransportMgr::GetInstance().Stop(); }

const Zorvic::ZorvicConfig& ZorvicClient::config() { return Zorvic::ActiveConfig(); }

const Params& ZorvicClient::common_params() { return CommonParams().Get(); }

// Merges: keys not named in params keep their values, whereas set_common_param_getters replaces
// the whole map. A3 is filled in only when it is not there yet.
void ZorvicClient::set_common_params(const Params& params) {
  std::string device_id;
  CommonParams().Update([&](Params& common) {
    for (const auto& [key, value] : params) common[key] = Zorvic::EnsureUtf8(value);
    if (!common.count("A3")) common["A3"] = ZorvicDeviceId();
    device_id = common["A3"];
  });
  ZLOG(Zorvic::kLogInfo, "ZorvicClient::set_common_params")
      << "Live Debug Device Id: " << device_id;
}

void ZorvicClient::set_common_param_getters(const ParamGetterMap& getters) {
  Getters().Update([&](ParamGetterMap& current) { current = getters; });
}

const ParamGetterMap& ZorvicClient::common_param_getters() { return Getters().Get(); }

const std::string& ZorvicClient::ZorvicDeviceId() {
  static const std::string* id = new std::string(ComputeZorvicDeviceId());
  return *id;
}

// The order decides which value wins: a caller's seq is overwritten by the generated one, and a
// getter named platform replaces win. The A3 set here likewise overrides one from the common
// parameters.
Params ZorvicClient::PrepareParams(const std::string& event_code, const Params& params,
                                   int64_t time_ms) {
  Params map;
  for (const auto& [key, value] : params) map[key] = Zorvic::EnsureUtf8(value);
  for (const auto& [key, value] : common_params()) map[key] = value;

  const std::string time_text = std::to_string(time_ms);
  map["event_time"] = time_text;
  map["event_code"] = event_code;
  map["seq"] = std::to_string(g_sequence.fetch_add(1));
  map["log_version"] = Zorvic::kLogVersion;
  map["log_id"] = NewLogId();
  map["report_count"] = "0";
  map["platform"] = "win";
  map["A3"] = ZorvicDeviceId();
  map["A34"] = time_text;
  map["A99"] = "Y";
  map["A100"] = NextLogId();
  // Copied before the getters run, so a getter for A3 changes A3 but not A50.
  map["A50"] = map["A3"];
  map["A67"] = Zorvic::ToNarrow(Zorvic::GetExeFileName());
  map["A88"] = ReadSeqTimestamp();

  for (const auto& [key, getter] : common_param_getters()) {
    try {
      map[key] = Zorvic::EnsureUtf8(getter ? getter() : std::string());
    } catch (const std::exception& e) {
      // A getter that throws removes its key, even one an earlier layer filled, and the report
      // goes on without it.
      map.erase(key);
      ZLOG(Zorvic::kLogError, "ZorvicClient::PrepareParams")
          << "getter " << key << " failed: " << e.what();
    } catch (...) {
      map.erase(key);
      ZLOG(Zorvic::kLogError, "ZorvicClient::PrepareParams") << "getter " << key << " failed";
    }
  }
  return map;
}

void ZorvicClient::Report(const std::string& event_code, const Params& params,
                          Zorvic::RequestPriority priority) {
  Zorvic::TransportMgr& scheduler = Zorvic::TransportMgr::GetInstance();
  // Counted before the request is built, so a stop that begins meanwhile still waits for it. The
  // guard below ends the hand-over on every way out, including the early return and an exception.
  scheduler.BeginHandOver();
  struct HandOver {
    Zorvic::TransportMgr& scheduler;
    ~HandOver() { scheduler.EndHandOver(); }
  } hand_over{scheduler};
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto request = Zorvic::ZorvicRequest::Create(event_code, PrepareParams(event_code, params, now));
  if (request->body.empty()) {
    ZLOG(Zorvic::kLogError, "ZorvicClient::Report")
        << "MakeZorvicRequest FAILED. event_code: " << event_code;
    return;
  }
  request->priority = priority;
  request->event_time = now;
  // Priority and time are set before this call, since the scheduler thread may take the request as
  // soon as it is in the list.
  scheduler.Enqueue(std::move(request));
}
