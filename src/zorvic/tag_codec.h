// The tagged binary codec of the telemetry packets: a packet is a sequence of fields, each a head
// (a tag 0-255 and a type code 0-13) and a payload. Integers are big-endian and written in the
// smallest form that holds them, strings, byte lists, maps and lists carry their lengths, and
// structures are closed by an end head, so a reader can skip what it does not want and look
// fields up by tag. Fields of one structure stand in ascending tag order.
//
// Every operation returns a result code (kTagOk, kTagDecodeError, kTagBadArgument, kTagAbsent)
// and throws nothing; a stream keeps the text of its last failure (at most 31 characters) for
// diagnosis. Readers check every length against the bytes that are there before using it, and
// refuse nesting deeper than kTagMaxDepth, so hostile input can neither overrun a buffer nor
// exhaust the stack.
//
// Thread-safety: a stream is used by one thread at a time; the codec has no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Zorvic {

enum TagType : uint8_t {
  kTagChar = 0,
  kTagShort = 1,
  kTagInt32 = 2,
  kTagInt64 = 3,
  kTagFour = 4,   // 4-byte value: never written or read, skipped by size
  kTagEight = 5,  // 8-byte value: likewise
  kTagShortString = 6,
  kTagLongString = 7,
  kTagMap = 8,
  kTagList = 9,
  kTagStructBegin = 10,
  kTagStructEnd = 11,
  kTagZero = 12,
  kTagByteList = 13,
};

inline constexpr int kTagOk = 0;
inline constexpr int kTagDecodeError = -3;  // too short, wrong type, bad size, missing field
inline constexpr int kTagBadArgument = -5;  // missing destination, negative length
inline constexpr int kTagAbsent = -6;       // SeekField only: an optional field is not there

// Long strings announcing more than this are refused before anything is allocated.
inline constexpr uint32_t kTagMaxLongString = 104'857'600;
// Maps, lists and structures nested deeper than this are refused.
inline constexpr int kTagMaxDepth = 64;

// The growable byte string of every buffer and string field.
class TagBytes {
 public:
  TagBytes() = default;
  explicit TagBytes(std::string bytes) : data_(std::move(bytes)) {}
  // Replaces the content; kTagBadArgument for a negative length or missing bytes.
  int Assign(const void* bytes, int64_t length);
  void Reserve(size_t length) { data_.reserve(length); }
  void Append(const void* bytes, size_t length) {
    data_.append(static_cast<const char*>(bytes), length);
  }
  const char* data() const { return data_.data(); }
  uint32_t length() const { return static_cast<uint32_t>(data_.size()); }
  const std::string& str() const { return data_; }
  std::string& str() { return data_; }

 private:
  std::string data_;
};

// An ordered list of byte strings; nothing is de-duplicated.
class TagArray {
 public:
  explicit TagArray(std::string element_type = "string") : element_type_(std::move(element_type)) {}
  void Append(const void* bytes, size_t length) {
    elements_.emplace_back(static_cast<const char*>(bytes), length);
  }
  void Append(std::string_view bytes) { elements_.emplace_back(bytes); }
  uint32_t count() const { return static_cast<uint32_t>(elements_.size()); }
  const std::string& at(uint32_t i) const { return elements_[i]; }
  const std::string& element_type() const { return element_type_; }
  void Clear() { elements_.clear(); }

 private:
  std::string element_type_;
  std::vector<std::string> elements_;
};

// An ordered map: entries keep insertion order, which is also their order on the wire.
class TagMap {
 public:
  explicit TagMap(std::string value_type = "string") : keys_("string"), values_(value_type) {}
  void Append(std::string_view key, std::string_view value) {
    keys_.Append(key);
    values_.Append(value);
  }
  uint32_t count() const { return keys_.count(); }
  const std::string& key(uint32_t i) const { return keys_.at(i); }
  const std::string& value(uint32_t i) const { return values_.at(i); }
  void Clear() {
    keys_.Clear();
    values_.Clear();
  }

 private:
  TagArray keys_;
  TagArray values_;
};

class TagOutputStream;
class TagInputStream;

// A structure of the packets: encodes its fields in ascending tag order without struct heads of
// its own, and decodes them likewise, stopping at the first field that fails.
class TagStruct {
 public:
  virtual ~TagStruct() = default;
  virtual const char* name() const = 0;
  virtual int Encode(TagOutputStream& out) const = 0;
  virtual int Decode(TagInputStream& in) = 0;
};

