// The messaging context: sending, the namespaces a send picks, filters, handlers, the receive
// loop's tolerance of unreadable texts, and start and stop.
#include "ipc/ipc_manager.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/text.h"
#include "ipc/shm/shm_channel.h"
#include "ipc_fixture.h"
#include "platform/named_mutex.h"
#include "platform/system.h"

namespace {

using ipc::ClientType;
using ipc::IpcManager;
using ipc::IpcPacket;
using nlohmann::json;
using namespace std::chrono_literals;

// The packets a handler received, for a test thread to wait on.
class Inbox {
 public:
  ipc::MsgHandlerFunc Handler() {
    // The handler holds a raw pointer to this Inbox, which must outlive every call. It stores a
    // copy of the packet, so what the messaging code does with the shared one afterwards does not
    // matter.
    return [this](std::shared_ptr<IpcPacket> packet) {
      std::lock_guard<std::mutex> lock(mutex_);
      packets_.push_back(*packet);
      changed_.notify_all();
      return true;
    };
  }
  // Waits until `count` packets arrived; the packets so far.
  std::vector<IpcPacket> Wait(size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    // On timeout the packets so far are returned, possibly fewer than asked for. Tests use this to
    // show that an extra packet does not come.
    changed_.wait_for(lock, timeout, [&] { return packets_.size() >= count; });
    return packets_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<IpcPacket> packets_;
};

// A receiver on a channel, played by this process without the messaging context.
class RawReceiver {
 public:
  RawReceiver(const std::string& name, bool global) {
    // The second argument picks the namespace, Global when true. connect(true) then joins as a
    // receiver, where RawSend uses connect(false).
    channel_.open(name, global);
    EXPECT_TRUE(channel_.connect(true));
  }
  std::optional<json> Next(uint64_t timeout_ms = 2000) {
    ipc::shm::ShmBuffer buffer = ipc::shm::recv(&channel_, timeout_ms);
    // An empty buffer means that nothing came in time, so Next(0) is a plain look at what is
    // already there.
    if (buffer.empty()) return std::nullopt;
    // Parsed as a C string, which relies on senders including the terminating null, as RawSend
    // does with size() + 1.
    return json::parse(static_cast<const char*>(buffer.data()));
  }

