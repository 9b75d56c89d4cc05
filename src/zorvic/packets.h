// The structures that travel between the telemetry client and its collector, in the tagged
// codec: one report is one EventRecord, the single element of a RequestPackage, which is
// compressed and encrypted into a SocketRequestPackage (envelope.h). The collector answers with a
// SocketResponsePackage whose encrypted payload is a ResponsePacket; its data map holds, under
// "detail", the ResponsePackage whose result is the verdict.
//
// Each structure encodes and decodes both ways: the client writes requests and reads replies,
// the collector the reverse. A decode insists on the fields marked required and keeps the
// defaults for absent optional ones.
//
// Thread-safety: structures are plain values, used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "zorvic/tag_codec.h"

namespace Zorvic {

// The version and platform every request names.
inline constexpr const char* kClientVersion = "1.1.2.3";
inline constexpr const char* kClientPlatform = "win";

struct EventRecord : TagStruct {
  std::string field0, field1, field2;
  std::string event_code;  // tag 3, required
  int32_t field4 = 0;
  TagMap params;  // tag 5: the report parameters, values escaped
  std::string field6;
  int64_t event_time = 0;  // tag 7, required: milliseconds since 1970-01-01 UTC
  bool field8 = true;
  int16_t field9 = 1;
  std::string field10;

  const char* name() const override { return "event.EventRecord"; }
  int Encode(TagOutputStream& out) const override;
  int Decode(TagInputStream& in) override;
};

struct RequestPackage : TagStruct {
  int32_t field0 = 0;   // 2 from this client
  std::string app_key;  // tag 1
  std::string field2;
  std::string version;                   // tag 3
  TagArray events{"event.EventRecord"};  // tag 4: each element an encoded struct field
  std::string field5;
  TagMap field6;
  std::string field7, field8, field9;
  std::string platform;  // tag 10

  const char* name() const override { return "common.RequestPackage"; }
  int Encode(TagOutputStream& out) const override;
  int Decode(TagInputStream& in) override;
};

struct SocketRequestPackage : TagStruct {
  TagMap header;        // tag 0: the envelope's seven entries
  std::string payload;  // tag 1: the encrypted RequestPackage

  const char* name() const override { return "common.SocketRequestPackage"; }
  int Encode(TagOutputStream& out) const override;
  int Decode(TagInputStream& in) override;
};

struct SocketResponsePackage : TagStruct {
  int32_t field0 = 0;
  TagMap field1;
  std::string payload;  // tag 2: the encrypted ResponsePacket
  std::string field3;   // left out when empty

  const char* name() const override { return "common.SocketResponsePackage"; }
  int Encode(TagOutputStream& out) const override;
  int Decode(TagInputStream& in) override;
};

// Written and read behind a 4-byte big-endian length (DecodeResponsePacket,
// EncodeResponsePacket).
struct ResponsePacket : TagStruct {
  uint32_t length = 0;  // the leading length, kept and not compared
  int16_t field1 = 2;
  int8_t field2 = 0;
  int32_t field3 = 0;
  int32_t field4 = 0;
  std::string field5, field6;
  std::string data;               // tag 7: the encoded data map
  TagMap data_map{"list<char>"};  // the data map decoded from tag 7
  int32_t field8 = 0;
  TagMap field9, field10;

  const char* name() const override { return "ResponsePacket"; }
  int Encode(TagOutputStream& out) const override;
  int Decode(TagInputStream& in) override;
};

struct ResponsePackage : TagStruct {
  int32_t result = 0;  // -1: the collector rejected the event
  std::string field1;
  int64_t field2 = 0;
  std::string field3;

  const char* name() const override { return "common.ResponsePackage"; }
  int Encode(TagOutputStream& out) const override;
  int Decode(TagInputStream& in) override;
};

using Params = std::map<std::string, std::string>;

// A RequestPackage holding one event: the code, the event time of GetEventTime and the
// parameters (values escaped) in key order, named by `app_key`. Null on failure.
std::unique_ptr<RequestPackage> MakeRequestPackage(const std::string& event_code,
                                                   const Params& params,
                                                   const std::string& app_key);
// The package's fields without struct heads; empty optional on failure.
std::optional<TagBytes> EncodeRequestPackage(const RequestPackage& package);

// "event_time" read as a signed decimal (leading blanks and a sign allowed, reading stops at
// the first non-digit); the current time when it holds no number or is out of range.
int64_t GetEventTime(const Params& params);

// Copies `source` to `destination` with CR and LF as blanks and "&", "+", "=" and "|" as %26,
// %2B, %3D and %7C, while it has room, then a terminating zero. Returns the characters written
// (0, writing nothing, for a missing pointer or a length below 1).
size_t EscapeParamValue(const char* source, int64_t source_length, char* destination,
                        int64_t destination_size);
// The escaped text of one value, cut at its first zero byte.
std::string EscapeParamValue(const std::string& value);

// Fills `packet` from the length and the fields; kTagDecodeError for fewer than 4 bytes or a
// missing required field.
int DecodeResponsePacket(ResponsePacket* packet, const char* bytes, int64_t length);
// The length (the whole packet's size) and the fields, the data map encoded into tag 7.
std::optional<TagBytes> EncodeResponsePacket(const ResponsePacket& packet);

// The value stored under "detail"; -1 (and `detail` unchanged) when there is none.
int64_t FindDetail(const TagMap& data_map, std::string* detail);

}  // namespace Zorvic
