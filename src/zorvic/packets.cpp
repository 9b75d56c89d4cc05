/*
 * Turns the telemetry structures into tagged bytes and back, and builds the one-event request.
 * Every Encode and Decode runs its field steps through Chain, so the first failing step ends the
 * work and its code becomes the result. On the request side, MakeRequestPackage fills an
 * EventRecord, encodes it into the package's event list, and EncodeRequestPackage then writes the
 * package itself. On the reply side, DecodeResponsePacket strips the length prefix, decodes the
 * fields and then the data map nested inside them, after which FindDetail can look up the entry of
 * interest. The functions share no state; everything lives in the structures passed in.
 */
#include "zorvic/packets.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace Zorvic {
namespace {

// Runs the steps in order and stops at the first that does not give kTagOk.
template <typename... Steps>
int Chain(Steps&&... steps) {
  // The comma fold runs the steps left to right, so fields are written and read in the order
  // listed. After a failure the remaining steps are skipped, not merely ignored; the ", 0" only
  // gives both arms of the conditional the same type.
  int rc = kTagOk;
  ((rc == kTagOk ? (rc = steps(), 0) : 0), ...);
  return rc;
}

// Wall-clock time, so later calls can give smaller values when the system clock is set back.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The data map of a response packet: text keys, byte-list values, as a map field at tag 0.
std::string EncodeDataMap(const TagMap& map) {
  TagOutputStream out;
  out.WriteHead(kTagMap, 0);
  // The entry count follows the map head, then each entry as its key at tag 0 and its value at tag
  // 1. DecodeResponsePacket reads this layout back through ReadBytesMap, so the two must change
  // together.
  out.WriteInt32(static_cast<int32_t>(map.count()), 0);
  for (uint32_t i = 0; i < map.count(); ++i) {
    out.WriteString(map.key(i), 0);
    out.WriteBytes(map.value(i).data(), static_cast<int64_t>(map.value(i).size()), 1);
  }
  return out.buffer().str();
}

}  // namespace

// Tags rise from 0 to 10 and must match those in Decode. The bool field8 travels as a char holding
// 1 or 0.
int EventRecord::Encode(TagOutputStream& out) const {
  return Chain(
      [&] { return out.WriteString(field0, 0); }, [&] { return out.WriteString(field1, 1); },
      [&] { return out.WriteString(field2, 2); }, [&] { return out.WriteString(event_code, 3); },
      [&] { return out.WriteInt32(field4, 4); }, [&] { return out.WriteMap(params, 5); },
      [&] { return out.WriteBytes(field6.data(), static_cast<int64_t>(field6.size()), 6); },
      [&] { return out.WriteInt64(event_time, 7); },
      [&] { return out.WriteChar(field8 ? 1 : 0, 8); }, [&] { return out.WriteShort(field9, 9); },
      [&] { return out.WriteString(field10, 10); });
}

// Only the event code and the event time are required. When a step fails, the fields read before
// it have already been replaced, so a record whose decode failed is partly filled.
int EventRecord::Decode(TagInputStream& in) {
  return Chain([&] { return in.ReadString(&field0, 0, false); },
               [&] { return in.ReadString(&field1, 1, false); },
               [&] { return in.ReadString(&field2, 2, false); },
               [&] { return in.ReadString(&event_code, 3, true); },
               [&] { return in.ReadInt32(&field4, 4, false); },
               [&] { return in.ReadStringMap(&params, 5, false); },
               [&] { return in.ReadBytes(&field6, 6, false); },
               [&] { return in.ReadInt64(&event_time, 7, true); },
               [&] { return in.ReadBool(&field8, 8, false); },
               [&] { return in.ReadShort(&field9, 9, false); },
               [&] { return in.ReadString(&field10, 10, false); });
}

int RequestPackage::Encode(TagOutputStream& out) const {
  return Chain(
      [&] { return out.WriteInt32(field0, 0); }, [&] { return out.WriteString(app_key, 1); },
      [&] { return out.WriteString(field2, 2); }, [&] { return out.WriteString(version, 3); },
      [&] { return out.WriteList(events, 4); }, [&] { return out.WriteString(field5, 5); },
      [&] { return out.WriteMap(field6, 6); }, [&] { return out.WriteString(field7, 7); },
      [&] { return out.WriteString(field8, 8); }, [&] { return out.WriteString(field9, 9); },
      [&] { return out.WriteString(platform, 10); });
}

// Tags 0 to 4 are required and the rest optional, so a package without a platform still decodes.
// The events stay encoded here: each list element has to be decoded separately as an EventRecord.
int RequestPackage::Decode(TagInputStream& in) {
  return Chain([&] { return in.ReadInt32(&field0, 0, true); },
               [&] { return in.ReadString(&app_key, 1, true); },
               [&] { return in.ReadString(&field2, 2, true); },
               [&] { return in.ReadString(&version, 3, true); },
               [&] { return in.ReadList(&events, 4, true); },
               [&] { return in.ReadString(&field5, 5, false); },
               [&] { return in.ReadStringMap(&field6, 6, false); },
               [&] { return in.ReadString(&field7, 7, false); },
               [&] { return in.ReadString(&field8, 8, false); },
               [&] { return in.ReadString(&field9, 9, false); },
               [&] { return in.ReadString(&platform, 10, false); });
}

