// The load test's two roles.
//
// ipc_peer load-server <own type>: stands where the installer stands. Counts every message 7001
// per (client, seq), checks that it is whole, acknowledges it with message 7002 to its sender's
// type, answers query 7001 with the request itself, and prints twice a second
// "stats <received> <duplicates> <broken> <threads> <rss_kb>".
//
// ipc_peer load <own type> <server type> <seconds> <client id>: for that long, keeps a window of
// unacknowledged messages of random sizes in flight to the server and queries it in between,
// then prints "load <id> sent <n> acked <n> lost <n> queries <n> failed <n> unsent <n>".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "ipc/ipc_manager.h"
#include "ipc/ipc_query.h"

namespace {

using ipc::ClientType;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int32_t kLoadMessage = 7001;
constexpr int32_t kLoadAck = 7002;
constexpr int32_t kLoadQuery = 7001;
// The client stops sending while this many messages await their acknowledgement.
constexpr size_t kWindow = 8;

// The same size and seed give the same text, so a receiver can rebuild it instead of being sent a
// checksum. Seed 1 gives offsets 1, 8, 15, which is "bip".
std::string Blob(size_t size, unsigned seed) {
  std::string blob(size, 'a');
  for (size_t i = 0; i < size; ++i) blob[i] = static_cast<char>('a' + (seed + i * 7) % 26);
  return blob;
}

// Checks the length against the separate size field first, then the content against a rebuilt
// blob. A missing field makes at() throw.
bool BlobIsWhole(const json& data) {
  const std::string& blob = data.at("blob").get_ref<const std::string&>();
  return blob.size() == data.at("size").get<size_t>() &&
         blob == Blob(blob.size(), data.at("seed").get<unsigned>());
}

// Returns the rest of the line from its first digit, so a value with a unit keeps it: "VmRSS:
// 1234 kB" gives "1234 kB". Gives "0" when no line starts with `name`.
std::string StatusField(const char* name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name, 0) == 0) return line.substr(line.find_first_of("0123456789"));
  }
  return "0";
}

void Print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  // Output to a pipe is buffered in blocks, so without the flush a reader would not see the line
  // when it is printed.
  std::fflush(stdout);
}

}  // namespace

