// Packets and client types: names, the JSON form and what a reader accepts.
#include "ipc/ipc_packet.h"

#include <gtest/gtest.h>

#include "support/temp_machine.h"

namespace {

using ipc::ClientType;
using ipc::IpcPacket;
using nlohmann::json;

// Checks the packet's two conversions, from JSON text into an `IpcPacket` and from a packet back
// into text. `Read` parses and converts in one step, so a test meets a syntax error and a missing
// or mistyped field alike as `json::exception`. The tests go from defaults and refusals on
// reading, through a full round trip, to what the constructor fills in and what cannot be written
// or parsed at all.
IpcPacket Read(const std::string& text) { return json::parse(text).get<IpcPacket>(); }

class IpcPacketTest : public ::testing::Test {
 protected:
  testing_support::TempMachine machine_{testing_support::TempMachine::DefaultFacts()};
};

TEST_F(IpcPacketTest, ClientTypeNames) {
  // 10007 and 10012 lie directly beside the named values 10008 and 10011, so a lookup that worked
  // by range instead of by exact value would fail here.
  const std::pair<int32_t, const char*> cases[] = {
      {0, "UNKNOWN"},
      {10007, "UNKNOWN"},
      {10012, "UNKNOWN"},
      {-1, "UNKNOWN"},
      {10011, "InstallerDownloader"},
      {10008, "Installer"},
      {10001, "AppStore"},
      {20001, "PcwmxSdk"},
      {70001, "Zuduze"},
  };
  for (const auto& [value, name] : cases) {
    EXPECT_EQ(ipc::ClientTypeName(static_cast<ClientType>(value)), name) << value;
  }
}

TEST_F(IpcPacketTest, ReceivedTextFillsOnlyWhatItCarries) {
  const IpcPacket p = Read(R"({"from":10001,"to":10011,"msg_id":50001,"data":{}})");
  EXPECT_EQ(p.from, ClientType::AppStore);
  EXPECT_EQ(p.to, ClientType::InstallerDownloader);
  EXPECT_EQ(p.msg_id, 50001);
  EXPECT_EQ(p.data, json::object());
  // From here on the text carried none of the fields: `uac` is true unless told otherwise, while
  // the other flag, the process ids and the optionals stay false, 0 or empty.
  EXPECT_EQ(p.uac, true);
  EXPECT_EQ(p.handle_self_ipc, false);
  EXPECT_EQ(p.from_process_id, 0u);
  EXPECT_EQ(p.to_process_id, 0u);
  EXPECT_FALSE(p.send_time_us);
  EXPECT_FALSE(p.unique_id);
  EXPECT_FALSE(p.response_channel);
  // `data` may be null but may not be absent; the next test rejects the same text without it.
  EXPECT_TRUE(Read(R"({"from":1,"to":2,"msg_id":3,"data":null})").data.is_null());
}

TEST_F(IpcPacketTest, UnreadableTextsAreRejected) {
  // An optional field may be left out, but once present it must have the right type: a null `uac`
  // is not treated as absent. The last entry is valid JSON and fails only in the conversion.
  const char* bad[] = {
      R"({"from":1,"to":2,"msg_id":3})",              // no data
      R"({"from":1,"to":2,"data":{}})",               // no msg_id
      R"({"from":"1","to":2,"msg_id":3,"data":{}})",  // from is a string
      R"({"from":1,"to":2,"msg_id":3,"data":{},"uac":null})",
      R"({"from":1,"to":2,"msg_id":3,"data":{},"unique_id":5})",
      R"({"from":1,"to":2,"msg_id":3,"data":{},"to_process_id":"0"})",
      R"([1,2,3])",
  };
  for (const char* text : bad) EXPECT_THROW(Read(text), json::exception) << text;
}

TEST_F(IpcPacketTest, ConstructedPacketSurvivesItsJsonForm) {
  const IpcPacket sent(ClientType::Installer, ClientType::PcwmxSdk, 80001, {{"k", "v"}}, true);
  const json j = sent;
  EXPECT_FALSE(j.contains("response_channel"));
  // `rfind` with position 0 matches only at the start, so this is a prefix check. It stops before
  // the process id, whose value changes from run to run.
  EXPECT_EQ(j.dump().rfind(R"({"data":{"k":"v"},"from":10008,"from_process_id":)", 0), 0u);
  const IpcPacket back = j.get<IpcPacket>();
  EXPECT_EQ(back.from, sent.from);
  EXPECT_EQ(back.to, sent.to);
  EXPECT_EQ(back.msg_id, sent.msg_id);
  EXPECT_EQ(back.data, sent.data);
  EXPECT_EQ(back.uac, true);
  EXPECT_EQ(back.handle_self_ipc, true);
  EXPECT_EQ(back.send_time_us, sent.send_time_us);
  EXPECT_EQ(back.unique_id, sent.unique_id);
  EXPECT_EQ(back.from_process_id, sent.from_process_id);
  EXPECT_EQ(back.to_process_id, 0u);
  EXPECT_FALSE(back.response_channel);
}

TEST_F(IpcPacketTest, EmptyResponseChannelIsWrittenAsPresent) {
  IpcPacket p;
  // An empty string still engages the optional, so the key is written. `send_time_us` and
  // `unique_id` are empty optionals in a default packet and are missing from the expected text.
  p.response_channel = "";
  EXPECT_EQ(json(p).dump(),
            R"({"data":null,"from":0,"from_process_id":0,"handle_self_ipc":false,"msg_id":0,)"
            R"("response_channel":"","to":0,"to_process_id":0,"uac":true})");
}

TEST_F(IpcPacketTest, ConsecutivePacketsGetNewIdsAndTimesThatDoNotGoBack) {
  const IpcPacket a(ClientType::Installer, ClientType::AppStore, 1, nullptr, false);
  const IpcPacket b(ClientType::Installer, ClientType::AppStore, 1, nullptr, false);
  // Must stay an ASSERT: the lines below dereference both optionals.
  ASSERT_TRUE(a.unique_id && b.unique_id);
  EXPECT_NE(*a.unique_id, *b.unique_id);
  EXPECT_EQ(a.unique_id->size(), 36u);
  // Equal times are allowed, since both packets can be built within one tick of the clock.
  EXPECT_LE(*a.send_time_us, *b.send_time_us);
}

TEST_F(IpcPacketTest, TextThatIsNotUtf8CannotBeWritten) {
  // The bytes 0xff and 0xfe never occur in UTF-8. Building the packet accepts them; only `dump`
  // throws.
  const IpcPacket p(ClientType::Installer, ClientType::AppStore, 1, "\xff\xfe", false);
  EXPECT_THROW(json(p).dump(), json::type_error);
}

TEST_F(IpcPacketTest, DeeplyNestedTextIsRefusedWithoutExhaustingTheStack) {
  // The brackets balance, so the text is refused for its depth and not for its syntax.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_THROW(ipc::ParseReceivedJson(deep), json::parse_error);
  EXPECT_EQ(ipc::ParseReceivedJson(R"({"a":[[1]]})"), json::parse(R"({"a":[[1]]})"));
}

}  // namespace
