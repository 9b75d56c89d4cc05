// Queries between this process and the messaging peer: answers, time-outs, refusals and replies
// that are not JSON.
#include "ipc/ipc_query.h"

#include <chrono>
#include <future>
#include <thread>

#include "ipc/ipc_manager.h"
#include "ipc/shm/shm_channel.h"
#include "ipc_fixture.h"

namespace {

using ipc::ClientType;
using ipc::IpcManager;
using ipc::IpcQuerier;
using nlohmann::json;
using namespace std::chrono_literals;

// Sends queries to a peer process and checks what the caller gets back for each outcome. A query
// packet goes to the target's channel and names a reply channel, over which the answer returns.
// `QuerySync` reports a status with the reply, while `Query` gives a future that holds no value
// when there is no usable answer. Most tests let `Responder` set up both ends; two play one end by
// hand on raw channels, to send a malformed query or a malformed answer.
class IpcQueryTest : public ipc_test::IpcFixture {
 protected:
  // A peer up as PcwmxSdk that answers query 77 as `reply` says.
  std::unique_ptr<testing_support::PeerProcess> Responder(const std::string& reply,
                                                          int sleep_ms = 0) {
    auto peer = StartPeer();
    // The handler is set before the peer comes up as 20001, so no query can reach it without one.
    EXPECT_EQ(peer->Command("answer 77 " + reply + " " + std::to_string(sleep_ms), "ok"),
              "ok answer");
    EXPECT_EQ(peer->Command("init 20001", "ok"), "ok init");
    IpcManager::Instance().Init(ClientType::Installer);
    return peer;
  }
};

TEST_F(IpcQueryTest, AnswerArrivesAndTheResponderSawTheRequest) {
  auto peer = Responder(R"({"stopped":true})");
  const ipc::QueryResult result =
      IpcQuerier::QuerySync(ClientType::PcwmxSdk, 77, {{"channel_id", 2000}}, 5000);
  EXPECT_EQ(result.status, ipc::kQueryOk);
  EXPECT_EQ(result.reply, json({{"stopped", true}}));
  // The peer prints this line from its own process, so it may come after the answer; hence the
  // wait.
  EXPECT_EQ(peer->WaitLine("asked 77 ", 1s), R"(asked 77 {"channel_id":2000})");
}

TEST_F(IpcQueryTest, NullAnswerIsAnAnswer) {
  auto peer = Responder("null");
  const ipc::QueryResult result = IpcQuerier::QuerySync(ClientType::PcwmxSdk, 77, nullptr, 5000);
  // The status is what tells a null answer from no answer.
  EXPECT_EQ(result.status, ipc::kQueryOk);
  EXPECT_TRUE(result.reply.is_null());
}

TEST_F(IpcQueryTest, QueryToNoEndpointIsNotSent) {
  IpcManager::Instance().Init(ClientType::Installer);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(IpcQuerier::QuerySync(ClientType::UNKNOWN, 77, nullptr, 5000).status,
            ipc::kQueryNotSent);
  EXPECT_EQ(IpcQuerier::QuerySync(ClientType::AppStore, 77, nullptr, 5000).status,
            ipc::kQueryNotSent)
      << "the store is not up";
  // With a time-out of 5000 ms, finishing both calls within a second shows that neither waited for
  // a reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(IpcQueryTest, UnansweredQueriesTimeOut) {
  auto peer = Responder("null");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(IpcQuerier::QuerySync(ClientType::PcwmxSdk, 78, nullptr, 200).status,
            ipc::kQueryTimeout)
      << "the responder has no handler for 78";
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 1000ms) << "a query waits at least one receive";
  EXPECT_LT(elapsed, 5s);

  // A query packet whose payload is no query request gets no answer either.
  ipc::shm::ShmChannel reply;
  reply.open("malformed-query-reply", true);
  // The reply channel is connected for receiving before the query goes out, because a receiver
  // sees only what is written after it connected.
  ASSERT_TRUE(reply.connect(true));
  auto packet = std::make_shared<ipc::IpcPacket>(ClientType::Installer, ClientType::PcwmxSdk,
                                                 ipc::kMsgQuery, json{{"data", 1}}, false);
  // With a reply channel named, an answer would have somewhere to go, so the silence below means
  // that none was sent.
  packet->response_channel = "malformed-query-reply";
  ASSERT_TRUE(ipc::Send(packet, true));
  EXPECT_TRUE(ipc::shm::recv(&reply, 1000).empty());
  EXPECT_FALSE(peer->WaitLine("asked", 100ms));
}

