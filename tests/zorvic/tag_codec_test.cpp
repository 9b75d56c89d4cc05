/*
 * Pins down the byte format of the tag codec and how its reader behaves on valid, incomplete and
 * damaged input. A field starts with a head byte, the tag in its high four bits and the type in
 * its low four, and the payload follows. Writers are compared with exact hex, readers are fed
 * hand-written hex, and the last test mutates a whole encoded package. A reader moves forward
 * through its bytes as it reads, so tests that reuse one stream call Load to start again.
 */
#include "zorvic/tag_codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "test_bytes.h"
#include "zorvic/packets.h"

namespace Zorvic {
namespace {

using zorvic_test::Hex;
using zorvic_test::ToHex;

std::string Written(const std::function<int(TagOutputStream&)>& write) {
  TagOutputStream out;
  EXPECT_EQ(write(out), kTagOk);
  return ToHex(out.buffer().str());
}

TEST(TagCodecTest, WritersLayFieldsOutAsSpecified) {
  // 255 is the largest length that fits the one-byte form, type 6; one byte more needs type 7 with
  // a four-byte length.
  const std::string s255(255, 'x'), s256(256, 'x');
  // Worked example: 300 at tag 20 gives F1 14 01 2C. Tags from 15 up put F in the high bits and
  // the tag in a second byte, here 14 hex; type 1 means two bytes, high byte first, and 012C hex
  // is 300. Integers take the narrowest width that holds them, and zero is type 12 with no
  // payload. A map's count is itself an integer field at tag 0, so an empty map ends in 0C.
  const struct {
    const char* what;
    std::function<int(TagOutputStream&)> write;
    std::string bytes;
  } cases[] = {
      {"int32 2 at tag 0", [](auto& o) { return o.WriteInt32(2, 0); }, "00 02"},
      {"\"win\" at tag 10", [](auto& o) { return o.WriteString("win", 10); }, "A6 03 77 69 6E"},
      {"empty string", [](auto& o) { return o.WriteString("", 0); }, "06 00"},
      {"zero at tag 4", [](auto& o) { return o.WriteInt64(0, 4); }, "4C"},
      {"300 at tag 20", [](auto& o) { return o.WriteInt32(300, 20); }, "F1 14 01 2C"},
      {"tag 14", [](auto& o) { return o.WriteInt32(1, 14); }, "E0 01"},
      {"tag 15", [](auto& o) { return o.WriteInt32(1, 15); }, "F0 0F 01"},
      {"tag 255", [](auto& o) { return o.WriteInt32(1, 255); }, "F0 FF 01"},
      {"127", [](auto& o) { return o.WriteInt64(127, 0); }, "00 7F"},
      {"128", [](auto& o) { return o.WriteInt64(128, 0); }, "01 00 80"},
      {"-128", [](auto& o) { return o.WriteInt64(-128, 0); }, "00 80"},
      {"-129", [](auto& o) { return o.WriteInt64(-129, 0); }, "01 FF 7F"},
      {"32768", [](auto& o) { return o.WriteInt64(32768, 0); }, "02 00 00 80 00"},
      {"2147483648", [](auto& o) { return o.WriteInt64(2147483648LL, 0); },
       "03 00 00 00 00 80 00 00 00"},
      {"255 bytes", [&](auto& o) { return o.WriteString(s255, 0); }, "06 FF " + ToHex(s255)},
      {"256 bytes", [&](auto& o) { return o.WriteString(s256, 0); },
       "07 00 00 01 00 " + ToHex(s256)},
      {"empty map at tag 6", [](auto& o) { return o.WriteMap(TagMap(), 6); }, "68 0C"},
      {"empty byte list at tag 6", [](auto& o) { return o.WriteBytes("", 0, 6); }, "6D 00 0C"},
  };
  for (const auto& c : cases) EXPECT_EQ(Written(c.write), c.bytes) << c.what;
}

TEST(TagCodecTest, IntegersComeBackWithTheirSignWhateverTheirWireWidth) {
  // The values sit on both sides of each width limit. A negative number written narrow has to be
  // sign-extended on reading: -128 travels as the single byte 80 and must not come back as 128.
  for (int64_t v :
       {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{127}, int64_t{-128}, int64_t{128},
        int64_t{-129}, int64_t{32767}, int64_t{-32768}, int64_t{32768}, int64_t{2147483647},
        int64_t{-2147483648LL}, int64_t{2147483648LL}, INT64_MIN, INT64_MAX}) {
    TagOutputStream out;
    out.WriteInt64(v, 3);
    TagInputStream in(out.buffer().str());
    // 42 is not among the values, so a read that reports success without storing anything is
    // noticed.
    int64_t back = 42;
    ASSERT_EQ(in.ReadInt64(&back, 3, true), kTagOk) << v;
    EXPECT_EQ(back, v);
  }
}

TEST(TagCodecTest, ReadersTakeOnlyTheirOwnOrNarrowerTypes) {
  TagInputStream zero(Hex("4C"));
  int8_t c = 9;
  int16_t s = 9;
  int32_t i = 9;
  int64_t l = 9;
  EXPECT_EQ(zero.ReadChar(&c, 4, true), kTagOk);
  // The read before this consumed the only field, so the bytes are loaded again for each reader.
  zero.Load(Hex("4C"));
  EXPECT_EQ(zero.ReadShort(&s, 4, true), kTagOk);
  zero.Load(Hex("4C"));
  EXPECT_EQ(zero.ReadInt32(&i, 4, true), kTagOk);
  zero.Load(Hex("4C"));
  EXPECT_EQ(zero.ReadInt64(&l, 4, true), kTagOk);
  // Each variable began at 9, so one that its reader left untouched would show in the sum.
  EXPECT_EQ(c + s + i + l, 0);

  std::string text = "kept";
  zero.Load(Hex("4C"));
  EXPECT_EQ(zero.ReadString(&text, 4, true), kTagDecodeError);
  EXPECT_EQ(zero.error(), "read 'string' type mismatch, ta");  // cut to 31 characters
  EXPECT_EQ(text, "kept");

  TagInputStream wide(Hex("02 00 00 00 05"));  // 5 written as int32, as another writer may
  // The type on the wire decides, not the value: 5 would fit in 16 bits but is refused because it
  // was written with four bytes.
  EXPECT_EQ(wide.ReadShort(&s, 0, true), kTagDecodeError);
  wide.Load(Hex("02 00 00 00 05"));
  EXPECT_EQ(wide.ReadInt32(&i, 0, true), kTagOk);
  EXPECT_EQ(i, 5);
}

TEST(TagCodecTest, AbsentFieldsAreFineWhenOptionalAndAnErrorWhenRequired) {
  TagInputStream in(Hex("00 01 20 02"));  // tags 0 and 2
  int32_t value = 77;
  // The search meets tag 2, which is past tag 1, and stops without consuming it. That is why the
  // next read still finds tag 2.
  EXPECT_EQ(in.ReadInt32(&value, 1, false), kTagOk);
  EXPECT_EQ(value, 77);
  EXPECT_EQ(in.ReadInt32(&value, 2, true), kTagOk);
  EXPECT_EQ(value, 2);

  in.Load(Hex("00 01 20 02"));
  EXPECT_EQ(in.ReadInt32(&value, 5, true), kTagDecodeError);
  EXPECT_EQ(in.error(), "require field not exist, tag: 5");
  // Fields are found in ascending order only: written the other way round, tag 0 is not seen.
  in.Load(Hex("20 02 00 01"));
  EXPECT_EQ(in.ReadInt32(&value, 0, true), kTagDecodeError);
}

TEST(TagCodecTest, TheEndOfAStructureEndsASearch) {
  // Inside a structure holding tag 1, whose end is followed by tag 3 of the outer level.
  TagInputStream in(Hex("10 01 0B 30 07"));
  int32_t value = 9;
  // Going past the end mark 0B would return 7 from the outer structure's tag 3. The optional read
  // counts the field as absent and keeps 9, whereas SkipToTag below reports the same absence as an
  // error.
  EXPECT_EQ(in.ReadInt32(&value, 3, false), kTagOk);
  EXPECT_EQ(value, 9);
  in.Load(Hex("10 01 0B 30 07"));
  EXPECT_EQ(in.SkipToTag(3), kTagDecodeError);
  EXPECT_EQ(in.error(), "tag 3 not found");
}

TEST(TagCodecTest, NestedStructuresAreSkippedWhole) {
  // Tag 0 holds a structure inside a structure inside a structure, each with a field; tag 2
  // follows.
  TagInputStream in(Hex("0A 10 01 0A 10 02 0A 10 03 0B 0B 0B 20 05"));
  // Each 0A opens a structure and each 0B closes one. A skip that stopped at the first 0B would
  // meet the next one, take it for the end of the search, and never reach the 5 at tag 2.
  int32_t value = 0;
  ASSERT_EQ(in.ReadInt32(&value, 2, true), kTagOk) << in.error();
  EXPECT_EQ(value, 5);
}

TEST(TagCodecTest, BadSizesAndTypesAreRefusedBeforeAnythingIsRead) {
  std::string text;
  TagMap map;
  auto seek = [](TagInputStream& in) { return in.SkipToTag(2); };
  auto string = [&](TagInputStream& in) { return in.ReadString(&text, 0, true); };
  auto bytes = [&](TagInputStream& in) { return in.ReadBytes(&text, 0, true); };
  auto text_map = [&](TagInputStream& in) { return in.ReadStringMap(&map, 0, true); };
  // The sizes are chosen at the edges: 06400001 hex is 104857601, one above 100 MiB, and a count
  // byte of FF reads as -1. F0 promises a second byte for the tag that is not there. Types 14 and
  // 15 have no known length, so the search for tag 2 cannot step over them. The expected messages
  // are cut to 31 characters.
  const struct {
    const char* what;
    std::string bytes;
    std::function<int(TagInputStream&)> read;
    std::string error;
  } cases[] = {
      {"type 14", "0E 20 01", seek, "skipField with invalid type, ty"},
      {"type 15", "0F 20 01", seek, "skipField with invalid type, ty"},
      {"long string above the cap", "07 06 40 00 01", string, "invalid string size, tag: 0, si"},
      {"long string past the end", "07 00 00 00 09 41 42", string,
       "buffer overflow when peekBuf, o"},
      {"short string past the end", "06 05 41", string, "buffer overflow when peekBuf, o"},
      {"head cut short", "F0", seek, "buffer overflow when peekBuf, o"},
      {"negative byte-list size", "0D 00 00 FF", bytes, "invalid size, tag: 0, type: 13,"},
      {"byte list with a wrong inner head", "0D 01 00 01", bytes,
       "type mismatch, tag: 0, type: 13"},
      {"negative map count", "08 00 FF", text_map, "invalid map, tag: 0, size: -1"},
  };
  for (const auto& c : cases) {
    TagInputStream in(Hex(c.bytes));
    EXPECT_EQ(c.read(in), kTagDecodeError) << c.what;
    EXPECT_EQ(in.error(), c.error) << c.what;
  }
}

TEST(TagCodecTest, DeepNestingIsRefusedNotRecursedInto) {
  std::string bytes;
  // 09 is a list at tag 0 and 00 01 its count of one, whose element is the next list. Skipping
  // with one nested call per level and no limit could use up the stack at this depth.
  for (int i = 0; i < 100000; ++i) bytes += Hex("09 00 01");  // a list holding a list ...
  TagInputStream in(bytes + Hex("20 01"));
  int32_t value = 0;
  EXPECT_EQ(in.ReadInt32(&value, 2, true), kTagDecodeError);
}

TEST(TagCodecTest, DamagedPackagesNeverReadOutsideTheirBytes) {
  // Any mutation of a valid package either decodes or fails with a code; the sanitizers watch
  // every read.
  RequestPackage package;
  package.field0 = 2;
  package.app_key = "KEY";
  EventRecord record;
  record.event_code = "env_status";
  record.params.Append("k", "v");
  // The package holds each event as bytes that are already encoded, so the record is written to a
  // stream of its own first and decoded separately below.
  TagOutputStream element;
  element.WriteStruct(record);
  package.events.Append(element.buffer().str());
  TagOutputStream out;
  ASSERT_EQ(package.Encode(out), kTagOk);
  const std::string good = out.buffer().str();

  // The fixed seed gives the same mutations on every run, so a failing round can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 5000; ++round) {
    std::string bytes = good;
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int k = 0; k < changes; ++k) {
      bytes[random() % bytes.size()] = static_cast<char>(random());
    }
    // About one round in three also cuts the package short, possibly to nothing, to reach the
    // checks for missing bytes.
    if (random() % 3 == 0) bytes.resize(random() % bytes.size());
    RequestPackage decoded;
    TagInputStream in(bytes);
    const int rc = decoded.Decode(in);
    EXPECT_TRUE(rc == kTagOk || rc == kTagDecodeError || rc == kTagBadArgument) << rc;
    for (uint32_t i = 0; rc == kTagOk && i < decoded.events.count(); ++i) {
      EventRecord inner;
      TagInputStream element_in(decoded.events.at(i));
      // The result is ignored on purpose: the outer package can decode while an event inside it is
      // damaged, and here only the reads themselves matter.
      element_in.ReadStruct(&inner);
    }
  }
}

}  // namespace
}  // namespace Zorvic
