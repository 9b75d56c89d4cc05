// The channel within one process: how messages of each size travel, connecting, full rings,
// reassembly of fragments and what a damaged slot does to a receiver.
#include "ipc/shm/shm_channel.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "ipc/shm/broadcast_ring.h"
#include "ipc/shm/chunk_storage.h"
#include "ipc_fixture.h"
#include "ipc_peer/peer_wire.h"

namespace {

using namespace ipc::shm;
using namespace std::chrono_literals;

// Drives a shared-memory channel with sender and receiver in one process. The constructor connects
// the receiver before the sender, since a receiver sees only later writes. A message of up to 64
// bytes takes one slot; a longer one goes into a storage chunk named by a single slot or, with no
// chunk free, as 64-byte fragments that are joined again by message id. In each slot `remain` is
// the message's bytes left minus 64, so a last fragment has 0 or less. `Slot` and `PushRecord`
// bypass the channel to inspect or forge such records.
class ShmChannelTest : public ipc_test::IpcFixture {
 protected:
  ShmChannelTest() {
    name_ = UniqueName("chan");
    receiver_.open(name_, true);
    // EXPECT rather than ASSERT, because a constructor cannot return the way a failed ASSERT does.
    EXPECT_TRUE(receiver_.connect(true));
    sender_.open(name_, true);
    EXPECT_TRUE(sender_.connect(false));
  }

  bool Send(const std::string& bytes, uint64_t timeout = 0) {
    return send(timeout, &sender_, bytes.data(), bytes.size());
  }

  // No message and a time-out both give an empty string.
  std::string Receive(uint64_t timeout = 0) {
    ShmBuffer buffer = recv(&receiver_, timeout);
    return buffer.empty() ? ""
                          : std::string(static_cast<const char*>(buffer.data()), buffer.size());
  }

  // Copies the record straight out of the shared ring without receiving it. The index is not
  // wrapped, so it must stay within the ring.
  message_record Slot(uint32_t index) {
    message_record record;
    std::memcpy(&record,
                static_cast<char*>(receiver_.queue.ring) + kRingSlotsOffset + index * kSlotSize,
                sizeof record);
    return record;
  }

  // Pushes a hand-made record, as a damaged or dying sender would leave it.
  void PushRecord(uint32_t msg_id, int32_t remain, const std::string& data, bool storage = false) {
    // For a storage record the size is 0 and `data` holds the chunk's id instead of message bytes.
    message_inputs in{sender_.conn_id, msg_id, remain, data.data(), storage ? 0 : data.size()};
    ASSERT_TRUE(push(sender_.queue.ring, in));
  }

  // Takes every 1024-byte chunk, so messages of 65 to 1016 bytes go as fragments.
  void ExhaustSmallChunks() {
    // Stops once no data pointer comes back. Nothing here returns the chunks, so they remain taken
    // for the tests' later sends.
    while (take_storage(100, 1u << 31).data) {
    }
  }

