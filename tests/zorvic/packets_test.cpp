/*
 * Compares encoded requests and replies with worked bytes and reads them back. A request package
 * carries event records that are already encoded, so checking one takes two decoding steps; a
 * reply likewise holds its verdict as encoded bytes in a map under "detail". The helpers in the
 * middle build such a reply from the inside out, and the tests take it apart and encode it again.
 * Other tests cover the escaping of values, the event time and replies that give no verdict.
 */
#include "zorvic/packets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "test_bytes.h"

namespace Zorvic {
namespace {

using zorvic_test::Hex;
using zorvic_test::TextHex;
using zorvic_test::ToHex;

// The value "a=b" travels here as "a%3Db". The event time is present twice, as text among the
// parameters and as a number in a field of its own.
constexpr const char* kEnvStatusRecord =
    "0A 06 00 16 00 26 00 36 0A 65 6E 76 5F 73 74 61 74 75 73 4C 58 00 02 06 0A 65 76 65 6E 74 "
    "5F 74 69 6D 65 16 0D 31 37 30 30 30 30 30 30 30 30 30 30 30 06 01 6B 16 05 61 25 33 44 62 "
    "6D 00 0C 73 00 00 01 8B CF E5 68 00 80 01 90 01 A6 00 0B";

TEST(PacketsTest, OneEventBecomesTheWorkedExamplesBytes) {
  const auto package = MakeRequestPackage(
      "env_status", {{"event_time", "1700000000000"}, {"k", "a=b"}}, "4PXE8HRT271CQJD5");
  ASSERT_TRUE(package);
  ASSERT_EQ(package->events.count(), 1u);
  EXPECT_EQ(ToHex(package->events.at(0)), kEnvStatusRecord);
  EXPECT_EQ(package->events.at(0).size(), 79u);

  const auto encoded = EncodeRequestPackage(*package);
  ASSERT_TRUE(encoded);
  // The byte before each text is its length: 10 (16) for the key, 07 for the version and 03 for
  // "win". The record sits in the middle unchanged, as MakeRequestPackage stored it.
  const std::string expected = "00 02 16 10 " + TextHex("4PXE8HRT271CQJD5") + " 26 00 36 07 " +
                               TextHex("1.1.2.3") + " 49 00 01 " + kEnvStatusRecord +
                               " 56 00 68 0C 76 00 86 00 96 00 A6 03 77 69 6E";
  EXPECT_EQ(ToHex(encoded->str()), expected);
}

TEST(PacketsTest, TheCollectorReadsBackWhatTheClientWrote) {
  const auto package =
      MakeRequestPackage(std::string(300, 'e'), {{"event_time", "12"}, {"x", "y"}}, "K");
  const auto encoded = EncodeRequestPackage(*package);
  RequestPackage decoded;
  // The length 300 is 0x012C, which does not fit the one length byte of a short string, so this
  // code exercises the other string form.
  TagInputStream in(encoded->str());
  ASSERT_EQ(decoded.Decode(in), kTagOk);
  EXPECT_EQ(decoded.field0, 2);
  EXPECT_EQ(decoded.app_key, "K");
  EXPECT_EQ(decoded.version, "1.1.2.3");
  EXPECT_EQ(decoded.platform, "win");
  ASSERT_EQ(decoded.events.count(), 1u);
  // An event code above 255 bytes travels as a long string: head 37 at tag 3.
  EXPECT_NE(ToHex(decoded.events.at(0)).find("37 00 00 01 2C"), std::string::npos);
  EventRecord record;
  // Decoding the package leaves each event as bytes; the record needs a stream of its own.
  TagInputStream record_in(decoded.events.at(0));
  ASSERT_EQ(record_in.ReadStruct(&record), kTagOk);
  EXPECT_EQ(record.event_code, std::string(300, 'e'));
  EXPECT_EQ(record.event_time, 12);
  // event_time is copied into its own field but not taken out of the map, so both parameters
  // remain.
  ASSERT_EQ(record.params.count(), 2u);
  EXPECT_EQ(record.params.key(1), "x");
  EXPECT_TRUE(record.field8);
  EXPECT_EQ(record.field9, 1);
}

TEST(PacketsTest, AReportWithoutParametersHasAnEmptyMap) {
  const auto package = MakeRequestPackage("c", {}, "K");
  // An empty map has the count 0C where the worked record has 00 02. The blanks at both ends of
  // the pattern keep the match on byte boundaries.
  EXPECT_NE(ToHex(package->events.at(0)).find(" 4C 58 0C 6D 00 0C "), std::string::npos);
}

TEST(PacketsTest, ValuesAreEscapedAndKeysAreNot) {
  // Each CR and LF becomes a blank of its own, and a percent sign stays as it is. The explicit
  // length 5 keeps the zero byte in the input; the output ends before it.
  const struct {
    std::string value;
    std::string travels;
  } cases[] = {
      {"a&b+c=d|e", "a%26b%2Bc%3Dd%7Ce"}, {"x\r\ny", "x  y"}, {"100%", "100%"},
      {std::string("ab\0cd", 5), "ab"},   {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeParamValue(c.value), c.travels) << c.value;

  const auto package = MakeRequestPackage("c", {{"k=&", "v"}}, "K");
  EXPECT_NE(package->events.at(0).find("k=&"), std::string::npos);

  // Filled beforehand, so that the next checks can tell an untouched buffer from an emptied one.
  char out[4] = "xyz";
  EXPECT_EQ(EscapeParamValue(nullptr, 3, out, 4), 0u);
  EXPECT_EQ(EscapeParamValue("abc", 0, out, 4), 0u);
  EXPECT_EQ(std::string(out), "xyz");
  // The size counts the closing zero: "a%26" would need 5 bytes and there are 4. An escape is
  // written whole or not at all.
  EXPECT_EQ(EscapeParamValue("a&b", 3, out, 4), 1u);  // room for "a" only, not for "%26"
  EXPECT_EQ(std::string(out), "a");
}

TEST(PacketsTest, EventTimeIsReadLikeADecimalNumberOrTakenFromTheClock) {
  // Taken before the calls, so a time read from the clock later is at least this large.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_EQ(GetEventTime({{"event_time", "12abc"}}), 12);
  EXPECT_EQ(GetEventTime({{"event_time", "  -5"}}), -5);
  // No digits, a number beyond the range of int64_t, and an empty text.
  for (const char* text : {"abc", "99999999999999999999", ""}) {
    EXPECT_GE(GetEventTime({{"event_time", text}}), now) << text;
  }
  EXPECT_GE(GetEventTime({}), now);
}

// The worked example of a reply: the verdict, the data map holding it, the response packet.
std::string Verdict(int32_t result) {
  // Each result other than 0 gives the bytes of -1, so pass only 0 or -1. The verdict takes 8
  // bytes for 0 and 9 for -1.
  return result == 0 ? "0A 0C 16 00 2C 36 00 0B" : "0A 00 FF 16 00 2C 36 00 0B";
}
// Writes a single byte, which is enough here: the longest part measured is 24 bytes.
std::string Length(const std::string& hex) {
  char b[4];
  std::snprintf(b, sizeof b, "%02X", static_cast<unsigned>(Hex(hex).size()));
  return b;
}
std::string DataMap(int32_t result) {
  return "08 00 01 06 06 " + TextHex("detail") + " 1D 00 00 " + Length(Verdict(result)) + " " +
         Verdict(result);
}
std::string ResponseFields(int32_t result) {
  return "1C 2C 3C 4C 56 00 66 00 7D 00 00 " + Length(DataMap(result)) + " " + DataMap(result) +
         " 8C 98 0C A8 0C";
}

TEST(PacketsTest, TheReplysVerdictIsFoundUnderDetail) {
  for (int32_t result : {0, -1}) {
    const std::string fields = Hex(ResponseFields(result));
    // For result 0: 5 bytes up to the key, 6 for "detail", 4 before the value and 8 for the
    // verdict make 23. ResponseFields adds 12 before the map and 5 after it, which makes 40.
    ASSERT_EQ(Hex(DataMap(result)).size(), result == 0 ? 23u : 24u);
    ASSERT_EQ(fields.size(), result == 0 ? 40u : 41u);
    // The leading length: the packet's whole size, 44 or 45 bytes.
    const std::string bytes = std::string(3, '\0') + static_cast<char>(fields.size() + 4) + fields;
    ResponsePacket packet;
    ASSERT_EQ(DecodeResponsePacket(&packet, bytes.data(), bytes.size()), kTagOk);
    EXPECT_EQ(packet.length, fields.size() + 4);
    std::string detail;
    // The return value is the size of the bytes found, which equals the verdict's length.
    ASSERT_EQ(FindDetail(packet.data_map, &detail), result == 0 ? 8 : 9);
    ResponsePackage verdict;
    TagInputStream in(detail);
    ASSERT_EQ(in.ReadStruct(&verdict), kTagOk);
    EXPECT_EQ(verdict.result, result);

    // The collector writes the same bytes.
    ResponsePacket reply;
    reply.field1 = 0;
    ResponsePackage package;
    package.result = result;
    // The verdict is encoded alone first, because the map stores finished bytes and not a
    // structure.
    TagOutputStream detail_out;
    detail_out.WriteStruct(package);
    reply.data_map.Append("detail", detail_out.buffer().str());
    EXPECT_EQ(ToHex(EncodeResponsePacket(reply)->str()), ToHex(bytes));
  }
}

TEST(PacketsTest, RepliesWithoutTheirRequiredPartsGiveNoVerdict) {
  ResponsePacket packet;
  const std::string short_reply = Hex("00 00 00");
  // Three bytes cannot even hold the four-byte leading length.
  EXPECT_EQ(DecodeResponsePacket(&packet, short_reply.data(), 3), kTagDecodeError);
  const std::string no_tag7 = Hex("00 00 00 00 1C 2C 3C 4C 56 00 66 00 8C");
  EXPECT_EQ(DecodeResponsePacket(&packet, no_tag7.data(), no_tag7.size()), kTagDecodeError);

  // Decoding succeeds although the leading length is 0 and several fields are left out: the length
  // is not checked against the real size, and only the data map's key differs from what FindDetail
  // looks for.
  const std::string other_key =
      Hex("00 00 00 00 1C 4C 56 00 66 00 7D 00 00 09 08 00 01 06 01 " + TextHex("x") + " 1D 00 0C");
  ASSERT_EQ(DecodeResponsePacket(&packet, other_key.data(), other_key.size()), kTagOk);
  std::string detail = "unchanged";
  // A missing key gives -1 and leaves the output string alone.
  EXPECT_EQ(FindDetail(packet.data_map, &detail), -1);
  EXPECT_EQ(detail, "unchanged");

  // The verdict's fields in descending order: the second lookup cannot go back.
  ResponsePackage verdict;
  TagInputStream backwards(Hex("0A 36 00 2C 16 00 0C 0B"));
  EXPECT_EQ(backwards.ReadStruct(&verdict), kTagDecodeError);
}

}  // namespace
}  // namespace Zorvic
