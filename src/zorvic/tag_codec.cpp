/*
 * Writes and reads values as tagged binary fields: a head with type and tag, then a payload whose
 * numbers are big-endian. The output stream appends fields to its buffer and picks the narrowest
 * integer form; the input stream walks one buffer with a cursor. The typed readers start from
 * SeekField, which finds the tag, moves past the head and leaves the type in head_ for the reader
 * to test. Fields have to be read in rising tag order, because the search goes forward only.
 * Results are codes, and decoding errors also leave a text in error_.
 */
#include "zorvic/tag_codec.h"

#include <cstdio>
#include <limits>

namespace Zorvic {

int TagBytes::Assign(const void* bytes, int64_t length) {
  if (length < 0 || (length > 0 && !bytes)) return kTagBadArgument;
  data_.assign(static_cast<const char*>(bytes), static_cast<size_t>(length));
  return kTagOk;
}

// ---- writers ----

void TagOutputStream::PutBigEndian(uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) Put(static_cast<uint8_t>(value >> (8 * i)));
}

// Packs the tag into the high four bits and the type into the low four: type 1 with tag 3 is the
// byte 31 in hex. A high half of 15 announces a second byte holding the tag, so tag 15 itself
// already needs two bytes, and type 1 with tag 20 becomes F1 14.
int TagOutputStream::WriteHead(uint8_t type, uint8_t tag) {
  if (tag < 15) {
    Put(static_cast<uint8_t>((tag << 4) | type));
  } else {
    Put(static_cast<uint8_t>(0xF0 | type));
    Put(tag);
  }
  head_[0] = type;
  head_[1] = tag;
  return kTagOk;
}

int TagOutputStream::WriteChar(int8_t value, uint8_t tag) {
  if (value == 0) return WriteHead(kTagZero, tag);
  WriteHead(kTagChar, tag);
  Put(static_cast<uint8_t>(value));
  return kTagOk;
}

int TagOutputStream::WriteShort(int16_t value, uint8_t tag) {
  if (value >= -128 && value <= 127) return WriteChar(static_cast<int8_t>(value), tag);
  WriteHead(kTagShort, tag);
  PutBigEndian(static_cast<uint16_t>(value), 2);
  return kTagOk;
}

int TagOutputStream::WriteInt32(int32_t value, uint8_t tag) {
  if (value >= -32768 && value <= 32767) return WriteShort(static_cast<int16_t>(value), tag);
  WriteHead(kTagInt32, tag);
  PutBigEndian(static_cast<uint32_t>(value), 4);
  return kTagOk;
}

// The integer writers hand a value down for as long as it fits a narrower one, so the stored type
// depends on the value and not on the method called. WriteInt64(300, 2) passes through WriteInt32,
// ends in WriteShort and gives 21 01 2C in hex; the readers therefore accept narrower types.
int TagOutputStream::WriteInt64(int64_t value, uint8_t tag) {
  if (value >= std::numeric_limits<int32_t>::min() &&
      value <= std::numeric_limits<int32_t>::max()) {
    return WriteInt32(static_cast<int32_t>(value), tag);
  }
  WriteHead(kTagInt64, tag);
  PutBigEndian(static_cast<uint64_t>(value), 8);
  return kTagOk;
}

int TagOutputStream::WriteString(const void* bytes, int64_t length, uint8_t tag) {
  if (length < 0 || (length > 0 && !bytes) || length > std::numeric_limits<uint32_t>::max()) {
    return kTagBadArgument;
  }
  // One length byte reaches 255; a string of 256 bytes takes the long form, with the length 00 00
  // 01 00.
  if (length < 256) {
    WriteHead(kTagShortString, tag);
    Put(static_cast<uint8_t>(length));
  } else {
    WriteHead(kTagLongString, tag);
    PutBigEndian(static_cast<uint64_t>(length), 4);
  }
  buffer_.Append(bytes, static_cast<size_t>(length));
  return kTagOk;
}