TEST_F(IpcQueryTest, HandlerThatFailsSendsNothingAndTheResponderGoesOn) {
  auto peer = StartPeer();
  peer->Command("answer 77 throw", "ok");
  peer->Command("answer 79 echo", "ok");
  peer->Command("init 20001", "ok");
  IpcManager::Instance().Init(ClientType::Installer);
  // The peer reports no error to the caller, so a throwing handler looks just like a missing one:
  // a time-out.
  EXPECT_EQ(IpcQuerier::QuerySync(ClientType::PcwmxSdk, 77, 1, 100).status, ipc::kQueryTimeout);
  // Asks the same peer again, which shows that the exception did not end it.
  const ipc::QueryResult echo = IpcQuerier::QuerySync(ClientType::PcwmxSdk, 79, "again", 5000);
  EXPECT_EQ(echo.status, ipc::kQueryOk);
  EXPECT_EQ(echo.reply, "again");
}

TEST_F(IpcQueryTest, QueriesInFlightTogetherEachGetTheirOwnAnswer) {
  // The 300 ms sleep keeps all four queries open at the same time, so a mixed-up answer would show
  // as a wrong `i`.
  auto peer = Responder("echo", 300);
  std::vector<std::future<std::optional<json>>> answers;
  for (int i = 0; i < 4; ++i) {
    answers.push_back(IpcQuerier::Query(ClientType::PcwmxSdk, static_cast<ipc::QueryId>(77),
                                        json{{"i", i}}, 5000));
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(answers[i].get(), json({{"i", i}}));
  EXPECT_NE(ipc::MakeResponseChannelName(), ipc::MakeResponseChannelName());
  EXPECT_EQ(ipc::MakeResponseChannelName().rfind("ipc_tests-", 0), 0u);
}

TEST_F(IpcQueryTest, QueryAfterUninitIsRefusedWithoutSending) {
  auto peer = Responder("null");
  IpcManager::Instance().Uninit();
  // `kQueryStopped` is distinct from `kQueryNotSent`; the future returned by `Query` has no status
  // and is simply empty.
  EXPECT_EQ(IpcQuerier::QuerySync(ClientType::PcwmxSdk, 77, nullptr, 5000).status,
            ipc::kQueryStopped);
  EXPECT_FALSE(IpcQuerier::Query(ClientType::PcwmxSdk, static_cast<ipc::QueryId>(77), 1, 100)
                   .get()
                   .has_value());
  // The peer is still up and listening, so its silence shows that nothing was sent.
  EXPECT_FALSE(peer->WaitLine("asked", 300ms));
}

TEST_F(IpcQueryTest, AnswerThatIsNotJsonYieldsNothing) {
  // This process plays a responder that writes a broken answer into the reply channel.
  IpcManager::Instance().Init(ClientType::Installer);
  ipc::shm::ShmChannel sdk;
  sdk.open("PcwmxSdk", true);
  // Connects as the receiver under the SDK's channel name before the query is made; with nobody
  // receiving, the send would be refused.
  ASSERT_TRUE(sdk.connect(true));
  // The asynchronous form is needed, since this same thread goes on to play the responder.
  auto answer = IpcQuerier::Query(ClientType::PcwmxSdk, static_cast<ipc::QueryId>(77), 1, 5000);
  ipc::shm::ShmBuffer query = ipc::shm::recv(&sdk, 5000);
  ASSERT_FALSE(query.empty());
  // Parsing from a plain char pointer reads up to a terminating zero, so this relies on the
  // message carrying one.
  const json packet = json::parse(static_cast<const char*>(query.data()));
  ipc::shm::ShmChannel reply;
  // The name and the flag both come from the packet, so this end opens the reply channel just as
  // the querier described it.
  reply.open(packet.at("response_channel").get<std::string>(), packet.at("uac").get<bool>());
  reply.connect(false);
  uint64_t timeout = 0;
  // "{broken" has 7 characters; the size of 8 includes the terminating zero.
  ASSERT_TRUE(ipc::shm::send(timeout, &reply, "{broken", 8));
  EXPECT_FALSE(answer.get().has_value());
}

}  // namespace