  std::string name_;
  ShmChannel receiver_;
  ShmChannel sender_;
};

TEST_F(ShmChannelTest, EachSizeTravelsAsTheSlotsItNeeds) {
  struct Case {
    size_t size;
    bool chunks;
    std::vector<int32_t> remains;  // of the slots written
    uint8_t storage;
  };
  // 63 - 64 = -1 and 64 - 64 = 0 fit one slot. 65 bytes take a chunk, whose single slot shows 65 -
  // 64 = 1. Without chunks, 100 bytes give 36 and then 36 - 64 = -28, and 128 bytes give 64 and 0.
  // The cases with chunks must come first, since the chunks are used up afterwards.
  const Case cases[] = {
      {63, true, {-1}, 0},        {64, true, {0}, 0},       {65, true, {1}, 1},
      {100, false, {36, -28}, 0}, {128, false, {64, 0}, 0},
  };
  // Runs on across the cases, because each message is written behind the one before.
  uint32_t slot = 0;
  for (const Case& c : cases) {
    if (!c.chunks) ExhaustSmallChunks();
    const std::string bytes = peer_wire::Pattern(c.size, 3);
    ASSERT_TRUE(Send(bytes)) << c.size;
    for (int32_t remain : c.remains) {
      const message_record record = Slot(slot++);
      EXPECT_EQ(record.remain, remain) << c.size;
      EXPECT_EQ(record.storage, c.storage) << c.size;
    }
    ShmBuffer buffer = recv(&receiver_, 0);
    ASSERT_EQ(buffer.size(), c.size);
    EXPECT_EQ(buffer.in_storage(), c.storage == 1);
    EXPECT_EQ(std::memcmp(buffer.data(), bytes.data(), c.size), 0) << c.size;
  }
}

TEST_F(ShmChannelTest, SendRefusesNothingToSendAndNobodyToReceive) {
  uint64_t timeout = 0;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(send(timeout, &sender_, nullptr, 4));
  EXPECT_FALSE(send(timeout, &sender_, "x", 0));
  const std::string errors = testing::internal::GetCapturedStderr();
  // The second message's address differs between runs, so only the text around it is compared.
  EXPECT_EQ(errors.rfind("fail: send((nil), 4)\nfail: send(0x", 0), 0u) << errors;
  EXPECT_NE(errors.find(", 0)\n"), std::string::npos) << errors;

  receiver_.disconnect();
  // The shared counter that message ids are drawn from; a refused send must leave it as it was.
  const uint32_t ids_before = *static_cast<uint32_t*>(sender_.acc.get());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Send("hello"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "fail: send, there is no receiver on this connection.\n");
  EXPECT_EQ(*static_cast<uint32_t*>(sender_.acc.get()), ids_before) << "a message id was used up";
}

TEST_F(ShmChannelTest, ThirtyThirdReceiverIsRefused) {
  std::vector<std::unique_ptr<ShmChannel>> more;
  // `receiver_` already holds one of the 32 places, so 31 more fill them and `extra` is the
  // thirty-third.
  for (int i = 1; i < 32; ++i) {
    more.push_back(std::make_unique<ShmChannel>());
    more.back()->open(name_, true);
    ASSERT_TRUE(more.back()->connect(true)) << i;
  }
  ShmChannel extra;
  extra.open(name_, true);
  EXPECT_FALSE(extra.connect(true));
  // A refused channel holds no receiver bit.
  EXPECT_EQ(extra.queue.conn_bit, 0u);
}

TEST_F(ShmChannelTest, ReceiverSeesOnlyWhatWasWrittenAfterItConnectedAndNotItsOwn) {
  ASSERT_TRUE(Send("before"));
  ShmChannel late;
  late.open(name_, true);
  ASSERT_TRUE(late.connect(true));
  EXPECT_TRUE(recv(&late, 0).empty());

  uint64_t timeout = 0;
  ASSERT_TRUE(send(timeout, &late, "own", 3));
  EXPECT_TRUE(recv(&late, 0).empty()) << "a channel object received what it sent itself";
  // `receiver_` was connected all along, so it gets both messages, in the order they were written.
  EXPECT_EQ(Receive(), "before");
  EXPECT_EQ(Receive(), "own");
}

TEST_F(ShmChannelTest, ReceiveWaitsForItsTimeOutOrAMessage) {
  EXPECT_EQ(Receive(0), "");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Receive(100), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  std::thread late_sender([&] {
    // The delay makes it likely that `Receive` below is already waiting when the message is
    // written.
    std::this_thread::sleep_for(50ms);
    ShmChannel other;
    other.open(name_, true);
    other.connect(false);
    uint64_t timeout = 0;
    send(timeout, &other, "late", 4);
  });
  EXPECT_EQ(Receive(5000), "late");
  // The thread uses the fixture's `name_` by reference, so it must end before the test does.
  late_sender.join();
}

TEST_F(ShmChannelTest, FullRingOverwritesTheSilentReceiverWhichConnectsAgain) {
  ShmChannel reader;
  reader.open(name_, true);
  ASSERT_TRUE(reader.connect(true));
  // `reader` takes each message and `receiver_` takes none, so after 256 sends the ring is full
  // only because of `receiver_`.
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(Send("m" + std::to_string(i)));
    ASSERT_FALSE(recv(&reader, 0).empty());
  }
  testing::internal::CaptureStdout();
  EXPECT_TRUE(Send("overwrites"));
  // Ids 0 to 255 are used, so this is 256; "overwrites" has 10 bytes and 10 - 64 = -54. cc = 3 is
  // both receivers' bits, and rem_cc = 1 is the bit of the one that had not read slot 0.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "force_push: msg_id = 256, remain = -54, size = 10\n"
            "force_push: k = 0, cc = 3, rem_cc = 1\n");
  EXPECT_EQ(Receive(), "") << "the dropped receiver still read the old ring";
  // The empty receive above made the dropped receiver connect again, so it misses "overwrites" and
  // sees only what comes from here on.
  ASSERT_TRUE(Send("after"));
  EXPECT_EQ(Receive(), "after") << "the dropped receiver went deaf";
  // The reader that kept up was not dropped and still gets the forced message first.
  EXPECT_EQ(std::string(static_cast<const char*>(recv(&reader, 0).data()), 10), "overwrites");
}

TEST_F(ShmChannelTest, ForcedWriteThatDropsEveryReceiverFails) {
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(Send("x"));
  testing::internal::CaptureStdout();
  // The only receiver is the silent one; dropping it leaves nobody to write for.
  EXPECT_FALSE(Send("y"));
  // Takes the captured output only to keep it out of the test log.
  testing::internal::GetCapturedStdout();
}