int RunLoadServer(int argc, char** argv) {
  if (argc < 3) return 2;
  const auto own = static_cast<ClientType>(std::stoi(argv[2]));
  std::mutex mutex;
  std::set<std::pair<int64_t, int64_t>> seen;
  std::atomic<uint64_t> received{0}, duplicates{0}, broken{0};
  ipc::IpcManager& manager = ipc::IpcManager::Instance();
  // Both handlers are registered before Init, so they are in place when messaging starts. This one
  // refers to locals of this function, which therefore have to outlive its last run.
  manager.msg_handler->RegisterHandler(
      {kLoadMessage, [&](std::shared_ptr<ipc::IpcPacket> p) {
         ++received;
         const json& d = p->data;
         if (!BlobIsWhole(d)) ++broken;
         const auto key = std::make_pair(d.at("id").get<int64_t>(), d.at("seq").get<int64_t>());
         bool fresh;
         {
           std::lock_guard<std::mutex> lock(mutex);
           // insert reports false for a pair already in the set, which marks a second delivery of
           // the same message.
           fresh = seen.insert(key).second;
         }
         if (!fresh) ++duplicates;
         // Broken and repeated messages are acknowledged too; the counters alone record them.
         auto ack = std::make_shared<ipc::IpcPacket>(own, p->from, kLoadAck,
                                                     json{{"seq", key.second}}, false);
         ipc::Send(ack, true);
         return true;
       }});
  manager.query_responser->RegisterHandler(
      {kLoadQuery, [](const json& request) { return request; }});
  manager.Init(own);
  Print("ready");
  std::atomic<bool> done{false};
  std::thread stats([&] {
    while (!done) {
      Print("stats " + std::to_string(received.load()) + " " + std::to_string(duplicates.load()) +
            " " + std::to_string(broken.load()) + " " + StatusField("Threads:") + " " +
            StatusField("VmRSS:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  // Holds the main thread until "exit" or the end of standard input; other lines are ignored.
  for (std::string line; std::getline(std::cin, line) && line != "exit";) {
  }
  // The stats thread may be in its pause, so the join can take up to about half a second.
  done = true;
  stats.join();
  manager.Uninit();
  return 0;
}

int RunLoadClient(int argc, char** argv) {
  if (argc < 6) return 2;
  const auto own = static_cast<ClientType>(std::stoi(argv[2]));
  const auto server = static_cast<ClientType>(std::stoi(argv[3]));
  const auto seconds = std::chrono::seconds(std::stoi(argv[4]));
  const int64_t id = std::stoll(argv[5]);

  std::mutex mutex;
  std::condition_variable acked_cv;
  std::map<int64_t, Clock::time_point> outstanding;
  uint64_t acked = 0;
  ipc::IpcManager& manager = ipc::IpcManager::Instance();
  manager.msg_handler->RegisterHandler({kLoadAck, [&](std::shared_ptr<ipc::IpcPacket> p) {
                                          std::lock_guard<std::mutex> lock(mutex);
                                          // erase returns 0 for a repeated acknowledgement or one
                                          // for a message already given up as lost, so neither
                                          // raises the count.
                                          if (outstanding.erase(p->data.at("seq").get<int64_t>())) {
                                            ++acked;
                                          }
                                          acked_cv.notify_all();
                                          return true;
                                        }});
  manager.Init(own);
  Print("ready");

  // Seeding from the id gives each client its own random sequence, the same one on every run.
  std::mt19937 random(static_cast<unsigned>(id * 7919));
  // Mostly small messages, some that need chunk storage, a few long ones.
  auto random_size = [&] {
    // Of ten picks, five give 0 to 47 bytes, four give 64 to 4063 and one gives 4096 to 64095.
    const unsigned pick = random() % 10;
    if (pick < 5) return static_cast<size_t>(random() % 48);
    if (pick < 9) return static_cast<size_t>(64 + random() % 4000);
    return static_cast<size_t>(4096 + random() % 60000);
  };
  uint64_t sent = 0, lost = 0, queries = 0, failed = 0, unsent = 0;
  int64_t seq = 0;
  const auto end = Clock::now() + seconds;
  while (Clock::now() < end) {
    // Refills the window. The mutex is released before each send, so the acknowledgement handler
    // can shrink the window meanwhile.
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (outstanding.size() >= kWindow) break;
      }
      const size_t size = random_size();
      const unsigned seed = random();
      json data = {
          {"id", id}, {"seq", seq}, {"seed", seed}, {"size", size}, {"blob", Blob(size, seed)}};
      auto packet = std::make_shared<ipc::IpcPacket>(own, server, kLoadMessage, data, false);
      {
        // Recorded before the send because the acknowledgement can arrive before Send returns.
        // Recorded afterwards, the entry would miss its acknowledgement and later count as lost.
        std::lock_guard<std::mutex> lock(mutex);
        outstanding[seq] = Clock::now();
      }
      if (ipc::Send(packet, true)) {
        ++sent;
      } else {
        // A message that could not be sent will get no acknowledgement, so it leaves the window
        // and counts as unsent, not lost. Its sequence number is still used up.
        std::lock_guard<std::mutex> lock(mutex);
        outstanding.erase(seq);
        ++unsent;
      }
      ++seq;
    }
    const unsigned seed = random();
    const json request = {{"id", id}, {"q", queries}, {"blob", Blob(random_size(), seed)}};
    ++queries;
    const ipc::QueryResult result =
        ipc::IpcQuerier::QuerySync(server, kLoadQuery, request, 3000, true);
    // The server echoes the request, so any difference in the reply is a failure just like a bad
    // status.
    if (result.status != ipc::kQueryOk || result.reply != request) ++failed;
    std::unique_lock<std::mutex> lock(mutex);
    // A brief pause that gives acknowledgements a chance to come in. An early or spurious wake-up
    // does no harm, as the outer loop checks the window again.
    acked_cv.wait_for(lock, std::chrono::milliseconds(1));
    const auto now = Clock::now();
    for (auto it = outstanding.begin(); it != outstanding.end();) {
      // Giving up after five seconds frees the slot; otherwise eight lost messages would fill the
      // window and stop all sending.
      if (now - it->second > std::chrono::seconds(5)) {
        ++lost;
        it = outstanding.erase(it);
      } else {
        ++it;
      }
    }
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Messages sent just before the end get up to five more seconds; whatever is still outstanding
    // then is lost.
    acked_cv.wait_for(lock, std::chrono::seconds(5), [&] { return outstanding.empty(); });
    lost += outstanding.size();
  }
  // Called with the mutex free, since the acknowledgement handler needs it to finish.
  manager.Uninit();
  std::lock_guard<std::mutex> lock(mutex);
  Print("load " + std::to_string(id) + " sent " + std::to_string(sent) + " acked " +
        std::to_string(acked) + " lost " + std::to_string(lost) + " queries " +
        std::to_string(queries) + " failed " + std::to_string(failed) + " unsent " +
        std::to_string(unsent));
  return 0;
}