int TagOutputStream::WriteMap(const TagMap& map, uint8_t tag) {
  WriteHead(kTagMap, tag);
  // Tags start again inside a container: the count has tag 0, and in each entry the key has tag 0
  // and the value tag 1, as ReadStringMap expects.
  int rc = WriteInt32(static_cast<int32_t>(map.count()), 0);
  for (uint32_t i = 0; rc == kTagOk && i < map.count(); ++i) {
    rc = WriteString(map.key(i), 0);
    if (rc == kTagOk) rc = WriteString(map.value(i), 1);
  }
  return rc;
}

int TagOutputStream::WriteBytes(const void* bytes, int64_t length, uint8_t tag) {
  if (length < 0 || (length > 0 && !bytes) || length > std::numeric_limits<int32_t>::max()) {
    return kTagBadArgument;
  }
  WriteHead(kTagByteList, tag);
  // The bytes are stored as a list of chars that share one inner head. Three bytes give the outer
  // head, 00 for the inner head, 00 03 for the count and then the bytes as they are.
  WriteHead(kTagChar, 0);
  WriteInt32(static_cast<int32_t>(length), 0);
  buffer_.Append(bytes, static_cast<size_t>(length));
  return kTagOk;
}

// The elements have to be complete encoded fields, heads included, since they are copied in
// unchanged. ReadList gives them back in the same form.
int TagOutputStream::WriteList(const TagArray& encoded_elements, uint8_t tag) {
  WriteHead(kTagList, tag);
  int rc = WriteInt32(static_cast<int32_t>(encoded_elements.count()), 0);
  for (uint32_t i = 0; rc == kTagOk && i < encoded_elements.count(); ++i) {
    const std::string& element = encoded_elements.at(i);
    rc = AppendRaw(element.data(), static_cast<int64_t>(element.size()));
  }
  return rc;
}

int TagOutputStream::WriteStruct(const TagStruct& structure) {
  // Encoded into a stream of its own first, so that a failing Encode leaves no half-written struct
  // in this buffer.
  TagOutputStream fields;
  if (const int rc = structure.Encode(fields); rc != kTagOk) return rc;
  WriteHead(kTagStructBegin, 0);
  buffer_.Append(fields.buffer().data(), fields.buffer().length());
  return WriteHead(kTagStructEnd, 0);
}

int TagOutputStream::AppendRaw(const void* bytes, int64_t length) {
  if (length < 0 || (length > 0 && !bytes)) return kTagBadArgument;
  buffer_.Append(bytes, static_cast<size_t>(length));
  return kTagOk;
}

// ---- readers ----

void TagInputStream::Load(std::string_view bytes) {
  buffer_.assign(bytes);
  cursor_ = 0;
}

template <typename... Args>
int TagInputStream::Fail(int code, const char* format, Args... args) {
  // The text is kept as a 32-byte buffer would keep it: 31 characters at most.
  char text[256];
  std::snprintf(text, sizeof text, format, args...);
  error_ = text;
  // The cut can take digits: for tag 12, "require field not exist, tag: 12" is kept with "tag: 1"
  // at its end.
  if (error_.size() > 31) error_.resize(31);
  return code;
}

int TagInputStream::Overflow() {
  return Fail(kTagDecodeError, "buffer overflow when peekBuf, over %u.",
              static_cast<unsigned>(buffer_.size()));
}

uint64_t TagInputStream::BigEndian(uint32_t at, int bytes) const {
  uint64_t value = 0;
  // Callers have to check Has first, as the index is not tested here. The uint8_t cast stops a
  // byte such as FF from being sign-extended over the bits already gathered.
  for (int i = 0; i < bytes; ++i) value = (value << 8) | static_cast<uint8_t>(buffer_[at + i]);
  return value;
}

// Does not move the cursor; callers add head_length themselves once they accept the field. The hex
// bytes F1 14 give type 1, tag 20 and length 2.
int TagInputStream::PeekHead(uint8_t* type, uint8_t* tag, uint32_t* head_length) {
  if (!Has(1)) return Overflow();
  const auto first = static_cast<uint8_t>(buffer_[cursor_]);
  *type = first & 0x0F;
  *tag = first >> 4;
  *head_length = 1;
  if (*tag == 15) {
    if (!Has(2)) return Overflow();
    *tag = static_cast<uint8_t>(buffer_[cursor_ + 1]);
    *head_length = 2;
  }
  return kTagOk;
}