int SocketRequestPackage::Encode(TagOutputStream& out) const {
  return Chain(
      [&] { return out.WriteMap(header, 0); },
      [&] { return out.WriteBytes(payload.data(), static_cast<int64_t>(payload.size()), 1); });
}

int SocketRequestPackage::Decode(TagInputStream& in) {
  return Chain([&] { return in.ReadStringMap(&header, 0, true); },
               [&] { return in.ReadBytes(&payload, 1, true); });
}

int SocketResponsePackage::Encode(TagOutputStream& out) const {
  return Chain(
      [&] { return out.WriteInt32(field0, 0); }, [&] { return out.WriteMap(field1, 1); },
      [&] { return out.WriteBytes(payload.data(), static_cast<int64_t>(payload.size()), 2); },
      [&] { return field3.empty() ? kTagOk : out.WriteString(field3, 3); });
}

int SocketResponsePackage::Decode(TagInputStream& in) {
  return Chain([&] { return in.ReadInt32(&field0, 0, true); },
               [&] { return in.ReadStringMap(&field1, 1, true); },
               [&] { return in.ReadBytes(&payload, 2, true); },
               [&] { return in.ReadString(&field3, 3, false); });
}

int ResponsePacket::Encode(TagOutputStream& out) const {
  // Tag 7 is built from data_map, not from the data member, so a change to data alone never
  // reaches the output. The string is a named local because the step below refers to it while
  // Chain runs.
  const std::string encoded_map = EncodeDataMap(data_map);
  return Chain(
      [&] { return out.WriteShort(field1, 1); }, [&] { return out.WriteChar(field2, 2); },
      [&] { return out.WriteInt32(field3, 3); }, [&] { return out.WriteInt32(field4, 4); },
      [&] { return out.WriteString(field5, 5); }, [&] { return out.WriteString(field6, 6); },
      [&] {
        return out.WriteBytes(encoded_map.data(), static_cast<int64_t>(encoded_map.size()), 7);
      },
      [&] { return out.WriteInt32(field8, 8); }, [&] { return out.WriteMap(field9, 9); },
      [&] { return out.WriteMap(field10, 10); });
}

// Leaves tag 7 in data as raw bytes; data_map and length are filled by DecodeResponsePacket, not
// here. Tags start at 1.
int ResponsePacket::Decode(TagInputStream& in) {
  return Chain([&] { return in.ReadShort(&field1, 1, true); },
               [&] { return in.ReadChar(&field2, 2, false); },
               [&] { return in.ReadInt32(&field3, 3, false); },
               [&] { return in.ReadInt32(&field4, 4, true); },
               [&] { return in.ReadString(&field5, 5, true); },
               [&] { return in.ReadString(&field6, 6, true); },
               [&] { return in.ReadBytes(&data, 7, true); },
               [&] { return in.ReadInt32(&field8, 8, false); },
               [&] { return in.ReadStringMap(&field9, 9, false); },
               [&] { return in.ReadStringMap(&field10, 10, false); });
}

int ResponsePackage::Encode(TagOutputStream& out) const {
  return Chain(
      [&] { return out.WriteInt32(result, 0); }, [&] { return out.WriteString(field1, 1); },
      [&] { return out.WriteInt64(field2, 2); }, [&] { return out.WriteString(field3, 3); });
}

// All four fields are required, so a reply lacking even one of the texts fails to decode as a
// whole.
int ResponsePackage::Decode(TagInputStream& in) {
  return Chain([&] { return in.ReadInt32(&result, 0, true); },
               [&] { return in.ReadString(&field1, 1, true); },
               [&] { return in.ReadInt64(&field2, 2, true); },
               [&] { return in.ReadString(&field3, 3, true); });
}

size_t EscapeParamValue(const char* source, int64_t source_length, char* destination,
                        int64_t destination_size) {
  if (!source || !destination || source_length < 1 || destination_size < 1) return 0;
  size_t written = 0;
  const auto room = static_cast<size_t>(destination_size - 1);  // the terminator's place
  for (int64_t i = 0; i < source_length; ++i) {
    const char c = source[i];
    const char* replacement = nullptr;
    char single[2] = {c, 0};
    switch (c) {
      case '\r':
      case '\n':
        single[0] = ' ';
        break;
      case '&':
        replacement = "%26";
        break;
      case '+':
        replacement = "%2B";
        break;
      case '=':
        replacement = "%3D";
        break;
      case '|':
        replacement = "%7C";
        break;
      default:
        break;
    }
    const size_t need = replacement ? 3 : 1;
    // Stops at the first character that does not fit whole, so an escape is never split and the
    // result is a prefix of the full escaped text. With "a&b" and a destination of 5, room is 4:
    // "a" and "%26" fill it, "b" is dropped, and 4 is returned.
    if (written + need > room) break;
    if (replacement) {
      std::memcpy(destination + written, replacement, 3);
    } else {
      destination[written] = single[0];
    }
    written += need;
  }
  // Always within bounds, since written never exceeds room, which is one less than the destination
  // size. A destination of 1 gets just this zero.
  destination[written] = '\0';
  return written;
}

