// Channels between this process and the messaging peer: every size class in both directions,
// a peer that dies in the middle of a message, and malformed slots another process writes.
#include <chrono>
#include <string>

#include "ipc/shm/chunk_storage.h"
#include "ipc/shm/shm_channel.h"
#include "ipc_fixture.h"
#include "ipc_peer/peer_wire.h"

namespace {

using namespace ipc::shm;
using namespace std::chrono_literals;

class ChannelProcessTest : public ipc_test::IpcFixture {
 protected:
  ChannelProcessTest() : name_(UniqueName("x")) {}

  // Opens this process's receiver on the test's channel.
  void OpenReceiver() {
    receiver_.open(name_, true);
    ASSERT_TRUE(receiver_.connect(true));
  }

  // Receives one message and says what it is as the peer says it: "<size> <hash> <whole|broken>".
  std::string Receive(uint64_t timeout = 5000) {
    ShmBuffer buffer = recv(&receiver_, timeout);
    if (buffer.empty()) return "none";
    return std::to_string(buffer.size()) + " " +
           std::to_string(peer_wire::Hash(buffer.data(), buffer.size())) + " " +
           (peer_wire::IsWhole(buffer.data(), buffer.size()) ? "whole" : "broken");
  }

  std::string Send(size_t size, unsigned seed) {
    const std::string bytes = peer_wire::Pattern(size, seed);
    ShmChannel channel;
    channel.open(name_, true);
    channel.connect(false);
    uint64_t timeout = 2000;
    EXPECT_TRUE(send(timeout, &channel, bytes.data(), bytes.size())) << size;
    return std::to_string(peer_wire::Hash(bytes.data(), bytes.size()));
  }

  std::string name_;
  ShmChannel receiver_;
};

const size_t kSizes[] = {1, 63, 64, 65, 1016, 1017, 4096, 65536, 1 << 20};

TEST_F(ChannelProcessTest, EverySizeArrivesWholeInAnotherProcess) {
  auto peer = StartPeer();
  ASSERT_EQ(peer->Command("raw-open " + name_ + " g", "opened"), "opened 1");
  for (size_t size : kSizes) {
    peer->Write("raw-recv " + name_ + " 5000");  // the peer reads while this process writes
    const std::string hash = Send(size, 11);
    const std::string got = peer->WaitLine("raw", 10s).value_or("");
    EXPECT_EQ(got.substr(0, got.rfind(' ')), "raw " + std::to_string(size) + " " + hash + " whole");
    EXPECT_EQ(got.substr(got.rfind(' ') + 1), size > 64 ? "storage" : "heap") << size;
  }
  // With every chunk of its size class taken, a long message goes as fragments.
  while (take_storage(65536, 1u << 31).data) {
  }
  peer->Write("raw-recv " + name_ + " 5000");
  const std::string hash = Send(65536, 12);
  EXPECT_EQ(peer->WaitLine("raw", 10s), "raw 65536 " + hash + " whole heap");
}

TEST_F(ChannelProcessTest, EverySizeArrivesWholeFromAnotherProcess) {
  OpenReceiver();
  auto peer = StartPeer();
  for (size_t size : kSizes) {
    peer->Write("raw-send " + name_ + " g " + std::to_string(size) + " 7 2000");
    const std::string got = Receive();
    const std::string sent = peer->WaitLine("sent", 10s).value_or("");
    ASSERT_EQ(sent.substr(0, 7), "sent 1 ") << size;
    EXPECT_EQ(got, std::to_string(size) + " " + sent.substr(7) + " whole");
  }
}

TEST_F(ChannelProcessTest, SenderKilledInTheMiddleOfAMessageLeavesTheReceiverWorking) {
  OpenReceiver();
  {
    auto dying = StartPeer();
    dying->Write("raw-fragments " + name_ + " g 1000 3 5 die");
    EXPECT_EQ(dying->CloseAndWait(5s), 128 + 9);
  }
  EXPECT_EQ(Receive(200), "none") << "part of a message was delivered";
  auto peer = StartPeer();
  const std::string sent = peer->Command("raw-send " + name_ + " g 100 4", "sent");
  EXPECT_EQ(Receive(), "100 " + sent.substr(7) + " whole");
  EXPECT_EQ(reassembly_entries(), 1u) << "the dead sender's half message is held, bounded";
}

TEST_F(ChannelProcessTest, MalformedSlotsFromAnotherProcessAreSkipped) {
  OpenReceiver();
  auto peer = StartPeer();
  const std::string slots[] = {
      "7 1 1073741824 0 00",                // a gigabyte long
      "7 2 100 1 63000000",                 // names chunk 99
      "7 3 4000 1 05000000",                // names a chunk it does not own
      "7 4 -200 0 00",                      // a negative length
      "7 5 64 0 " + std::string(128, 'a'),  // a first fragment whose rest never comes
  };
  for (const std::string& slot : slots) {
    ASSERT_EQ(peer->Command("raw-slot " + name_ + " g " + slot, "slot"), "slot 1") << slot;
  }
  const std::string sent = peer->Command("raw-send " + name_ + " g 300 9", "sent");
  EXPECT_EQ(Receive(), "none") << "a negative length ends one receive";
  EXPECT_EQ(Receive(), "300 " + sent.substr(7) + " whole");
}

}  // namespace
