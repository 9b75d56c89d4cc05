// ipc_peer: a process that takes part in messaging for the tests. It reads one command per line
// on standard input and answers on standard output; what its handlers receive is printed as it
// arrives. It can join as any client type, send, receive, answer and send queries, use channels
// directly, write raw or malformed ring slots, hold shared objects, and die at chosen points (or
// be killed by its pid).
//
// Commands (uac: g = Global, l = Local, - = probe; self: handle_self_ipc 0 or 1):
//   init <type>                      uninit
//   handle <msg_id> [sleep_ms]       prints "got <msg_id> <packet>" per packet
//   answer <query_id> <reply|echo|throw> [sleep_ms]
//                                    prints "asked <query_id> <request>" per query
//   send <to> <msg_id> <uac> <self> <data>          -> "sent <0|1>"
//   query <to> <query_id> <timeout_ms> <uac> <request> -> "query <status> <reply>"
//   raw-open <name> <g|l>            a receiver channel   -> "opened <conn_bit>"
//   raw-recv <name> <timeout_ms>     -> "raw <size> <hash> <whole|broken> <storage|heap>" or "raw
//   none" raw-send <name> <g|l> <size> <seed> [timeout_ms]   -> "sent <0|1> <hash>" raw-slot <name>
//   <g|l> <conn_id> <msg_id> <remain> <storage> <hex data>  -> "slot <0|1>" raw-fragments <name>
//   <g|l> <size> <seed> <count> [die]
//                                    the first <count> fragments of a message, then (die) SIGKILL
//   hold-mutex <name>                -> "held"
//   hold-chunks <message size> <count>  -> "chunks <taken>"
//   hold-chunk-lock <message size>   takes the chunk storage's lock word -> "held"
//   exit
// The load test's roles: ipc_peer load-server <type>, ipc_peer load <type> <server> <s> <id>.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "ipc/ipc_manager.h"
#include "ipc/ipc_query.h"
#include "ipc/shm/broadcast_ring.h"
#include "ipc/shm/chunk_storage.h"
#include "ipc/shm/shm_channel.h"
#include "ipc_peer/peer_wire.h"
#include "platform/shm_objects.h"