// Expects the cursor just past the field's head and moves it past the payload. Lists and maps are
// walked element by element, since their size in bytes is not stored.
int TagInputStream::SkipField(uint8_t type) {
  // Takes 64 bits so that 4 plus a long string's length cannot wrap round before Has tests it.
  auto advance = [this](uint64_t bytes) {
    if (!Has(bytes)) return Overflow();
    cursor_ += static_cast<uint32_t>(bytes);
    return kTagOk;
  };
  switch (type) {
    case kTagChar:
      return advance(1);
    case kTagShort:
      return advance(2);
    case kTagInt32:
    case kTagFour:
      return advance(4);
    case kTagInt64:
    case kTagEight:
      return advance(8);
    case kTagShortString:
      if (!Has(1)) return Overflow();
      return advance(1 + static_cast<uint8_t>(buffer_[cursor_]));
    case kTagLongString:
      if (!Has(4)) return Overflow();
      return advance(4 + BigEndian(cursor_, 4));
    case kTagMap:
    case kTagList: {
      // Skipping recurses for nested containers, and this limit bounds the depth of the calls.
      if (depth_ >= kTagMaxDepth) return Fail(kTagDecodeError, "nesting too deep, type: %d", type);
      int32_t count = 0;
      if (const int rc = ReadInt32(&count, 0, true); rc != kTagOk) return rc;
      // A map entry is two fields, key and value. The product is made in 64 bits because twice a
      // large count would overflow an int32_t.
      const int64_t fields = type == kTagMap ? 2 * static_cast<int64_t>(count) : count;
      ++depth_;
      int rc = kTagOk;
      for (int64_t i = 0; rc == kTagOk && i < fields; ++i) {
        uint8_t t = 0, g = 0;
        uint32_t length = 0;
        rc = PeekHead(&t, &g, &length);
        if (rc == kTagOk) {
          cursor_ += length;
          rc = SkipField(t);
        }
      }
      // Reached on failure too, as the loop falls through, so depth_ is balanced for later calls.
      --depth_;
      return rc;
    }
    case kTagStructBegin:
      return SkipToStructEnd();
    case kTagStructEnd:
    case kTagZero:
      return kTagOk;
    case kTagByteList: {
      uint8_t inner = 0, g = 0;
      uint32_t length = 0;
      if (const int rc = PeekHead(&inner, &g, &length); rc != kTagOk) return rc;
      cursor_ += length;
      if (inner != kTagChar) {
        return Fail(kTagDecodeError, "skipField with invalid type, type value: %d, %d.", type,
                    inner);
      }
      int32_t size = 0;
      if (const int rc = ReadInt32(&size, 0, true); rc != kTagOk) return rc;
      if (size < 0) return Overflow();
      return advance(static_cast<uint64_t>(size));
    }
    default:
      return Fail(kTagDecodeError, "skipField with invalid type, type value:%d.", type);
  }
}

// Expects the cursor past the opening head and stops past the matching end. Structs directly
// inside are counted in open and not by recursion: a struct holding one other takes it through 1,
// 2, 1, 0.
int TagInputStream::SkipToStructEnd() {
  if (depth_ >= kTagMaxDepth) return Fail(kTagDecodeError, "nesting too deep, type: %d", 10);
  ++depth_;
  int open = 1;
  int rc = kTagOk;
  while (rc == kTagOk) {
    uint8_t type = 0, tag = 0;
    uint32_t length = 0;
    rc = PeekHead(&type, &tag, &length);
    if (rc != kTagOk) break;
    cursor_ += length;
    if (type == kTagStructBegin) {
      if (depth_ + open >= kTagMaxDepth) {
        rc = Fail(kTagDecodeError, "nesting too deep, type: %d", 10);
      }
      ++open;
    } else if (type == kTagStructEnd) {
      if (--open == 0) {
        // Marks where the body ends, for ReadStruct. Structs inside lists and maps set it as well,
        // but the outermost end is met last and overwrites them.
        closing_head_ = cursor_ - length;
        break;
      }
    } else {
      rc = SkipField(type);
    }
  }
  --depth_;
  return rc;
}