 private:
  ipc::shm::ShmChannel channel_;
};

// Writes text into a channel as another program would.
bool RawSend(const std::string& channel_name, const std::string& text) {
  // Opened anew for each text in the Global namespace and dropped on return, so every call acts as
  // a separate short-lived sender.
  ipc::shm::ShmChannel channel;
  channel.open(channel_name, true);
  channel.connect(false);
  uint64_t timeout = 0;
  return ipc::shm::send(timeout, &channel, text.c_str(), text.size() + 1);
}

std::shared_ptr<IpcPacket> Packet(ClientType to, int32_t msg_id, json data = json::object(),
                                  bool handle_self = false) {
  // The sender is whatever type the manager has at this moment, so a test that checks it must call
  // Init first.
  return std::make_shared<IpcPacket>(IpcManager::Instance().client_type(), to, msg_id,
                                     std::move(data), handle_self);
}

class IpcManagerTest : public ipc_test::IpcFixture {};

TEST_F(IpcManagerTest, SendToANameThatIsNoEndpointFailsAndCountsNothing) {
  // None of these values names an endpoint. The send is refused before it is counted, so the
  // analysis stays empty.
  for (int32_t to : {0, 10007, 10012}) {
    EXPECT_FALSE(ipc::Send(Packet(static_cast<ClientType>(to), 1), true)) << to;
  }
  EXPECT_TRUE(IpcManager::Instance().quality_monitor->send_analysis().empty());
}

TEST_F(IpcManagerTest, PacketReachesAnotherProcessOnceWithEveryField) {
  auto peer = StartPeer();
  // The peer gets its handler before it joins, and it joins before the send, so the packet has
  // both a receiver and a handler.
  peer->Command("handle 80001", "ok");
  peer->Command("init 20001", "ok");
  IpcManager::Instance().Init(ClientType::Installer);
  auto packet = Packet(ClientType::PcwmxSdk, 80001, {{"pkgname", "包"}, {"percent", 42}});
  ASSERT_TRUE(ipc::Send(packet, true));

  // A timeout becomes an empty string, which the next check reports instead of failing on a
  // missing value.
  const std::string line = peer->WaitLine("got 80001 ", 5s).value_or("");
  ASSERT_FALSE(line.empty());
  // Skips the ten characters of "got 80001 ".
  const IpcPacket got = json::parse(line.substr(10)).get<IpcPacket>();
  // Send fills in fields on the shared packet itself, so comparing with it afterwards covers those
  // fields too.
  EXPECT_EQ(json(got), json(*packet)) << "the stamped packet and the one received differ";
  EXPECT_FALSE(peer->WaitLine("got 80001 ", 300ms)) << "delivered twice";
  const auto sends = IpcManager::Instance().quality_monitor->send_analysis();
  // The key is sender, receiver and message number; at() throws if nothing was counted under it.
  const ipc::IpcAnalysisKey key{ClientType::Installer, ClientType::PcwmxSdk, 80001};
  EXPECT_EQ(sends.at(key).total, 1u);
  EXPECT_EQ(sends.at(key).success, 1u);
}

TEST_F(IpcManagerTest, SendToAnUnwatchedTypeUsesGlobalWithoutLooking) {
  // Only the channel exists here, with no inited mutex, and the send still succeeds.
  RawReceiver sdk("PcwmxSdk", true);
  ASSERT_TRUE(ipc::Send(Packet(ClientType::PcwmxSdk, 5)));
  EXPECT_EQ(sdk.Next()->at("msg_id"), 5);
}

TEST_F(IpcManagerTest, SendToAWatchedTypeGoesWhereItsInitedMutexIs) {
  // Without an inited mutex in either namespace the send fails, and it is not counted.
  EXPECT_FALSE(ipc::Send(Packet(ClientType::AppStore, 1))) << "nobody is up";
  EXPECT_TRUE(IpcManager::Instance().quality_monitor->send_analysis().empty());

  uint32_t error = 0;
  RawReceiver local_store("AppStore", false);
  // The mutex steers the send and the receiver above takes the message, so both are needed. The
  // object stays in a variable because it must exist while Send looks for it.
  auto local_mutex = platform::NamedMutex::Create(L"tolvane_ipc_inited_AppStore", true, &error);
  ASSERT_TRUE(ipc::Send(Packet(ClientType::AppStore, 2)));
  EXPECT_EQ(local_store.Next()->at("msg_id"), 2);

  // Both namespaces are up from here on, so the next send shows which one wins.
  RawReceiver global_store("AppStore", true);
  auto global_mutex =
      platform::NamedMutex::Create(L"Global\\tolvane_ipc_inited_AppStore", true, &error);
  ASSERT_TRUE(ipc::Send(Packet(ClientType::AppStore, 3)));
  EXPECT_EQ(global_store.Next()->at("msg_id"), 3);
  EXPECT_FALSE(local_store.Next(0)) << "Global was up, so Local got nothing";
}

TEST_F(IpcManagerTest, FiltersRejectWhatIsNotForThisProcess) {
  IpcManager::Instance().Init(ClientType::Installer);
  const uint64_t me = static_cast<uint64_t>(platform::CurrentProcessId());
  // An empty optional is set on the packet as a missing field. The last case shows that a packet
  // without a sender process is not mistaken for one of our own.
  struct Case {
    ClientType to;
    std::optional<uint64_t> to_pid;
    std::optional<uint64_t> from_pid;
    std::optional<bool> self;
    bool filtered;
  };
  const Case cases[] = {
      {ClientType::AppStore, 0, 0, false, true},        // another type
      {ClientType::Installer, me + 1, 0, false, true},  // another process
      {ClientType::Installer, me, 0, false, false},     // this process
      {ClientType::Installer, 0, 0, false, false},      // any process of the type
      {ClientType::Installer, 0, me, false, true},      // sent by this process
      {ClientType::Installer, 0, me, true, false},      // ... to be handled by it too
      {ClientType::Installer, 0, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto p = std::make_shared<IpcPacket>();
    p->to = c.to;
    p->to_process_id = c.to_pid;
    p->from_process_id = c.from_pid;
    p->handle_self_ipc = c.self;
    EXPECT_EQ(ipc::Filtered(p), c.filtered) << json(*p).dump();
  }
}

TEST_F(IpcManagerTest, OwnPacketIsHandledOnlyWhenItAsksToBe) {
  Inbox inbox, second;
  auto& handlers = *IpcManager::Instance().msg_handler;
  ASSERT_TRUE(handlers.RegisterHandler({42, inbox.Handler()}));
  // The same message number is already taken, so this registration is refused and the first
  // handler is kept.
  EXPECT_FALSE(handlers.RegisterHandler({42, second.Handler()}));
  IpcManager::Instance().Init(ClientType::Installer);

  // Sending succeeds even though the packet will be filtered on arrival: it comes from this
  // process and does not ask to be handled here.
  ASSERT_TRUE(ipc::Send(Packet(ClientType::Installer, 42, {{"n", 1}}, false)));
  ASSERT_TRUE(ipc::Send(Packet(ClientType::Installer, 42, {{"n", 2}}, true)));
  auto query_like = Packet(ClientType::Installer, 42, {{"n", 3}}, true);
  query_like->response_channel = "";
  ASSERT_TRUE(ipc::Send(query_like));
  // Three packets were sent but two are expected. Their numbers add up to 5; had the first got
  // through in place of another, the sum would be 3 or 4.
  const auto got = inbox.Wait(2);
  ASSERT_EQ(got.size(), 2u);
  // Handlers run on threads of their own, in no fixed order.
  EXPECT_EQ(got[0].data.at("n").get<int>() + got[1].data.at("n").get<int>(), 2 + 3)
      << "an empty reply channel is no query";
  EXPECT_TRUE(second.Wait(1, 200ms).empty()) << "the first handler stays";
}

TEST_F(IpcManagerTest, UnreadableTextsAreDroppedAndTheNextPacketIsHandled) {
  Inbox inbox;
  IpcManager::Instance().msg_handler->RegisterHandler({42, inbox.Handler()});
  IpcManager::Instance().Init(ClientType::Installer);
  // Well-formed JSON, but nested 200000 levels deep in 400000 characters: the receive loop has to
  // survive it and go on.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // Order matters: the one packet meant for this process comes last, so its arrival proves that
  // the loop got past all the others. Among those are a missing msg_id, a null where uac is
  // expected, and a byte that is not valid UTF-8.
  const std::string texts[] = {
      "not json",
      R"({"from":1,"to":10008,"data":{}})",
      R"({"from":1,"to":10008,"msg_id":42,"data":{},"uac":null})",
      deep,
      "{\"from\":1,\"to\":10008,\"msg_id\":42,\"data\":\"\xff\"}",
      R"({"from":1,"to":10009,"msg_id":42,"data":{}})",  // another type: counted, not handled
      R"({"from":1,"to":10008,"msg_id":42,"data":"whole"})",
  };
  for (const std::string& text : texts) ASSERT_TRUE(RawSend("Installer", text));
  const auto got = inbox.Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "whole");
  // Looks again after a pause, in case one of the earlier texts was handled late.
  EXPECT_TRUE(inbox.Wait(2, 200ms).size() == 1);

  const auto received = IpcManager::Instance().quality_monitor->recv_analysis();
  // The packet for 10009 is counted under Launcher although it was filtered, so counting does not
  // depend on handling.
  const auto other = received.at({static_cast<ClientType>(1), ClientType::Launcher, 42});
  EXPECT_EQ(other.total, 1u);
  EXPECT_EQ(other.avg_cost, 0) << "a packet without a send time costs 0";
}

TEST_F(IpcManagerTest, InitTakesEffectOnceAndNotAfterUninit) {
  IpcManager& manager = IpcManager::Instance();
  manager.Init(ClientType::Installer);
  // A second Init is ignored, even with another type; the first type stays.
  manager.Init(ClientType::AppStore);
  EXPECT_EQ(manager.client_type(), ClientType::Installer);
  uint32_t error = 0;
  // The mutex named after the type exists while messaging runs. It is what senders look for, so it
  // must be gone after Uninit.
  EXPECT_TRUE(platform::NamedMutex::Open(L"Global\\tolvane_ipc_inited_Installer", &error));

  const auto start = std::chrono::steady_clock::now();
  manager.Uninit();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "a stop waits at most one receive";
  EXPECT_TRUE(manager.stopped());
  EXPECT_FALSE(platform::NamedMutex::Open(L"Global\\tolvane_ipc_inited_Installer", &error));
  // Uninit is final: a later Init does not start messaging again, and sends keep failing.
  manager.Init(ClientType::AppStore);
  EXPECT_TRUE(manager.stopped());
  EXPECT_FALSE(ipc::Send(Packet(ClientType::PcwmxSdk, 1), true)) << "sent after Uninit";
}

TEST_F(IpcManagerTest, HandlersStillRunningWhenMessagingStopsFinishFirst) {
  // Written on the handler's thread and read here, hence atomic.
  std::atomic<bool> finished{false};
  IpcManager::Instance().msg_handler->RegisterHandler({43, [&](std::shared_ptr<IpcPacket>) {
                                                         std::this_thread::sleep_for(300ms);
                                                         finished = true;
                                                         return true;
                                                       }});
  IpcManager::Instance().Init(ClientType::Installer);
  // The last argument lets this process handle its own packet; otherwise the filter would drop it
  // and the wait below would not end.
  ASSERT_TRUE(ipc::Send(Packet(ClientType::Installer, 43, {}, true)));
  while (IpcManager::Instance().handler_threads.running() == 0) std::this_thread::sleep_for(1ms);
  // The wait above ensures that the handler has begun, so Uninit meets it during its 300 ms sleep.
  // If Uninit returned without waiting for it, finished would still be false.
  IpcManager::Instance().Uninit();
  EXPECT_TRUE(finished);
}

}  // namespace
