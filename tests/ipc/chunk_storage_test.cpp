// Large-message chunk storage: size classes, the free list, the readers' shares, and slots that
// name chunks they no longer own.
#include "ipc/shm/chunk_storage.h"

#include <cstring>
#include <set>

#include "ipc/shm/shm_primitives.h"
#include "ipc_fixture.h"

namespace {

using namespace ipc::shm;

// Checks how chunks for large messages are taken, published, found and given back. The usual path
// is take_storage for a set of reader bits, publish_storage to stamp the chunk with a tag, then
// one Release per reader. The other path is clear_message, given a slot record that names a chunk
// and the reader bits to give up. The free list is observed only by taking another chunk and
// comparing its buf_id, so such a check also uses up a chunk and its place in a test matters.
class ChunkStorageTest : public ipc_test::IpcFixture {};

// A buffer's share of a chunk, as recv would make it.
void Release(int32_t buf_id, size_t size, uint32_t cc, uint32_t bit, uint32_t tag) {
  // The context is allocated for this call and left to recycle_storage; no pointer to it is kept
  // here.
  recycle_storage(new storage_context{buf_id, cc, bit, tag}, size);
}

message_record StorageRecord(int32_t buf_id, int32_t conn_id, uint32_t msg_id, size_t size) {
  message_record record{};
  record.conn_id = conn_id;
  record.msg_id = msg_id;
  // The size is stored less 64, so 500 becomes 436, and 0 becomes -64, which clear_message reports
  // as size 0.
  record.remain = static_cast<int32_t>(size) - 64;
  record.storage = 1;
  std::memcpy(record.data, &buf_id, sizeof buf_id);
  return record;
}

TEST_F(ChunkStorageTest, MessageSizesPickTheirChunkSize) {
  // These sizes sit on the boundaries: 1016 + 8 fills 1024 exactly, while 1017 + 8 spills into the
  // next multiple, 2048.
  const std::pair<size_t, size_t> cases[] = {{65, 1024}, {1016, 1024}, {1017, 2048}, {2040, 2048}};
  for (const auto& [size, chunk] : cases) EXPECT_EQ(chunk_size_of(size), chunk) << size;
  ASSERT_NE(chunk_storages(1024), nullptr);
  handle same;
  ASSERT_TRUE(same.acquire("__CHUNK_INFO__1024", 32 * 1024 + 40, true));
  EXPECT_GE(same.size(), 32u * 1024 + 40);
}

TEST_F(ChunkStorageTest, FreeListHandsOutInOrderAndTheLastFreedFirst) {
  for (int32_t expected = 0; expected < 3; ++expected) {
    EXPECT_EQ(take_storage(100, 1).buf_id, expected);
  }
  // Ids 0, 1 and 2 are out now. Releasing 0 puts it ahead of the untouched 3, so the next two
  // takes give 0, then 3. The tag must equal the one given to Release.
  publish_storage(0, 100, 42);
  Release(0, 100, 1, 1, 42);
  EXPECT_EQ(take_storage(100, 1).buf_id, 0);
  EXPECT_EQ(take_storage(100, 1).buf_id, 3);
}

TEST_F(ChunkStorageTest, ThirtyTwoChunksTakenLeaveNone) {
  // A set drops duplicates, so fewer than 32 ids would mean that a chunk was handed out twice.
  std::set<int32_t> ids;
  for (int i = 0; i < kChunksPerStorage; ++i) {
    const storage_chunk chunk = take_storage(3000, 1);
    ASSERT_NE(chunk.data, nullptr);
    ids.insert(chunk.buf_id);
  }
  EXPECT_EQ(ids.size(), 32u);
  EXPECT_EQ(take_storage(3000, 1).data, nullptr);
  EXPECT_NE(take_storage(100, 1).data, nullptr) << "other size classes have their own chunks";
}

TEST_F(ChunkStorageTest, ChunkReturnsWhenEveryReaderConnectedAtSendingIsDone) {
  const storage_chunk chunk = take_storage(500, 0b11);
  publish_storage(chunk.buf_id, 500, 7);
  Release(chunk.buf_id, 500, 0b11, 0b01, 7);
  // This take keeps a different chunk out, so the one freed next is at the head of the list.
  EXPECT_NE(take_storage(500, 1).buf_id, chunk.buf_id) << "the second reader still holds it";
  Release(chunk.buf_id, 500, 0b11, 0b10, 7);
  EXPECT_EQ(take_storage(500, 1).buf_id, chunk.buf_id);

  // A reader that read after the other one had disconnected frees it alone.
  const storage_chunk lone = take_storage(500, 0b11);
  publish_storage(lone.buf_id, 500, 8);
  // The chunk was taken for 0b11, but cc is now 0b01, so bit 0b10 no longer holds it.
  Release(lone.buf_id, 500, 0b01, 0b01, 8);
  EXPECT_EQ(take_storage(500, 1).buf_id, lone.buf_id);
}

TEST_F(ChunkStorageTest, OverwrittenSlotFreesOnlyTheSharesNobodyWillGiveBack) {
  const storage_chunk chunk = take_storage(500, 0b11);
  // Built from the same connection and message numbers, 4 and 9, as the record below, so that
  // clear_message can match the chunk.
  const uint32_t tag = chunk_tag(4, 9);
  publish_storage(chunk.buf_id, 500, tag);
  Release(chunk.buf_id, 500, 0b11, 0b01, tag);
  Release(chunk.buf_id, 500, 0b11, 0b10, tag);
  // Both read and released it: a later write over its slot must not free it a second time.
  EXPECT_TRUE(clear_message(StorageRecord(chunk.buf_id, 4, 9, 500), 0));
  const int32_t first = take_storage(500, 1).buf_id;
  const int32_t second = take_storage(500, 1).buf_id;
  EXPECT_NE(first, second) << "one chunk was on the free list twice";

  // One reader read and released, the other never will: the overwrite frees it.
  const storage_chunk half = take_storage(500, 0b11);
  const uint32_t half_tag = chunk_tag(4, 10);
  publish_storage(half.buf_id, 500, half_tag);
  Release(half.buf_id, 500, 0b11, 0b01, half_tag);
  // Bit 0b01 is already back, and the mask 0b10 gives up the last share.
  EXPECT_TRUE(clear_message(StorageRecord(half.buf_id, 4, 10, 500), 0b10));
  EXPECT_EQ(take_storage(500, 1).buf_id, half.buf_id);
}

TEST_F(ChunkStorageTest, ShareOfAnOlderMessageLeavesTheChunksNewMessageAlone) {
  const storage_chunk chunk = take_storage(500, 0b01);
  publish_storage(chunk.buf_id, 500, 1);
  Release(chunk.buf_id, 500, 0b01, 0b01, 1);
  const storage_chunk again = take_storage(500, 0b11);
  ASSERT_EQ(again.buf_id, chunk.buf_id);
  publish_storage(again.buf_id, 500, 2);
  // Naming both bits would free the chunk if the tags were not compared: 1 here, 2 on the chunk.
  Release(chunk.buf_id, 500, 0b11, 0b11, 1);  // late, for the old message
  EXPECT_NE(find_storage(again.buf_id, 500, 2), nullptr);
  EXPECT_EQ(find_storage(again.buf_id, 500, 1), nullptr);
  EXPECT_NE(take_storage(500, 1).buf_id, again.buf_id);
}

TEST_F(ChunkStorageTest, DamagedIdsAndSizesAreRefused) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(find_storage(-1, 100, 1), nullptr);
  EXPECT_EQ(find_storage(32, 100, 1), nullptr);
  recycle_storage(new storage_context{40, 1, 1, 1}, 100);
  // Refused records still return true; only the text on stderr tells them apart.
  EXPECT_TRUE(clear_message(StorageRecord(99, 1, 1, 100), 1));
  EXPECT_TRUE(clear_message(StorageRecord(0, 1, 1, 0), 1));
  // An oversized request returns null without printing, hence no line for it below.
  EXPECT_EQ(find_storage(0, kMaxMessageSize + 1, 1), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[find_storage] id is invalid: id = -1, size = 100\n"
            "[find_storage] id is invalid: id = 32, size = 100\n"
            "[recycle_storage] id is invalid: id = 40, size = 100\n"
            "[release_storage] id is invalid: id = 99, size = 100\n"
            "[clear_message] invalid msg size: 0\n");
}

}  // namespace