// Leaves the cursor on the head of the wanted field. With tags 1, 2 and 5, a search for 3 skips 1
// and 2 and stops at 5, whose head is not consumed, so a later read of 5 still works.
int TagInputStream::SkipToTag(uint8_t tag) {
  for (;;) {
    uint8_t type = 0, found = 0;
    uint32_t length = 0;
    if (const int rc = PeekHead(&type, &found, &length); rc != kTagOk) return rc;
    if (found == tag) return kTagOk;
    if (found > tag || type == kTagStructEnd) {
      return Fail(kTagDecodeError, "tag %d not found", tag);
    }
    cursor_ += length;
    if (const int rc = SkipField(type); rc != kTagOk) return rc;
  }
}

int TagInputStream::SeekField(uint8_t tag, bool required) {
  if (SkipToTag(tag) != kTagOk) {
    // An optional field counts as absent whenever the search fails, the end of the buffer
    // included.
    if (!required) return kTagAbsent;
    return Fail(kTagDecodeError, "require field not exist, tag: %d", tag);
  }
  uint8_t type = 0, found = 0;
  uint32_t length = 0;
  PeekHead(&type, &found, &length);
  head_[0] = type;
  head_[1] = found;
  cursor_ += length;
  return kTagOk;
}

int TagInputStream::ReadInteger(int64_t* value, uint8_t tag, bool required, uint8_t widest,
                                const char* name) {
  const int rc = SeekField(tag, required);
  if (rc == kTagAbsent) return kTagAbsent;
  if (rc != kTagOk) return rc;
  const uint8_t type = head_[0];
  // Tested before the width check, since this type is not one of the widths 0 to 3 and would be
  // refused there.
  if (type == kTagZero) {
    *value = 0;
    return kTagOk;
  }
  // The integer types are numbered by width, so a narrower one passes: a short is good for
  // ReadInt64, but ReadChar refuses it.
  if (type > widest) {
    return Fail(kTagDecodeError, "read '%s' type mismatch, tag: %d, get type: %d.", name, tag,
                type);
  }
  const int bytes = 1 << type;  // char 1, short 2, int32 4, int64 8
  if (!Has(static_cast<uint64_t>(bytes))) return Overflow();
  const uint64_t raw = BigEndian(cursor_, bytes);
  cursor_ += static_cast<uint32_t>(bytes);
  // The signed casts restore the sign: the short FF 38 is 65336 as raw bits and -200 as int16_t.
  switch (bytes) {
    case 1:
      *value = static_cast<int8_t>(raw);
      break;
    case 2:
      *value = static_cast<int16_t>(raw);
      break;
    case 4:
      *value = static_cast<int32_t>(raw);
      break;
    default:
      *value = static_cast<int64_t>(raw);
  }
  return kTagOk;
}

// An absent optional field is success and leaves *value alone, so callers can set a default
// beforehand. The optional reads below do the same.
int TagInputStream::ReadChar(int8_t* value, uint8_t tag, bool required) {
  if (!value) return kTagBadArgument;
  int64_t v = 0;
  const int rc = ReadInteger(&v, tag, required, kTagChar, "Char");
  if (rc == kTagAbsent) return kTagOk;
  if (rc == kTagOk) *value = static_cast<int8_t>(v);
  return rc;
}

int TagInputStream::ReadShort(int16_t* value, uint8_t tag, bool required) {
  if (!value) return kTagBadArgument;
  int64_t v = 0;
  const int rc = ReadInteger(&v, tag, required, kTagShort, "Short");
  if (rc == kTagAbsent) return kTagOk;
  if (rc == kTagOk) *value = static_cast<int16_t>(v);
  return rc;
}

int TagInputStream::ReadInt32(int32_t* value, uint8_t tag, bool required) {
  if (!value) return kTagBadArgument;
  int64_t v = 0;
  const int rc = ReadInteger(&v, tag, required, kTagInt32, "Int32");
  if (rc == kTagAbsent) return kTagOk;
  if (rc == kTagOk) *value = static_cast<int32_t>(v);
  return rc;
}

int TagInputStream::ReadInt64(int64_t* value, uint8_t tag, bool required) {
  if (!value) return kTagBadArgument;
  const int rc = ReadInteger(value, tag, required, kTagInt64, "Int64");
  return rc == kTagAbsent ? kTagOk : rc;
}