class TagOutputStream {
 public:
  int WriteHead(uint8_t type, uint8_t tag);
  int WriteChar(int8_t value, uint8_t tag);
  int WriteShort(int16_t value, uint8_t tag);
  int WriteInt32(int32_t value, uint8_t tag);
  int WriteInt64(int64_t value, uint8_t tag);
  int WriteString(const void* bytes, int64_t length, uint8_t tag);
  int WriteString(std::string_view text, uint8_t tag) {
    return WriteString(text.data(), static_cast<int64_t>(text.size()), tag);
  }
  // Map head, the count at tag 0, then each key at tag 0 and value at tag 1 as strings.
  int WriteMap(const TagMap& map, uint8_t tag);
  // Byte-list head, the inner head 00, the length at tag 0, the raw bytes.
  int WriteBytes(const void* bytes, int64_t length, uint8_t tag);
  // List head, the count at tag 0, then each element's already encoded bytes.
  int WriteList(const TagArray& encoded_elements, uint8_t tag);
  // Struct-begin head at tag 0, the structure's fields, struct-end head at tag 0.
  int WriteStruct(const TagStruct& structure);
  int AppendRaw(const void* bytes, int64_t length);

  const TagBytes& buffer() const { return buffer_; }
  const std::string& error() const { return error_; }

 private:
  void Put(uint8_t byte) { buffer_.str().push_back(static_cast<char>(byte)); }
  void PutBigEndian(uint64_t value, int bytes);

  TagBytes buffer_;
  std::string error_;
  uint8_t head_[2] = {0, 0};
};

class TagInputStream {
 public:
  TagInputStream() = default;
  explicit TagInputStream(std::string_view bytes) { Load(bytes); }
  // Replaces the buffer and moves the cursor to its start.
  void Load(std::string_view bytes);

  // The head at the cursor; the cursor does not move.
  int PeekHead(uint8_t* type, uint8_t* tag, uint32_t* head_length);
  // Moves past the payload of a field whose head was consumed.
  int SkipField(uint8_t type);
  // Moves past the struct-end head that closes the current structure.
  int SkipToStructEnd();
  // Moves to the head of the field with the tag; fails at a higher tag or a struct end.
  int SkipToTag(uint8_t tag);
  // SkipToTag and consume the head; kTagAbsent for a missing optional field.
  int SeekField(uint8_t tag, bool required);

  // Absent optional fields leave the destination unchanged and give kTagOk.
  int ReadChar(int8_t* value, uint8_t tag, bool required);
  int ReadShort(int16_t* value, uint8_t tag, bool required);
  int ReadInt32(int32_t* value, uint8_t tag, bool required);
  int ReadInt64(int64_t* value, uint8_t tag, bool required);
  int ReadBool(bool* value, uint8_t tag, bool required);
  int ReadString(TagBytes* value, uint8_t tag, bool required);
  int ReadString(std::string* value, uint8_t tag, bool required);
  // Each key and value kept as its complete encoded field, head included.
  int ReadMap(TagMap* map, uint8_t tag, bool required);
  // Each key and value decoded as text.
  int ReadStringMap(TagMap* map, uint8_t tag, bool required);
  // Text keys and byte-list values, at tag 0, optional.
  int ReadBytesMap(TagMap* map);
  int ReadBytes(TagBytes* value, uint8_t tag, bool required);
  int ReadBytes(std::string* value, uint8_t tag, bool required);
  // Each element kept as its complete encoded field, head included.
  int ReadList(TagArray* array, uint8_t tag, bool required);
  // A structure field at tag 0, required, decoded by the structure.
  int ReadStruct(TagStruct* structure);

  uint32_t cursor() const { return cursor_; }
  const std::string& error() const { return error_; }

 private:
  // Formats the failure into the error text, cut as a 32-byte buffer would cut it.
  template <typename... Args>
  int Fail(int code, const char* format, Args... args);
  int Overflow();
  bool Has(uint64_t bytes) const { return cursor_ + bytes <= buffer_.size(); }
  uint64_t BigEndian(uint32_t at, int bytes) const;
  int ReadInteger(int64_t* value, uint8_t tag, bool required, uint8_t widest, const char* name);
  // Skips one whole field (head and payload) and returns its encoded bytes.
  int TakeField(std::string* encoded);
  int ReadCount(uint8_t tag, uint8_t type, int32_t* count, bool map);

  std::string buffer_;
  uint32_t cursor_ = 0;
  uint32_t closing_head_ = 0;  // where the head that SkipToStructEnd stopped after begins
  int depth_ = 0;
  std::string error_;
  uint8_t head_[2] = {0, 0};  // type and tag of the head last consumed
};

}  // namespace Zorvic
