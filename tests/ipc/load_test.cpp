// Load: eight client processes and a process in the installer's place exchange messages as fast
// as their windows allow, some clients are killed and started again on the way, and this process
// keeps querying the installer's place throughout. Lasts TOLVANE_IPC_LOAD_SECONDS (default 40).
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "ipc/ipc_manager.h"
#include "ipc/ipc_query.h"
#include "ipc_fixture.h"
#include "support/sanitizer.h"

namespace {

using ipc::ClientType;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Puts the messaging under sustained load and then checks the books of both sides. The run length
// is read from the environment, and a value below 5 or one that is no number gives 5 seconds. One
// peer serves as installer and eight more send to it, while this thread queries it about every 100
// ms and, between queries, kills and replaces three clients. At the end the surviving clients' own
// totals are set against the server's last statistics, and the peaks of threads and memory are
// taken over all its statistics lines.
int LoadSeconds() {
  const char* value = std::getenv("TOLVANE_IPC_LOAD_SECONDS");
  return value ? std::max(5, std::atoi(value)) : 40;
}

struct ServerStats {
  uint64_t received = 0, duplicates = 0, broken = 0, threads = 0, rss_kb = 0;
};

// Expects a leading word and then five numbers in this fixed order. A number missing from the line
// ends up as 0.
ServerStats ParseStats(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  ServerStats s;
  in >> word >> s.received >> s.duplicates >> s.broken >> s.threads >> s.rss_kb;
  return s;
}

class IpcLoadTest : public ipc_test::IpcFixture {};

TEST_F(IpcLoadTest, ClientsComeAndGoAndEveryMessageArrivesOnceAndWhole) {
  const int seconds = LoadSeconds();
  auto server = StartPeer({"load-server", "10008"});
  // Clients address the server as soon as they start, so it has to be up first.
  ASSERT_TRUE(server->WaitLine("ready", 10s));
  ipc::IpcManager::Instance().Init(ClientType::VaskelAppstore);

  const int types[] = {10004, 10005, 10009, 10010, 10013, 10014, 20002, 30001};
  // A killed client stays in the vector and is only marked, so that the final count can skip it.
  struct Client {
    std::unique_ptr<testing_support::PeerProcess> process;
    int id;
    bool killed = false;
  };
  std::vector<Client> clients;
  const auto start = Clock::now();
  auto start_client = [&](int type, int id, int run_seconds) {
    // Growing the vector can move its elements, so no reference into `clients` may be used after
    // this call.
    clients.push_back({StartPeer({"load", std::to_string(type), "10008",
                                  std::to_string(run_seconds), std::to_string(id)}),
                       id});
    EXPECT_TRUE(clients.back().process->WaitLine("ready", 10s)) << id;
  };
  for (int i = 0; i < 8; ++i) start_client(types[i], i, seconds);

  // Three clients are killed by their pid on the way and started again under new ids.
  const double kill_points[] = {0.25, 0.5, 0.75};
  size_t next_kill = 0;
  uint64_t queries = 0, unanswered = 0;
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    // The number differs in each query, so a late answer to an earlier one would not match and
    // would count as unanswered.
    const json request = {{"probe", queries}};
    const ipc::QueryResult result =
        ipc::IpcQuerier::QuerySync(ClientType::Installer, 7001, request, 3000, true);
    ++queries;
    if (result.status != ipc::kQueryOk || result.reply != request) ++unanswered;
    const double done = std::chrono::duration<double>(Clock::now() - start).count() / seconds;
    if (next_kill < std::size(kill_points) && done >= kill_points[next_kill]) {
      // Picks clients 1, 3 and 5. Replacements are appended from index 8 on and are never picked
      // themselves.
      Client& victim = clients[1 + 2 * next_kill];
      victim.process->Kill();
      // Has to be set before `start_client`, which can leave `victim` dangling.
      victim.killed = true;
      // The replacement runs only for what is left: in a 40 second run, a kill at 0.25 leaves 40 -
      // 10 = 30 seconds.
      const int left = seconds - static_cast<int>(done * seconds);
      start_client(types[1 + 2 * next_kill], 100 + static_cast<int>(next_kill), std::max(1, left));
      ++next_kill;
    }
    std::this_thread::sleep_for(100ms);
  }

  uint64_t sent = 0;
  for (Client& client : clients) {
    if (client.killed) continue;
    // Clients count their run time from their own start, which is later than `start`, so they can
    // finish after the loop; the long wait allows for that.
    const std::string line = client.process->WaitLine("load ", 60s).value_or("");
    ASSERT_FALSE(line.empty()) << "client " << client.id << " never finished";
    std::istringstream in(line);
    std::string word;
    // The labels between the numbers are read into `word` and dropped, so only the order of the
    // fields counts.
    int id = 0;
    uint64_t n_sent = 0, acked = 0, lost = 0, n_queries = 0, failed = 0, unsent = 0;
    in >> word >> id >> word >> n_sent >> word >> acked >> word >> lost >> word >> n_queries >>
        word >> failed >> word >> unsent;
    EXPECT_GT(n_sent, 0u) << line;
    EXPECT_EQ(lost, 0u) << line;
    EXPECT_EQ(failed, 0u) << line;
    EXPECT_EQ(unsent, 0u) << line;
    EXPECT_EQ(acked, n_sent) << line;
    sent += n_sent;
  }
  EXPECT_EQ(unanswered, 0u) << "of " << queries << " queries to the installer's place";

  // Sent only after the surviving clients have reported; a server that left earlier would leave
  // their messages unacknowledged.
  server->Write("exit");
  const auto stats = server->LinesWith("stats ");
  ASSERT_FALSE(stats.empty());
  const ServerStats first = ParseStats(stats.front());
  const ServerStats last = ParseStats(stats.back());
  uint64_t max_threads = 0, max_rss = 0;
  // Peaks are taken over all lines, because threads or memory that came and went would not show in
  // the last one.
  for (const std::string& line : stats) {
    const ServerStats s = ParseStats(line);
    max_threads = std::max(max_threads, s.threads);
    max_rss = std::max(max_rss, s.rss_kb);
  }
  // At least, not exactly: the server also counted messages from the killed clients, which are not
  // in `sent`.
  EXPECT_GE(last.received, sent) << "messages of the surviving clients went missing";
  EXPECT_EQ(last.duplicates, 0u);
  EXPECT_EQ(last.broken, 0u);
  // The handlers' bound, the process's own few threads, and handler threads that have given their
  // place back and are ending.
  EXPECT_LE(max_threads, static_cast<uint64_t>(ipc::HandlerThreads::kMaxRunning + 32));
  // A sanitizer's own bookkeeping (ASan's quarantine of freed memory) grows past any bound here.
  if (!testing_support::UnderSanitizer()) {
    // The limit is on growth: 256 * 1024 kB, that is 256 MiB, above the first sample.
    EXPECT_LT(max_rss, first.rss_kb + 256 * 1024) << "the installer's place grew without bound";
  }
  RecordProperty("messages", std::to_string(last.received));
  RecordProperty("queries", std::to_string(queries));
  std::printf(
      "load: %llu messages received, %llu queries answered, at most %llu threads, "
      "%llu kB resident at most\n",
      static_cast<unsigned long long>(last.received),
      static_cast<unsigned long long>(queries - unanswered),
      static_cast<unsigned long long>(max_threads), static_cast<unsigned long long>(max_rss));
}

}  // namespace