int TagInputStream::ReadBool(bool* value, uint8_t tag, bool required) {
  if (!value) return kTagBadArgument;
  int8_t v = *value ? 1 : 0;
  const int rc = ReadChar(&v, tag, required);
  if (rc == kTagOk) *value = v != 0;
  return rc;
}

int TagInputStream::ReadString(TagBytes* value, uint8_t tag, bool required) {
  if (!value) return kTagBadArgument;
  return ReadString(&value->str(), tag, required);
}

int TagInputStream::ReadString(std::string* value, uint8_t tag, bool required) {
  if (!value) return kTagBadArgument;
  const int rc = SeekField(tag, required);
  if (rc == kTagAbsent) return kTagOk;
  if (rc != kTagOk) return rc;
  uint64_t length = 0;
  uint32_t prefix = 0;
  if (head_[0] == kTagShortString) {
    if (!Has(1)) return Overflow();
    length = static_cast<uint8_t>(buffer_[cursor_]);
    prefix = 1;
  } else if (head_[0] == kTagLongString) {
    if (!Has(4)) return Overflow();
    length = BigEndian(cursor_, 4);
    prefix = 4;
    if (length > kTagMaxLongString) {
      return Fail(kTagDecodeError, "invalid string size, tag: %d, size: %d", tag,
                  static_cast<int>(static_cast<uint32_t>(length)));
    }
  } else {
    return Fail(kTagDecodeError, "read 'string' type mismatch, tag: %d, get type: %d.", tag,
                head_[0]);
  }
  if (!Has(prefix + length)) return Overflow();
  value->assign(buffer_, cursor_ + prefix, static_cast<size_t>(length));
  cursor_ += prefix + static_cast<uint32_t>(length);
  return kTagOk;
}

int TagInputStream::ReadCount(uint8_t tag, uint8_t type, int32_t* count, bool map) {
  // The type has to be tested before ReadInt32, which replaces head_ with the head of the count.
  if (head_[0] != type) {
    return map ? Fail(kTagDecodeError, "read 'map' type mismatch, tag: %d, get type: %d.", tag,
                      head_[0])
               : Fail(kTagDecodeError, "read 'vector' type mismatch, tag: %d, get type: %d.", tag,
                      head_[0]);
  }
  if (const int rc = ReadInt32(count, 0, true); rc != kTagOk) return rc;
  if (*count < 0) {
    return map ? Fail(kTagDecodeError, "invalid map, tag: %d, size: %d", tag, *count)
               : Fail(kTagDecodeError, "invalid size, tag: %d, type: %d, size: %d", tag, type,
                      *count);
  }
  return kTagOk;
}

// Copies one field with its head, whatever its type, by skipping it and taking the bytes passed
// over.
int TagInputStream::TakeField(std::string* encoded) {
  const uint32_t start = cursor_;
  uint8_t type = 0, tag = 0;
  uint32_t length = 0;
  if (const int rc = PeekHead(&type, &tag, &length); rc != kTagOk) return rc;
  cursor_ += length;
  if (const int rc = SkipField(type); rc != kTagOk) return rc;
  encoded->assign(buffer_, start, cursor_ - start);
  return kTagOk;
}

// Keys and values stay encoded, heads included, while ReadStringMap gives the plain strings. A
// failure part-way leaves the entries already appended.
int TagInputStream::ReadMap(TagMap* map, uint8_t tag, bool required) {
  if (!map) return kTagBadArgument;
  const int rc = SeekField(tag, required);
  if (rc == kTagAbsent) return kTagOk;
  if (rc != kTagOk) return rc;
  int32_t count = 0;
  if (const int c = ReadCount(tag, kTagMap, &count, true); c != kTagOk) return c;
  for (int32_t i = 0; i < count; ++i) {
    std::string key, value;
    if (const int k = TakeField(&key); k != kTagOk) return k;
    if (const int v = TakeField(&value); v != kTagOk) return v;
    map->Append(key, value);
  }
  return kTagOk;
}