namespace {

using ipc::ClientType;
using nlohmann::json;

std::mutex out_mutex;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string Rest(std::istringstream& in) {
  std::string rest;
  std::getline(in, rest);
  const size_t start = rest.find_first_not_of(' ');
  return start == std::string::npos ? "" : rest.substr(start);
}

std::optional<bool> Uac(const std::string& word) {
  if (word == "g") return true;
  if (word == "l") return false;
  return std::nullopt;
}

std::map<std::string, std::unique_ptr<ipc::shm::ShmChannel>> receivers;
std::vector<std::unique_ptr<platform::SharedMutex>> held_mutexes;

void Handle(std::istringstream& in) {
  int32_t msg_id = 0;
  int sleep_ms = 0;
  in >> msg_id >> sleep_ms;
  ipc::IpcManager::Instance().msg_handler->RegisterHandler(
      {msg_id, [msg_id, sleep_ms](std::shared_ptr<ipc::IpcPacket> packet) {
         if (sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
         Say("got " + std::to_string(msg_id) + " " + json(*packet).dump());
         return true;
       }});
  Say("ok handle");
}

void Answer(std::istringstream& in) {
  int32_t query_id = 0;
  std::string reply;
  int sleep_ms = 0;
  in >> query_id >> reply >> sleep_ms;
  ipc::IpcManager::Instance().query_responser->RegisterHandler(
      {query_id, [query_id, reply, sleep_ms](const json& request) -> json {
         Say("asked " + std::to_string(query_id) + " " + request.dump());
         if (sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
         if (reply == "echo") return request;
         if (reply == "throw") throw std::runtime_error("handler failed");
         return json::parse(reply);
       }});
  Say("ok answer");
}

void SendPacket(std::istringstream& in) {
  int32_t to = 0, msg_id = 0;
  std::string uac;
  int self = 0;
  in >> to >> msg_id >> uac >> self;
  const std::string data = Rest(in);
  auto packet = std::make_shared<ipc::IpcPacket>(
      ipc::IpcManager::Instance().client_type(), static_cast<ClientType>(to), msg_id,
      data.empty() ? json() : json::parse(data), self != 0);
  Say(std::string("sent ") + (ipc::Send(packet, Uac(uac)) ? "1" : "0"));
}

void Query(std::istringstream& in) {
  int32_t to = 0, query_id = 0;
  uint64_t timeout = 0;
  std::string uac;
  in >> to >> query_id >> timeout >> uac;
  const std::string request = Rest(in);
  std::string line;
  try {
    const ipc::QueryResult result = ipc::IpcQuerier::QuerySync(
        static_cast<ClientType>(to), query_id, request.empty() ? json() : json::parse(request),
        timeout, Uac(uac));
    line = "query " + std::to_string(result.status) + " " + result.reply.dump();
  } catch (const std::exception&) {
    line = "query error";
  }
  Say(line);
}

void RawOpen(std::istringstream& in) {
  std::string name, space;
  in >> name >> space;
  auto channel = std::make_unique<ipc::shm::ShmChannel>();
  channel->open(name, space == "g");
  channel->connect(true);
  Say("opened " + std::to_string(channel->queue.conn_bit));
  receivers[name] = std::move(channel);
}

void RawRecv(std::istringstream& in) {
  std::string name;
  uint64_t timeout = 0;
  in >> name >> timeout;
  auto it = receivers.find(name);
  if (it == receivers.end()) {
    Say("raw none");
    return;
  }
  ipc::shm::ShmBuffer buffer = ipc::shm::recv(it->second.get(), timeout);
  if (buffer.empty()) {
    Say("raw none");
    return;
  }
  Say("raw " + std::to_string(buffer.size()) + " " +
      std::to_string(peer_wire::Hash(buffer.data(), buffer.size())) + " " +
      (peer_wire::IsWhole(buffer.data(), buffer.size()) ? "whole" : "broken") + " " +
      (buffer.in_storage() ? "storage" : "heap"));
}

void RawSend(std::istringstream& in) {
  std::string name, space;
  size_t size = 0;
  unsigned seed = 0;
  uint64_t timeout = 0;
  in >> name >> space >> size >> seed >> timeout;
  const std::string bytes = peer_wire::Pattern(size, seed);
  ipc::shm::ShmChannel channel;
  channel.open(name, space == "g");
  channel.connect(false);
  const bool ok = ipc::shm::send(timeout, &channel, bytes.data(), bytes.size());
  Say(std::string("sent ") + (ok ? "1 " : "0 ") +
      std::to_string(peer_wire::Hash(bytes.data(), bytes.size())));
}

std::string Unhex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

void RawSlot(std::istringstream& in) {
  std::string name, space, hex;
  int32_t conn_id = 0, remain = 0;
  uint32_t msg_id = 0;
  int storage = 0;
  in >> name >> space >> conn_id >> msg_id >> remain >> storage >> hex;
  ipc::shm::ShmChannel channel;
  channel.open(name, space == "g");
  bool ok = channel.queue.ring != nullptr;
  if (ok) {
    const std::string data = Unhex(hex);
    ipc::shm::message_inputs inputs{conn_id, msg_id, remain, data.data(), data.size()};
    if (storage) inputs.length = 0;
    ok = ipc::shm::push(channel.queue.ring, inputs) ||
         ipc::shm::force_push(channel.queue.ring, inputs, ipc::shm::clear_message);
    channel.rd_waiter.broadcast();
  }
  Say(std::string("slot ") + (ok ? "1" : "0"));
}

// The first `count` fragments of a message sent as a fragment train, as a sender that dies on
// the way would leave them.
void RawFragments(std::istringstream& in) {
  std::string name, space, die;
  size_t size = 0, count = 0;
  unsigned seed = 0;
  in >> name >> space >> size >> seed >> count >> die;
  const std::string bytes = peer_wire::Pattern(size, seed);
  ipc::shm::ShmChannel channel;
  channel.open(name, space == "g");
  bool ok = channel.queue.ring && channel.acc.valid();
  if (ok) {
    const uint32_t msg_id =
        std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(channel.acc.get())).fetch_add(1);
    for (size_t i = 0; i < count && i * 64 < size; ++i) {
      const size_t length = std::min<size_t>(64, size - i * 64);
      const auto remain = static_cast<int32_t>(size) - 64 - static_cast<int32_t>(i * 64);
      ipc::shm::message_inputs inputs{channel.conn_id, msg_id, remain, bytes.data() + i * 64,
                                      length};
      ok = ok && ipc::shm::push(channel.queue.ring, inputs);
      channel.rd_waiter.broadcast();
    }
  }
  if (die == "die") {
    std::fflush(stdout);
    raise(SIGKILL);
  }
  Say(std::string("fragments ") + (ok ? "1" : "0"));
}

void HoldMutex(std::istringstream& in) {
  std::string name;
  in >> name;
  uint32_t error = 0;
  auto mutex = platform::SharedMutex::Create(std::wstring(name.begin(), name.end()), &error);
  if (mutex && mutex->Wait(&error) != platform::kWaitFailed) {
    held_mutexes.push_back(std::move(mutex));
    Say("held");
  } else {
    Say("failed " + std::to_string(error));
  }
}

void HoldChunks(std::istringstream& in) {
  size_t size = 0, count = 0;
  in >> size >> count;
  size_t taken = 0;
  for (size_t i = 0; i < count; ++i) {
    if (ipc::shm::take_storage(size, 1u << 31).data) ++taken;
  }
  Say("chunks " + std::to_string(taken));
}

void HoldChunkLock(std::istringstream& in) {
  size_t size = 0;
  in >> size;
  void* storage = ipc::shm::chunk_storages(ipc::shm::chunk_size_of(size));
  if (!storage) {
    Say("failed");
    return;
  }
  ipc::shm::flag_lock(reinterpret_cast<uint32_t*>(static_cast<char*>(storage) + 36));
  Say("held");
}

int RunCommands() {
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    try {
      if (command == "init") {
        int32_t type = 0;
        in >> type;
        ipc::IpcManager::Instance().Init(static_cast<ClientType>(type));
        Say("ok init");
      } else if (command == "uninit") {
        ipc::IpcManager::Instance().Uninit();
        Say("ok uninit");
      } else if (command == "handle") {
        Handle(in);
      } else if (command == "answer") {
        Answer(in);
      } else if (command == "send") {
        SendPacket(in);
      } else if (command == "query") {
        Query(in);
      } else if (command == "raw-open") {
        RawOpen(in);
      } else if (command == "raw-recv") {
        RawRecv(in);
      } else if (command == "raw-send") {
        RawSend(in);
      } else if (command == "raw-slot") {
        RawSlot(in);
      } else if (command == "raw-fragments") {
        RawFragments(in);
      } else if (command == "hold-mutex") {
        HoldMutex(in);
      } else if (command == "hold-chunks") {
        HoldChunks(in);
      } else if (command == "hold-chunk-lock") {
        HoldChunkLock(in);
      } else if (command == "exit") {
        break;
      } else {
        Say("unknown " + command);
      }
    } catch (const std::exception& e) {
      Say(std::string("error ") + e.what());
    }
  }
  receivers.clear();
  ipc::IpcManager::Instance().Uninit();
  return 0;
}

}  // namespace

int RunLoadClient(int argc, char** argv);
int RunLoadServer(int argc, char** argv);

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "load") == 0) return RunLoadClient(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "load-server") == 0) return RunLoadServer(argc, argv);
  return RunCommands();
}
