/*
 * Runs a collector inside the test, writes its port into machine.json and turns the events it
 * received into sorted JSON reports. The constructor starts the server, points the machine at it
 * and only then enters the object in a global list; the free wait functions go to the last entry
 * of that list. Reports() builds its list anew from the server's events on each call, and the
 * filtered and waiting variants are built on it.
 */
#include "support/reports.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/machine.h"
#include "zorvic/packets.h"

namespace testing_support {
namespace {

// Reads, changes and rewrites the whole file, so the other facts and services survive. A missing
// file, text that does not parse (the false turns exceptions off) or JSON that is not an object
// starts from an empty object.
void WriteCollectorService(int port) {
  const auto path = platform::MachineFile("machine.json");
  nlohmann::json facts = nlohmann::json::object();
  if (std::ifstream in(path); in) {
    std::stringstream text;
    text << in.rdbuf();
    facts = nlohmann::json::parse(text.str(), nullptr, false);
    if (!facts.is_object()) facts = nlohmann::json::object();
  }
  facts["services"]["collector_host"] = "127.0.0.1";
  facts["services"]["collector_port"] = port;
  // Written beside and renamed, so a reader in another process never sees half a file.
  const auto temp = path.string() + ".tmp";
  // The unnamed stream ends with this statement, which flushes and closes the file before the
  // rename.
  std::ofstream(temp) << facts.dump(2);
  std::filesystem::rename(temp, path);
}

// The collectors alive, the latest last.
std::mutex g_collectors_mutex;
// Pointers are not owned: the constructor adds each one and the destructor takes it out, both
// under the mutex.
std::vector<TestCollector*> g_collectors;

// The lock covers the lookup only; the reference is good for as long as that collector lives.
TestCollector& Latest() {
  std::lock_guard lock(g_collectors_mutex);
  if (g_collectors.empty()) throw std::logic_error("no TestCollector: make one in the test");
  return *g_collectors.back();
}

// A missing key or a value that is not a string counts as 0, as does text without leading digits.
int64_t Number(const nlohmann::json& params, const char* key) {
  if (!params.contains(key) || !params[key].is_string()) return 0;
  return std::atoll(params[key].get<std::string>().c_str());
}

}  // namespace

struct TestCollector::LogLines {
  std::mutex mutex;
  std::vector<std::string> lines;
};

TestCollector::TestCollector(collector::Answer answer, int32_t verdict)
    : log_(std::make_shared<LogLines>()) {
  collector::Options options;
  options.private_key_file = TOLVANE_COLLECTOR_KEY_FILE;
  options.answer = answer;
  options.verdict = verdict;
  // Captures the shared pointer rather than this, so the callback can still store lines safely
  // whatever becomes of the TestCollector.
  options.log = [log = log_](const std::string& line) {
    std::lock_guard lock(log->mutex);
    log->lines.push_back(line);
  };
  std::string error;
  server_ = collector::Collector::Start(options, &error);
  if (!server_) throw std::runtime_error("cannot start the test collector: " + error);
  PointMachine();
  // Registration comes last because a constructor that throws runs no destructor, and an earlier
  // entry would be left dangling.
  std::lock_guard lock(g_collectors_mutex);
  g_collectors.push_back(this);
}

TestCollector::~TestCollector() {
  std::lock_guard lock(g_collectors_mutex);
  // Searches by address since collectors may end in any order. When the latest goes, the one
  // before it becomes the latest, but machine.json is not rewritten.
  g_collectors.erase(std::find(g_collectors.begin(), g_collectors.end(), this));
}

void TestCollector::PointMachine() const { WriteCollectorService(server_->port()); }

std::vector<nlohmann::json> TestCollector::Reports() const {
  std::vector<nlohmann::json> out;
  for (const auto& event : server_->Events()) out.push_back(event.ToJson());
  // The sequence is compared as a number: at the same time "9" comes before "10", which a text
  // comparison would reverse. Full ties keep the order the server gave.
  std::stable_sort(out.begin(), out.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    const int64_t ta = a["event_time"].get<int64_t>(), tb = b["event_time"].get<int64_t>();
    if (ta != tb) return ta < tb;
    return Number(a["params"], "seq") < Number(b["params"], "seq");
  });
  return out;
}

std::vector<nlohmann::json> TestCollector::Reports(const std::string& code) const {
  std::vector<nlohmann::json> out;
  for (auto& report : Reports()) {
    if (report["code"] == code) out.push_back(std::move(report));
  }
  return out;
}

std::vector<nlohmann::json> TestCollector::WaitForReports(size_t count,
                                                          std::chrono::seconds timeout) {
  server_->WaitForEvents(count, timeout);
  return Reports();
}

std::vector<nlohmann::json> TestCollector::WaitForReportsWhere(
    size_t count, const std::function<bool(const nlohmann::json&)>& keep) {
  // The deadline is fixed once, so events that keep arriving but do not match cannot extend the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::vector<nlohmann::json> out;
    for (auto& report : Reports()) {
      if (keep(report)) out.push_back(std::move(report));
    }
    if (out.size() >= count || std::chrono::steady_clock::now() >= deadline) return out;
    // Sleeps until one more event than now is there, of any kind: with 4 received it waits for the
    // fifth. An event that slips in between the check above and this count costs at most 50 ms.
    server_->WaitForEvents(server_->Events().size() + 1, std::chrono::milliseconds(50));
  }
}

std::vector<std::string> TestCollector::Log() const {
  std::lock_guard lock(log_->mutex);
  return log_->lines;
}

std::vector<nlohmann::json> WaitForReports(size_t count) { return Latest().WaitForReports(count); }

std::vector<nlohmann::json> WaitForReportsWhere(
    size_t count, const std::function<bool(const nlohmann::json&)>& keep) {
  return Latest().WaitForReportsWhere(count, keep);
}

std::vector<std::string> SortedCodes(const std::vector<nlohmann::json>& reports) {
  std::vector<std::string> codes;
  for (const auto& report : reports) codes.push_back(report["code"].get<std::string>());
  std::sort(codes.begin(), codes.end());
  return codes;
}

std::string Travelled(const std::string& value) { return Zorvic::EscapeParamValue(value); }

nlohmann::json FirstReport(const std::vector<nlohmann::json>& reports, const std::string& code) {
  for (const auto& report : reports) {
    if (report["code"] == code) return report;
  }
  return nullptr;
}

// Changes only the host and port entries; a live collector keeps running, and its PointMachine()
// brings uploads back.
void PointMachineAtNoCollector() { WriteCollectorService(1); }

testing::AssertionResult ParamsInclude(const nlohmann::json& params,
                                       const nlohmann::json& expected) {
  for (const auto& [key, value] : expected.items()) {
    // Checked first because indexing a const object with a missing key is undefined in
    // nlohmann::json. Extra keys in params are ignored.
    if (!params.contains(key)) return testing::AssertionFailure() << "no parameter " << key;
    if (params[key] != value) {
      return testing::AssertionFailure()
             << "parameter " << key << " is " << params[key] << ", not " << value;
    }
  }
  return testing::AssertionSuccess();
}

}  // namespace testing_support