int TagInputStream::ReadStringMap(TagMap* map, uint8_t tag, bool required) {
  if (!map) return kTagBadArgument;
  const int rc = SeekField(tag, required);
  if (rc == kTagAbsent) return kTagOk;
  if (rc != kTagOk) return rc;
  int32_t count = 0;
  if (const int c = ReadCount(tag, kTagMap, &count, true); c != kTagOk) return c;
  for (int32_t i = 0; i < count; ++i) {
    std::string key, value;
    if (const int k = ReadString(&key, 0, true); k != kTagOk) return k;
    if (const int v = ReadString(&value, 1, true); v != kTagOk) return v;
    map->Append(key, value);
  }
  return kTagOk;
}

int TagInputStream::ReadBytesMap(TagMap* map) {
  if (!map) return kTagBadArgument;
  const int rc = SeekField(0, false);
  if (rc == kTagAbsent) return kTagOk;
  if (rc != kTagOk) return rc;
  int32_t count = 0;
  if (const int c = ReadCount(0, kTagMap, &count, true); c != kTagOk) return c;
  for (int32_t i = 0; i < count; ++i) {
    std::string key, value;
    if (const int k = ReadString(&key, 0, true); k != kTagOk) return k;
    if (const int v = ReadBytes(&value, 1, true); v != kTagOk) return v;
    map->Append(key, value);
  }
  return kTagOk;
}

int TagInputStream::ReadBytes(TagBytes* value, uint8_t tag, bool required) {
  if (!value) return kTagBadArgument;
  return ReadBytes(&value->str(), tag, required);
}

int TagInputStream::ReadBytes(std::string* value, uint8_t tag, bool required) {
  if (!value) return kTagBadArgument;
  const int rc = SeekField(tag, required);
  if (rc == kTagAbsent) return kTagOk;
  if (rc != kTagOk) return rc;
  if (head_[0] != kTagByteList) {
    return Fail(kTagDecodeError, "type mismatch, tag: %d, type: %d", tag, head_[0]);
  }
  uint8_t inner = 0, inner_tag = 0;
  uint32_t length = 0;
  if (const int p = PeekHead(&inner, &inner_tag, &length); p != kTagOk) return p;
  cursor_ += length;
  if (inner != kTagChar) {
    return Fail(kTagDecodeError, "type mismatch, tag: %d, type: %d, %d", tag, kTagByteList, inner);
  }
  int32_t size = 0;
  if (const int s = ReadInt32(&size, 0, true); s != kTagOk) return s;
  if (size < 0) {
    return Fail(kTagDecodeError, "invalid size, tag: %d, type: %d, %d, size: %d", tag, kTagByteList,
                inner, size);
  }
  if (!Has(static_cast<uint64_t>(size))) return Overflow();
  value->assign(buffer_, cursor_, static_cast<size_t>(size));
  cursor_ += static_cast<uint32_t>(size);
  return kTagOk;
}

int TagInputStream::ReadList(TagArray* array, uint8_t tag, bool required) {
  if (!array) return kTagBadArgument;
  const int rc = SeekField(tag, required);
  if (rc == kTagAbsent) return kTagOk;
  if (rc != kTagOk) return rc;
  int32_t count = 0;
  if (const int c = ReadCount(tag, kTagList, &count, false); c != kTagOk) return c;
  // Elements are added one at a time, so a count beyond the data fails at the first missing
  // element and reserves no memory for the rest.
  for (int32_t i = 0; i < count; ++i) {
    std::string element;
    if (const int e = TakeField(&element); e != kTagOk) return e;
    array->Append(element);
  }
  return kTagOk;
}

int TagInputStream::ReadStruct(TagStruct* structure) {
  if (!structure) return kTagBadArgument;
  if (const int rc = SeekField(0, true); rc != kTagOk) return rc;
  if (head_[0] != kTagStructBegin) {
    return Fail(kTagDecodeError, "read 'struct' type mismatch, tag: %d, get type: %d.", 0,
                head_[0]);
  }
  const uint32_t start = cursor_;
  // The end is found before decoding starts, so the cursor is past the whole struct however many
  // fields Decode reads.
  if (const int rc = SkipToStructEnd(); rc != kTagOk) return rc;
  // The body without its two heads. Decode gets a stream of its own, so a search for a missing tag
  // cannot run into the fields after the struct.
  TagInputStream fields(std::string_view(buffer_).substr(start, closing_head_ - start));
  return structure->Decode(fields);
}

}  // namespace Zorvic
