/*
 * Keeps one set of graphics facts that starts from the registry caches and is refreshed by two
 * probes: the OpenGL context and, in the store client, the adapter report. The two may finish in
 * either order, so adapters that arrive before the OpenGL vendor is known are parked, and the
 * OpenGL probe applies them when it ends. One once-flag limits the adapter probe to a single
 * start, another the matching to a single run. Facts are changed and copied under the detector
 * mutex, which the cache methods take themselves, so callers must not hold it when calling them.
 */
#include "report/graphic_info_detector.h"

#include <chrono>
#include <thread>

#include "base/duration_mark.h"
#include "base/product_paths.h"
#include "base/registry.h"
#include "base/system_helpers.h"
#include "base/text.h"
#include "platform/opengl_context.h"

namespace report {

namespace {

// 7 days x 24 x 3600 x 1000 = 604800000 milliseconds.
constexpr uint64_t kWeekMs = 604800000;
constexpr auto kOpenGlProbeTimeout = std::chrono::seconds(15);
constexpr auto kFetchWait = std::chrono::seconds(30);
constexpr int kSecondCardDelaySeconds = 60;
constexpr const wchar_t* kDxDiagKey = L"dxdiag.exe";
constexpr const char* kCardKeywords[] = {"NVIDIA", "AMD", "Intel", "Qualcomm", "Microsoft"};

std::wstring GraphicInfoKey(const std::wstring& sub_key) {
  return base::ProductPaths::Instance().GetEnvKey() + L"\\GraphicInfo\\" + sub_key;
}

std::string ReadString(const std::wstring& key, const wchar_t* name) {
  return base::WideToUtf8(base::RegReadString(base::HKEY_LOCAL_MACHINE, key, name, L""));
}

void WriteString(const std::wstring& key, const wchar_t* name, const std::string& value) {
  base::RegWriteString(base::HKEY_LOCAL_MACHINE, key, name, base::Utf8ToWide(value));
}

int32_t ReadNumber(const std::wstring& key, const wchar_t* name) {
  // Narrowing keeps the low 32 bits, which undoes the sign extension of WriteNumber: -1 is stored
  // as 64 one-bits and comes back as -1.
  return static_cast<int32_t>(base::RegReadQword(base::HKEY_LOCAL_MACHINE, key, name, 0));
}

void WriteNumber(const std::wstring& key, const wchar_t* name, int32_t value) {
  base::RegWriteQword(base::HKEY_LOCAL_MACHINE, key, name,
                      static_cast<uint64_t>(static_cast<int64_t>(value)));
}

uint64_t NowMs() {
  // Wall-clock time, because it is compared with a mark stored by an earlier run; a steady clock
  // has no epoch that holds across restarts.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// One mutex for the process instead of one per detector, so two detectors cannot probe OpenGL at
// the same time either.
std::mutex& ProbeMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

}  // namespace

std::string NormalizeGraphicsVendor(const std::string& vendor, const std::string& renderer) {
  const std::string text = vendor + " " + renderer;
  // The test has to respect case: "Intel Corporation" contains "ati", so a search without case
  // would report it as AMD before the Intel test is reached.
  auto has = [&text](const char* word) { return text.find(word) != std::string::npos; };
  if (has("NVIDIA")) return "NVIDIA";
  if (has("AMD") || has("ATI") || has("Radeon")) return "AMD";
  if (has("Intel")) return "Intel";
  if (has("Qualcomm")) return "Qualcomm";
  if (base::ContainsNoCase(text, std::string("Microsoft"))) return "Microsoft";
  return "UNKNOWN";
}

GraphicInfoDetector& GraphicInfoDetector::Instance() {
  static GraphicInfoDetector* detector = new GraphicInfoDetector(base::GetCurrentModuleName());
  return *detector;
}

GraphicInfoDetector::GraphicInfoDetector(std::wstring module_name)
    : module_name_(std::move(module_name)) {
  facts_.opengl_version = "0.0.0";
  LoadOpenglCache();
  LoadCardCache();
}

GraphicInfoDetector::~GraphicInfoDetector() {
  cancel_ = true;
  // The task uses this object's members through its captured pointer, so they must outlive it.
  // valid() is false when no adapter probe was started, and such a future must not be waited on.
  if (card_task_.valid()) card_task_.wait();
}

bool GraphicInfoDetector::IsStoreClient() const {
  return base::ContainsNoCase(module_name_, L"TolvaneStore");
}

void GraphicInfoDetector::FetchOpenglInfo() {
  const std::wstring mark_name = L"FetchOpenglInfo" + module_name_;
  const std::wstring duration_key = base::ProductPaths::Instance().product_key() + L"\\Duration";
  const uint64_t last = base::RegReadQword(base::HKEY_CURRENT_USER, duration_key, mark_name, 0);
  // A missing mark reads as 0 and so counts as stale. Adding to the mark instead of subtracting it
  // avoids unsigned wrap when the clock was set back: with a mark of 1000 and a time of 900 the
  // mark is still fresh, while 900 - 1000 would look like an enormous age.
  if (NowMs() <= last + kWeekMs) {
    bool delayed = false;
    {
      // The lock ends with this block because HasCardCountCache takes the same non-recursive
      // mutex; calling it inside would deadlock.
      std::lock_guard lock(mutex_);
      delayed =
          !facts_.opengl_renderer.empty() && facts_.second_renderer.empty() && IsStoreClient();
    }
    // An empty second renderer can mean a single adapter or a report that was never read. The
    // stored count tells them apart, so a machine already found to have one adapter does not run
    // the report again.
    if (delayed && !HasCardCountCache()) DelayGetSecondGraphicCardInfo();
  } else {
    ProbeOpenglContext();
    // After a failed probe this writes back the values the detector already held.
    SaveOpenglCache();
    base::DurationMark(mark_name).Mark();
    if (IsStoreClient()) StartImmediateCardProbe();
  }
  {
    std::lock_guard lock(mutex_);
    facts_.fetched = true;
  }
  fetched_condition_.notify_all();
}

void GraphicInfoDetector::FetchOpenglInfoAndWait() {
  FetchOpenglInfo();
  std::unique_lock lock(mutex_);
  // The predicate is tested before any sleep, so a notification sent before this point is not
  // lost.
  fetched_condition_.wait_for(lock, kFetchWait, [this] { return facts_.fetched; });
}

GraphicInfoDetector::Facts GraphicInfoDetector::GetFacts() const {
  std::lock_guard lock(mutex_);
  return facts_;
}

void GraphicInfoDetector::ProbeOpenglContext() {
  std::lock_guard probe(ProbeMutex());
  const auto context = platform::ProbeOpenGlContext(kOpenGlProbeTimeout);
  if (!context) return;
  {
    std::lock_guard lock(mutex_);
    // Without a core profile version the previous major and minor numbers stay, while the texts
    // below are replaced.
    if (context->core_version) {
      facts_.opengl_major = context->core_version->first;
      facts_.opengl_minor = context->core_version->second;
    }
    facts_.opengl_vendor = context->vendor;
    facts_.opengl_renderer = context->renderer;
    facts_.vendor = NormalizeGraphicsVendor(context->vendor, context->renderer);
    // "4.6.0 Example" becomes "4.6.0"; with no blank, find returns npos and substr keeps the whole
    // text.
    facts_.opengl_version = context->version.substr(0, context->version.find(' '));
  }
  // Taken only after the detector mutex is released. HandCards takes this mutex first and the
  // detector mutex second, so nesting them the other way round could deadlock.
  std::lock_guard pending(pending_mutex_);
  // The parked list is not cleared; a later probe may pass it on again, and the once-flag in
  // ApplyDxDiagCards makes that a no-op.
  if (!pending_cards_.empty()) ApplyDxDiagCards(pending_cards_);
}

void GraphicInfoDetector::LoadOpenglCache() {
  const std::wstring key = GraphicInfoKey(module_name_);
  std::lock_guard lock(mutex_);
  facts_.opengl_vendor = ReadString(key, L"OpenglVendor");
  facts_.opengl_renderer = ReadString(key, L"OpenglRenderer");
  facts_.opengl_version = ReadString(key, L"OpenglVersion");
  facts_.opengl_major = ReadNumber(key, L"OpenglMajorVersion");
  facts_.opengl_minor = ReadNumber(key, L"OpenglMinorVersion");
  // With nothing cached the vendor stays empty; normalising two empty texts would give "UNKNOWN",
  // as if a probe had found an unfamiliar vendor.
  if (!facts_.opengl_vendor.empty() || !facts_.opengl_renderer.empty()) {
    facts_.vendor = NormalizeGraphicsVendor(facts_.opengl_vendor, facts_.opengl_renderer);
  }
}

void GraphicInfoDetector::SaveOpenglCache() {
  const std::wstring key = GraphicInfoKey(module_name_);
  std::lock_guard lock(mutex_);
  WriteString(key, L"OpenglVendor", facts_.opengl_vendor);
  WriteString(key, L"OpenglRenderer", facts_.opengl_renderer);
  WriteString(key, L"OpenglVersion", facts_.opengl_version);
  WriteNumber(key, L"OpenglMajorVersion", facts_.opengl_major);
  WriteNumber(key, L"OpenglMinorVersion", facts_.opengl_minor);
}

void GraphicInfoDetector::LoadCardCache() {
  // A fixed key name instead of the executable's own, which is how other processes see the
  // adapters stored by the store client.
  const std::wstring key = GraphicInfoKey(kDxDiagKey);
  std::lock_guard lock(mutex_);
  facts_.driver_version = ReadString(key, L"OpenglDriverVersion");
  facts_.driver_publish_date = ReadString(key, L"OpenglDriverPublishDate");
  facts_.second_vendor = ReadString(key, L"SecondGCVendor");
  facts_.second_renderer = ReadString(key, L"SecondGCRenderer");
  facts_.second_driver_version = ReadString(key, L"SecondGCDriverVersion");
  facts_.second_driver_publish_date = ReadString(key, L"SecondGCDriverPublishDate");
  const uint64_t count = base::RegReadQword(base::HKEY_LOCAL_MACHINE, key, L"GraphicCardCount", 0);
  // An absent value reads as 0 and, like a stored 0 or 1, yields one adapter.
  facts_.card_count = count >= 2 ? static_cast<int32_t>(count) : 1;
}

void GraphicInfoDetector::SaveCardCache() {
  const std::wstring key = GraphicInfoKey(kDxDiagKey);
  std::lock_guard lock(mutex_);
  const std::pair<const wchar_t*, const std::string*> texts[] = {
      {L"OpenglDriverVersion", &facts_.driver_version},
      {L"OpenglDriverPublishDate", &facts_.driver_publish_date},
      {L"SecondGCVendor", &facts_.second_vendor},
      {L"SecondGCRenderer", &facts_.second_renderer},
      {L"SecondGCDriverVersion", &facts_.second_driver_version},
      {L"SecondGCDriverPublishDate", &facts_.second_driver_publish_date},
  };
  for (const auto& [name, value] : texts) {
    // Empty texts are skipped, so a value stored earlier survives. The count below is written
    // regardless, and its presence is what HasCardCountCache looks for.
    if (!value->empty()) WriteString(key, name, *value);
  }
  WriteNumber(key, L"GraphicCardCount", facts_.card_count);
}

bool GraphicInfoDetector::HasCardCountCache() const {
  std::lock_guard lock(mutex_);
  // Asks the registry because facts_.card_count is at least 1 once the cache is loaded and cannot
  // show that no count was stored.
  return base::RegHasQwordValue(GraphicInfoKey(kDxDiagKey), L"GraphicCardCount");
}

void GraphicInfoDetector::HandCards(const std::vector<DxDiagCard>& cards) {
  // Held across both the vendor check and the parking. If the OpenGL probe sets the vendor just
  // after the check, it must wait here for the list to be parked and then finds it; without this
  // the cards could be missed by both sides.
  std::unique_lock pending(pending_mutex_);
  bool vendor_known;
  {
    std::lock_guard lock(mutex_);
    vendor_known = !facts_.opengl_vendor.empty();
  }
  if (!vendor_known) {
    pending_cards_ = cards;
    return;
  }
  pending.unlock();
  ApplyDxDiagCards(cards);
}

void GraphicInfoDetector::ApplyDxDiagCards(const std::vector<DxDiagCard>& cards) {
  const std::vector<DxDiagCard> copy = cards;
  // The first call uses up the flag even when the list is empty or no vendor keyword is found;
  // later lists are then ignored.
  std::call_once(match_once_, [&] { MatchDxDiagCards(copy, *this); });
}

void GraphicInfoDetector::StartImmediateCardProbe() {
  std::call_once(card_probe_once_, [this] {
    // The future is kept because the destructor of one returned by std::async waits for its task;
    // dropping it would make the fetch block until the report is read.
    card_task_ = std::async(std::launch::async, [this] { HandCards(RunDxDiag(module_name_)); });
  });
}

void GraphicInfoDetector::DelayGetSecondGraphicCardInfo() {
  // Shares its flag with the immediate probe, so whichever is requested first is the only one to
  // run.
  std::call_once(card_probe_once_, [this] {
    card_task_ = std::async(std::launch::async, [this] { SecondCardProbeTask(); });
  });
}

void GraphicInfoDetector::SecondCardProbeTask() {
  for (int i = 0; i < kSecondCardDelaySeconds; ++i) {
    if (cancel_) return;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // Catches a cancel set during the last sleep, before the report writer is started.
  if (cancel_) return;
  HandCards(RunDxDiag(module_name_));
}

void MatchDxDiagCards(const std::vector<DxDiagCard>& cards, GraphicInfoDetector& d) {
  if (cards.empty()) return;
  {
    std::lock_guard lock(d.mutex_);
    const char* keyword = nullptr;
    for (const char* k : kCardKeywords) {
      if (base::ContainsNoCase(d.facts_.opengl_vendor, std::string(k)) ||
          base::ContainsNoCase(d.facts_.opengl_renderer, std::string(k))) {
        keyword = k;
        break;
      }
    }
    // Leaves without saving, so no adapter count is stored and a later run can still probe.
    if (!keyword) return;
    // The list's size stands for "no match"; the driver fields then keep their present values.
    size_t matched = cards.size();
    for (size_t i = 0; i < cards.size(); ++i) {
      if (base::ContainsNoCase(cards[i].card_name, std::string(keyword)) ||
          base::ContainsNoCase(cards[i].manufacturer, std::string(keyword))) {
        matched = i;
        break;
      }
    }
    if (matched < cards.size()) {
      d.facts_.driver_version = cards[matched].driver_version;
      d.facts_.driver_publish_date = cards[matched].driver_date;
    }
    if (cards.size() >= 2) {
      // Picks the first adapter that is not the matched one: a match at 0 gives index 1, while a
      // match at 1 or later, or no match, gives index 0.
      const DxDiagCard& other = cards[matched == 0 ? 1 : 0];
      d.facts_.second_vendor = other.manufacturer;
      d.facts_.second_renderer = other.card_name;
      d.facts_.second_driver_version = other.driver_version;
      d.facts_.second_driver_publish_date = other.driver_date;
      d.facts_.card_count = 2;
    }
  }
  // Called after the block has released the detector mutex, since SaveCardCache locks it again.
  d.SaveCardCache();
}

}  // namespace report
