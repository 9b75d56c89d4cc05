#include "zorvic/zorvic_client.h"

#include <mutex>

#include "zorvic/machine_id.h"
#include "zorvic/transport_mgr.h"

namespace {

std::mutex& ConfigMutex() {
  static std::mutex mutex;
  return mutex;
}

ZorvicConfig& ActiveConfig() {
  static ZorvicConfig config;
  return config;
}

}  // namespace

void ZorvicClient::InitSDK(const ZorvicConfig& config) {
  {
    std::lock_guard lock(ConfigMutex());
    ActiveConfig() = config;
  }
  TransportMgr::GetInstance().Start(config.stop_timeout_ms);
}

void ZorvicClient::UninitSDK() { TransportMgr::GetInstance().Stop(); }

void ZorvicClient::Report(const std::string& code, const base::ReportParams& params,
                          Zorvic::RequestPriority priority) {
  TransportMgr::GetInstance().Enqueue(code, params, priority);
}

const std::string& ZorvicClient::ZorvicDeviceId() {
  static const std::string id = ComputeZorvicDeviceId();
  return id;
}

ZorvicConfig ZorvicClient::config() {
  std::lock_guard lock(ConfigMutex());
  return ActiveConfig();
}
