// GraphicInfoDetector: the process-wide description of the machine's graphics: the OpenGL
// vendor, renderer and version of a throw-away context, the normalised vendor, the driver of the
// adapter that renders OpenGL, a second adapter, and the number of adapters. The start-up probe
// thread triggers the first fetch; the report getters, the environment record and the diagnosis
// texts read it.
//
// Every result is kept as registry values under the product's Env\GraphicInfo key in HKLM, shared
// by the installer and the store client. The OpenGL context is probed again only when the
// executable's weekly mark (per user) is older than 7 days. The adapter list comes from the
// DirectX-style report (dxdiag_cards.h) and is gathered only inside the store client's process
// (an executable name containing "TolvaneStore"); every other process only reads what the store
// client stored.
//
// Thread-safe. Locks are taken in the order probe mutex, pending-cards mutex, detector mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "report/dxdiag_cards.h"

namespace report {

// "NVIDIA", "AMD", "Intel", "Qualcomm" (exact-case substring tests in that order on vendor, a
// blank and renderer), "Microsoft" (without regard to case), else "UNKNOWN".
std::string NormalizeGraphicsVendor(const std::string& vendor, const std::string& renderer);

class GraphicInfoDetector {
 public:
  // A copy of the detector's facts, taken with the detector mutex held.
  struct Facts {
    int32_t opengl_major = 0;
    int32_t opengl_minor = 0;
    std::string opengl_vendor;
    std::string opengl_renderer;
    std::string opengl_version;
    std::string vendor;
    std::string driver_version;
    std::string driver_publish_date;
    std::string second_vendor;
    std::string second_renderer;
    std::string second_driver_version;
    std::string second_driver_publish_date;
    int32_t card_count = 0;
    bool fetched = false;
  };

  // The process-wide detector for the running executable, created on first use. It is never
  // destroyed: detached probe threads may use it while the process exits.
  static GraphicInfoDetector& Instance();

  // A detector for the executable named `module_name` ("TolvaneStore.exe"); loads both caches.
  explicit GraphicInfoDetector(std::wstring module_name);
  // Sets cancel and waits for the adapter probe: the delayed one notices cancel within a second,
  // one that runs the report writer ends with the writer.
  ~GraphicInfoDetector();
  GraphicInfoDetector(const GraphicInfoDetector&) = delete;
  GraphicInfoDetector& operator=(const GraphicInfoDetector&) = delete;

  // The weekly rule: a stale mark probes the OpenGL context, saves the values and sets the mark
  // (whether or not the probe succeeded); then fetched is true. Blocks only on the probe mutex and
  // the probe itself, which is bounded.
  void FetchOpenglInfo();
  // FetchOpenglInfo, then waits until fetched is true (another thread's fetch may still run), at
  // most 30 seconds.
  void FetchOpenglInfoAndWait();

  Facts GetFacts() const;

  // The OpenGL probe (one at a time per process): on success the vendor, renderer, version (cut
  // before its first blank) and the newest core profile replace the fields; then cards that
  // arrived early are applied. A failed probe changes nothing.
  void ProbeOpenglContext();

  void LoadOpenglCache();
  void SaveOpenglCache();
  void LoadCardCache();
  void SaveCardCache();
  bool HasCardCountCache() const;

  // Hands adapters to the detector: parked while the OpenGL vendor is unknown, else matched.
  void HandCards(const std::vector<DxDiagCard>& cards);
  // Matches the cards once per detector (MatchDxDiagCards) and saves the adapter values.
  void ApplyDxDiagCards(const std::vector<DxDiagCard>& cards);
  // Starts the adapter probe that runs the report writer about 60 seconds from now, unless an
  // adapter probe was started already.
  void DelayGetSecondGraphicCardInfo();

  const std::wstring& module_name() const { return module_name_; }

 private:
  friend void MatchDxDiagCards(const std::vector<DxDiagCard>& cards, GraphicInfoDetector& d);

  bool IsStoreClient() const;
  void StartImmediateCardProbe();
  void SecondCardProbeTask();

  const std::wstring module_name_;

  std::mutex pending_mutex_;
  std::vector<DxDiagCard> pending_cards_;  // guarded by pending_mutex_

  mutable std::mutex mutex_;  // the detector mutex: guards everything below but the flags
  std::condition_variable fetched_condition_;
  Facts facts_;

  std::once_flag card_probe_once_;  // at most one adapter probe per detector
  std::once_flag match_once_;       // adapters matched once per detector
  // The adapter probe's task, immediate or delayed; the destructor waits for it.
  std::future<void> card_task_;
  std::atomic<bool> cancel_{false};
};

// Fills the detector's adapter fields from the cards that match its OpenGL vendor and saves them.
void MatchDxDiagCards(const std::vector<DxDiagCard>& cards, GraphicInfoDetector& detector);

}  // namespace report