TEST_F(ShmChannelTest, LongMessagesArriveWholeWithAndWithoutChunks) {
  const size_t sizes[] = {1000, 4096, 65536, 1 << 20};
  // The round with chunks has to come first, since the chunks taken for the second round are not
  // given back.
  for (bool exhaust : {false, true}) {
    if (exhaust) {
      for (size_t size : sizes) {
        while (take_storage(size, 1u << 31).data) {
        }
      }
    }
    // Writing needs a thread of its own: 1 MiB in fragments is 16384 slots against a ring of 256,
    // so the receiver must make room while the sender waits up to 2000 ms.
    std::thread writer([&] {
      for (size_t size : sizes) {
        const std::string bytes = peer_wire::Pattern(size, static_cast<unsigned>(size));
        EXPECT_TRUE(Send(bytes, 2000)) << size;
      }
    });
    for (size_t size : sizes) {
      ShmBuffer buffer = recv(&receiver_, 5000);
      ASSERT_EQ(buffer.size(), size) << (exhaust ? "fragments" : "chunks");
      EXPECT_EQ(buffer.in_storage(), !exhaust);
      EXPECT_TRUE(peer_wire::IsWhole(buffer.data(), buffer.size())) << size;
    }
    writer.join();
  }
}

TEST_F(ShmChannelTest, FragmentsWithoutTheirStartAreTakenAsTheyCome) {
  // 64 - 60 = 4 bytes, the length of "tail".
  PushRecord(50, -60, "tail");  // a last fragment whose first one never came
  EXPECT_EQ(Receive(), "tail");
  // A middle fragment without its first starts a message of its own length.
  PushRecord(51, 10, std::string(64, 'm'));
  PushRecord(51, -54, "0123456789");
  EXPECT_EQ(Receive(), std::string(64, 'm') + "0123456789");
}

TEST_F(ShmChannelTest, MessageThatLostAFragmentIsDroppedNotDeliveredWithAHole) {
  PushRecord(60, 128, std::string(64, 'a'));  // 192 bytes: remain 128, 64, 0
  // The receiver holds 64 of 192 bytes and would need remain 64 next; remain 0 belongs 128 bytes
  // in, so the gap shows.
  PushRecord(60, 0, std::string(64, 'c'));    // the middle one was lost
  ASSERT_TRUE(Send("next"));
  EXPECT_EQ(Receive(), "next");
  // The partial message is forgotten as well, not kept waiting for the lost fragment.
  EXPECT_EQ(reassembly_entries(), 0u);
}

TEST_F(ShmChannelTest, ManyIncompleteMessagesMakeRoomForNewOnes) {
  // 1025 messages, ids 0 to 1024, each say that 64 more bytes follow and never finish.
  for (uint32_t id = 0; id <= 1024; ++id) {
    PushRecord(id, 64, std::string(64, 'x'));
    EXPECT_EQ(Receive(), "");
  }
  EXPECT_EQ(reassembly_entries(), 1025u);
  // Even the nearest old id is 20000 - 1024 = 18976 away, beyond 8192, so all the old entries go
  // and only this one remains.
  PushRecord(20000, 64, std::string(64, 'y'));
  EXPECT_EQ(Receive(), "");
  EXPECT_EQ(reassembly_entries(), 1u) << "ids more than 8192 away were not dropped";
}

TEST_F(ShmChannelTest, DisconnectDropsTheThreadsIncompleteMessagesOfEveryChannel) {
  ShmChannel other;
  other.open(UniqueName("other"), true);
  ASSERT_TRUE(other.connect(true));
  PushRecord(70, 64, std::string(64, 'x'));
  EXPECT_EQ(Receive(), "");
  ASSERT_EQ(reassembly_entries(), 1u);
  // The partial message came through `receiver_`, yet disconnecting another channel drops it: the
  // table belongs to the thread, not to the channel.
  other.disconnect();
  EXPECT_EQ(reassembly_entries(), 0u);
}

TEST_F(ShmChannelTest, DamagedSlotsAreSkippedAndTheNextMessageArrives) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  // The length is remain plus 64: 1073741824 + 64 = 1073741888, the number in the error text
  // below.
  PushRecord(80, 1 << 30, std::string(64, 'x'));            // claims a gigabyte
  // The explicit length of 4 is needed because the literal contains zeros; 0x63 is 99.
  PushRecord(81, 100, std::string("\x63\0\0\0", 4), true);  // names chunk 99
  PushRecord(82, 0, std::string("\x05\0\0\0", 4), true);    // a chunk it does not own
  ASSERT_TRUE(Send("fine"));
  EXPECT_EQ(Receive(), "fine");
  // -64 + 64 = 0, so the record claims a message without any bytes.
  PushRecord(83, -64, "z");  // a length of 0
  EXPECT_EQ(Receive(), "");
  ASSERT_TRUE(Send("still fine"));
  EXPECT_EQ(Receive(), "still fine");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("fail: recv, r_size = 1073741888 is above the limit"), std::string::npos);
  EXPECT_NE(err.find("[find_storage] id is invalid: id = 99"), std::string::npos);
  EXPECT_NE(err.find("fail: recv, r_size = 0\n"), std::string::npos);
  // This report goes to stdout while the other three go to stderr, which is why both are captured.
  EXPECT_NE(out.find("fail: shm::handle for large message. msg_id: 82, buf_id: 5, size: 64"),
            std::string::npos);
}

}  // namespace
