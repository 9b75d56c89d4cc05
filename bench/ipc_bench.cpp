// Round trips between two processes through a Unix-domain socket pair, through the raw
// shared-memory channel, and through ipc::Send, for messages of 16 B, 1 KiB, 16 KiB and 64 KiB:
// the latency of one round trip (median and p99) and the round trips per second with 16 in
// flight, each with its ratio to the socket pair measured in the same run.
//
//   build/bench/ipc_bench [round trips per size, default 2000]
//
// Runs in a machine root of its own (a temporary folder) unless TOLVANE_MACHINE_ROOT is set.
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/system_helpers.h"
#include "ipc/ipc_manager.h"
#include "ipc/shm/shm_channel.h"

namespace {

using Clock = std::chrono::steady_clock;

// The order matters: each transport returns one Figures per entry in this order, and main looks
// the results up by the same index.
constexpr size_t kSizes[] = {16, 1024, 16 * 1024, 64 * 1024};
constexpr int kWindow = 16;
// Round trips made before each size's timing starts; their times are thrown away.
constexpr int kWarmup = 200;
constexpr int32_t kEcho = 1;  // the message id of the ipc::Send round trips

struct Figures {
  double median_us = 0;
  double p99_us = 0;
  double per_second = 0;  // round trips per second with kWindow in flight
};

// One transport as the client sees it: send one message of `size` bytes, wait for one reply.
struct Client {
  std::function<void(const std::string&)> send;
  // Blocks for one reply and uses up just that one, so sends and receives can be paired by count.
  std::function<void()> receive;
};

// Times one size in two passes over the same client: first one message at a time for latency, then
// with a full window for throughput. Each pass receives as many replies as it sent, so none is
// left over for the next pass or size.
Figures Measure(Client& client, size_t size, int round_trips) {
  const std::string message(size, 'm');
  for (int i = 0; i < kWarmup; ++i) {
    client.send(message);
    client.receive();
  }
  std::vector<double> latencies;
  latencies.reserve(round_trips);
  for (int i = 0; i < round_trips; ++i) {
    const auto start = Clock::now();
    client.send(message);
    client.receive();
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(latencies.begin(), latencies.end());
  Figures f;
  // With 2000 samples this picks sorted index 1000 and the p99 below picks index 1980. With 100
  // samples p99 is index 99, the slowest trip.
  f.median_us = latencies[latencies.size() / 2];
  f.p99_us = latencies[latencies.size() * 99 / 100];

  const auto start = Clock::now();
  int in_flight = 0;
  for (int sent = 0; sent < round_trips; ++sent) {
    // With the window full, one reply must come back before the next send: message 17 waits for
    // the first reply. Without this bound the sends could outrun the transport's buffers.
    if (in_flight == kWindow) {
      client.receive();
      --in_flight;
    }
    client.send(message);
    ++in_flight;
  }
  while (in_flight-- > 0) client.receive();
  // The clock stops after the last replies are drained, so the rate covers whole round trips and
  // not just sends.
  f.per_second = round_trips / std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

// Runs `serve` in a child process; returns its pid.
pid_t Fork(const std::function<void()>& serve) {
  // Empties the stdio buffer before the process is copied, so the child holds no pending output
  // that could be printed twice.
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    serve();
    // Ends the child here, without running the exit handlers and static destructors it inherited,
    // and keeps it from returning into the parent's benchmark code.
    _exit(0);
  }
  return pid;
}

// Blocks until the child ends, so the caller must first give the child its signal to stop.
void Reap(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
}

// ----- socket pair -----

std::vector<Figures> SocketPair(int round_trips) {
  int fds[2];
  // SOCK_SEQPACKET keeps message boundaries, so one recv yields one whole message and no framing
  // is needed.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) return {};
  // A full window of the largest size is 16 x 64 KiB = 1 MiB in each direction. The kernel may
  // grant less than the size asked for here.
  const int buffer = 4 * 1024 * 1024;
  for (int fd : fds) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  }
  const pid_t child = Fork([&] {
    // The child must drop its copy of the parent's end; while it held one, recv would not report
    // the end of the stream when the parent closes.
    close(fds[0]);
    std::vector<char> data(128 * 1024);
    for (;;) {
      const ssize_t n = recv(fds[1], data.data(), data.size(), 0);
      if (n <= 0) return;
      if (send(fds[1], data.data(), static_cast<size_t>(n), 0) != n) return;
    }
  });
  close(fds[1]);
  std::vector<char> reply(128 * 1024);
  Client client{[&](const std::string& m) { (void)send(fds[0], m.data(), m.size(), 0); },
                [&] { (void)recv(fds[0], reply.data(), reply.size(), 0); }};
  std::vector<Figures> figures;
  for (size_t size : kSizes) figures.push_back(Measure(client, size, round_trips));
  // Makes the child's recv return 0, which ends its echo loop. It has to come before Reap, which
  // would otherwise wait forever.
  close(fds[0]);
  Reap(child);
  return figures;
}

// ----- raw channel -----

std::vector<Figures> RawChannel(int round_trips) {
  // The child echoes every message of "bench_ping" on "bench_pong" and ends on a 1-byte message.
  std::atomic<bool>* ready = static_cast<std::atomic<bool>*>(
      mmap(nullptr, sizeof(std::atomic<bool>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
           -1, 0));
  // Built in shared memory before the fork, so both processes see one flag. An ordinary variable
  // would be copied, and the parent would never see the child's store.
  new (ready) std::atomic<bool>(false);
  const pid_t child = Fork([&] {
    ipc::shm::ShmChannel ping, pong;
    // In both processes connect(true) goes with the channel that is received from and
    // connect(false) with the one that is sent to.
    ping.open("bench_ping", false);
    ping.connect(true);
    pong.open("bench_pong", false);
    pong.connect(false);
    *ready = true;
    for (;;) {
      ipc::shm::ShmBuffer m = ipc::shm::recv(&ping, 10000);
      // An empty buffer means nothing arrived. One byte is free to serve as the stop message
      // because the smallest measured size is 16.
      if (m.empty() || m.size() == 1) return;
      uint64_t timeout = 5000;
      ipc::shm::send(timeout, &pong, m.data(), m.size());
    }
  });
  ipc::shm::ShmChannel ping, pong;
  // The parent connects its receiving side before it waits for the flag, so both receivers are in
  // place when the first ping goes out.
  pong.open("bench_pong", false);
  pong.connect(true);
  ping.open("bench_ping", false);
  ping.connect(false);
  while (!*ready) std::this_thread::yield();
  Client client{[&](const std::string& m) {
                  uint64_t timeout = 5000;
                  ipc::shm::send(timeout, &ping, m.data(), m.size());
                },
                [&] { ipc::shm::ShmBuffer reply = ipc::shm::recv(&pong, 10000); }};
  std::vector<Figures> figures;
  for (size_t size : kSizes) figures.push_back(Measure(client, size, round_trips));
  uint64_t timeout = 5000;
  ipc::shm::send(timeout, &ping, "x", 1);
  Reap(child);
  return figures;
}

// ----- ipc::Send -----

std::vector<Figures> IpcSend(int round_trips) {
  using ipc::ClientType;
  // The fork comes before this function touches the manager in the parent, so each process
  // registers its handler and calls Init for itself.
  const pid_t child = Fork([] {
    ipc::IpcManager& manager = ipc::IpcManager::Instance();
    std::atomic<bool> done{false};
    manager.msg_handler->RegisterHandler(
        {kEcho, [&](std::shared_ptr<ipc::IpcPacket> p) {
           // Null data is the stop signal and gets no reply. The measured messages and the
           // greeting are strings, so they can't be mistaken for it.
           if (p->data.is_null()) {
             done = true;
             return true;
           }
           ipc::Send(std::make_shared<ipc::IpcPacket>(ClientType::Update, ClientType::Launcher,
                                                      kEcho, p->data, false),
                     base::IsProcessElevated());
           return true;
         }});
    manager.Init(ClientType::Update);
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    manager.Uninit();
  });
  std::mutex mutex;
  std::condition_variable replied;
  // A count and not a flag, since up to 16 replies can arrive before the client collects them. The
  // mutex guards it between the handler and the waiting client.
  int replies = 0;
  ipc::IpcManager& manager = ipc::IpcManager::Instance();
  manager.msg_handler->RegisterHandler({kEcho, [&](std::shared_ptr<ipc::IpcPacket>) {
                                          std::lock_guard<std::mutex> lock(mutex);
                                          ++replies;
                                          replied.notify_all();
                                          return true;
                                        }});
  manager.Init(ClientType::Launcher);
  auto send = [](const nlohmann::json& data) {
    return ipc::Send(std::make_shared<ipc::IpcPacket>(ClientType::Launcher, ClientType::Update,
                                                      kEcho, data, false),
                     base::IsProcessElevated());
  };
  // Until the child's receiver is up, sends find nobody.
  while (!send("hello")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The reply to the greeting must be used up here. Left in the count, it would let the first
    // receive return before its own reply, and every later one would be a trip early.
    replied.wait(lock, [&] { return replies > 0; });
    replies = 0;
  }
  Client client{[&](const std::string& m) { send(m); },
                [&] {
                  std::unique_lock<std::mutex> lock(mutex);
                  // The predicate is tested before sleeping, so a reply that came in ahead of this
                  // call is not missed.
                  replied.wait(lock, [&] { return replies > 0; });
                  --replies;
                }};
  std::vector<Figures> figures;
  for (size_t size : kSizes) figures.push_back(Measure(client, size, round_trips));
  send(nullptr);
  Reap(child);
  manager.Uninit();
  return figures;
}

std::string SizeText(size_t size) {
  return size >= 1024 ? std::to_string(size / 1024) + " KiB" : std::to_string(size) + " B";
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number gives 0 and is raised to 100, which also keeps the sample vectors
  // from being empty.
  const int round_trips = argc > 1 ? std::max(100, std::atoi(argv[1])) : 2000;
  std::filesystem::path root;
  if (!std::getenv("TOLVANE_MACHINE_ROOT")) {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char folder[] = "/tmp/tolvane-ipc-bench-XXXXXX";
    root = mkdtemp(folder);
    // Set before the first fork, so the children inherit the same root.
    setenv("TOLVANE_MACHINE_ROOT", root.c_str(), 1);
  }
  const auto socket_figures = SocketPair(round_trips);
  const auto raw_figures = RawChannel(round_trips);
  const auto send_figures = IpcSend(round_trips);

  std::printf("%d round trips per size; throughput with %d in flight\n\n", round_trips, kWindow);
  std::printf("%-12s %-7s %11s %9s %12s %10s %10s %10s\n", "transport", "size", "median_us",
              "p99_us", "trips/s", "median_x", "p99_x", "trips/s_x");
  const std::pair<const char*, const std::vector<Figures>*> rows[] = {
      {"socketpair", &socket_figures}, {"raw channel", &raw_figures}, {"ipc::Send", &send_figures}};
  for (size_t i = 0; i < std::size(kSizes); ++i) {
    for (const auto& [name, figures] : rows) {
      const Figures& f = (*figures)[i];
      const Figures& s = socket_figures[i];
      std::printf("%-12s %-7s %11.1f %9.1f %12.0f %10.2f %10.2f %10.2f\n", name,
                  SizeText(kSizes[i]).c_str(), f.median_us, f.p99_us, f.per_second,
                  f.median_us / s.median_us, f.p99_us / s.p99_us, f.per_second / s.per_second);
    }
  }
  std::printf(
      "\n_x: ratio to the socket pair (latency: below 1 is faster; trips/s: above 1 is "
      "more)\n");
  // The path is set only when the folder was created above, so a root supplied by the caller is
  // left alone.
  if (!root.empty()) std::filesystem::remove_all(root);
  return 0;
}