std::string EscapeParamValue(const std::string& value) {
  if (value.empty()) return {};
  // Sized for the worst case, where every character becomes three, plus the terminator; "a&b" gets
  // 10 bytes and uses 6. The call below can therefore never cut the text short.
  std::vector<char> buffer(3 * value.size() + 1, '\0');
  EscapeParamValue(value.data(), static_cast<int64_t>(value.size()), buffer.data(),
                   static_cast<int64_t>(buffer.size()));
  return std::string(buffer.data());  // cut at the first zero byte
}

int64_t GetEventTime(const Params& params) {
  const auto it = params.find("event_time");
  if (it == params.end()) return NowMs();
  const char* text = it->second.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a leftover ERANGE from an
  // earlier call would otherwise discard a good value.
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  // An unmoved end pointer means no digits were found, as with "" or "abc". "12ab" passes and
  // gives 12, and a negative number is returned as it is.
  if (end == text || errno == ERANGE) return NowMs();
  return value;
}

std::unique_ptr<RequestPackage> MakeRequestPackage(const std::string& event_code,
                                                   const Params& params,
                                                   const std::string& app_key) {
  EventRecord record;
  record.event_code = std::string(event_code.c_str());  // up to the first zero byte
  record.event_time = GetEventTime(params);
  // Only values are escaped; keys go in unchanged. An "event_time" parameter is also kept here as
  // text, besides setting the record's own field.
  for (const auto& [key, value] : params) record.params.Append(key, EscapeParamValue(value));
  TagOutputStream encoded;
  // WriteStruct is used instead of Encode because each element of the event list is a complete
  // struct field. A failure here returns before any package exists.
  if (encoded.WriteStruct(record) != kTagOk) return nullptr;

  auto package = std::make_unique<RequestPackage>();
  package->field0 = 2;
  package->app_key = app_key;
  package->version = kClientVersion;
  package->platform = kClientPlatform;
  package->events.Append(encoded.buffer().str());
  return package;
}

std::optional<TagBytes> EncodeRequestPackage(const RequestPackage& package) {
  TagOutputStream out;
  if (package.Encode(out) != kTagOk) return std::nullopt;
  return out.buffer();
}

int DecodeResponsePacket(ResponsePacket* packet, const char* bytes, int64_t length) {
  // A null pointer with length 0 passes this check and is reported as a decode error by the next
  // one, as is a negative length.
  if (!packet || (!bytes && length > 0)) return kTagBadArgument;
  if (length < 4) return kTagDecodeError;
  TagInputStream in(std::string_view(bytes + 4, static_cast<size_t>(length - 4)));
  if (const int rc = packet->Decode(in); rc != kTagOk) return rc;
  TagInputStream map_in(packet->data);
  // Drops entries from an earlier decode when the caller reuses a packet.
  packet->data_map.Clear();
  if (const int rc = map_in.ReadBytesMap(&packet->data_map); rc != kTagOk) return rc;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  // Stored last, so a failed decode leaves the previous length in place. The bytes are read as
  // unsigned because a negative char would spread its sign into the higher bits; 00 00 01 02 gives
  // 258.
  packet->length = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  return kTagOk;
}

std::optional<TagBytes> EncodeResponsePacket(const ResponsePacket& packet) {
  TagOutputStream fields;
  if (packet.Encode(fields) != kTagOk) return std::nullopt;
  // The length counts its own four bytes: 10 bytes of fields give 14, sent as 00 00 00 0E by the
  // loop below, highest byte first.
  const uint32_t total = fields.buffer().length() + 4;
  std::string bytes;
  for (int i = 3; i >= 0; --i) bytes.push_back(static_cast<char>(total >> (8 * i)));
  bytes += fields.buffer().str();
  return TagBytes(std::move(bytes));
}

int64_t FindDetail(const TagMap& data_map, std::string* detail) {
  for (uint32_t i = 0; i < data_map.count(); ++i) {
    if (data_map.key(i) == "detail") {
      *detail = data_map.value(i);
      // The first match wins. An empty value returns 0, so callers must test for a negative
      // result, not for zero, to detect a missing entry.
      return static_cast<int64_t>(detail->size());
    }
  }
  return -1;
}

}  // namespace Zorvic
