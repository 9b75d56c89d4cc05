/*
 * Turns an index record into magic plus JSON text and back. Decoding checks the magic, parses the
 * rest and reads it key by key through small helpers that throw on a missing or mistyped value;
 * DecodeIndex catches those and the JSON library's own exceptions and turns both into one result
 * code. It checks form, not sense: whether the slices fit the file is a separate question,
 * answered by SlicesCoverFile.
 */
#include "segdl/resume_index.h"

#include <cstring>
#include <nlohmann/json.hpp>

namespace segdl {
namespace {

using nlohmann::json;

struct FormatError {
  std::string message;
};

// The reference points into `object`, so it must not outlive it.
const json& Required(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) throw FormatError{std::string("missing key '") + key + "'"};
  return *it;
}

int64_t Integer(const json& value, const char* key) {
  // No conversion is attempted: 5 passes, while 5.0 and "5" are refused.
  if (!value.is_number_integer()) throw FormatError{std::string("key '") + key + "' not integer"};
  return value.get<int64_t>();
}

std::string Text(const json& value, const char* key) {
  if (!value.is_string()) throw FormatError{std::string("key '") + key + "' not string"};
  return value.get<std::string>();
}

// Only absence is forgiven; a key that is present with a non-string value still throws.
std::string OptionalText(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? std::string() : Text(*it, key);
}

}  // namespace

bool EncodeIndex(const IndexRecord& record, std::string* bytes) {
  json slices = json::array();
  for (const auto& s : record.slices) {
    slices.push_back(
        {{"index", s.index}, {"begin", s.begin}, {"end", s.end}, {"capacity", s.capacity}});
  }
  json object = {
      {"update_time", record.update_time},
      {"file_size", record.file_size},
      {"content_md5", record.content_md5},
      {"url", record.url},
      {"redirect_url", record.redirect_url},
      {"target_tmp_file_path", record.target_tmp_file_path},
      {"etag", record.etag},
      {"last_modified", record.last_modified},
      {"slices", std::move(slices)},
  };
  // dump() throws on invalid UTF-8, before the assignment, so `bytes` is then unchanged.
  try {
    *bytes = std::string(kIndexMagic, kIndexMagicLength) + object.dump();
  } catch (const json::exception&) {
    return false;
  }
  return true;
}

Result DecodeIndex(const std::string& bytes, IndexRecord* record, std::string* error) {
  if (bytes.size() < kIndexMagicLength ||
      std::memcmp(bytes.data(), kIndexMagic, kIndexMagicLength) != 0) {
    *error = "no magic";
    return Result::INVALID_INDEX_FORMAT;
  }
  std::string text = bytes.substr(kIndexMagicLength);
  // Valid JSON holds no raw zero byte (in strings it is escaped), so cutting here drops only what
  // follows the object, such as zero padding, which the parser would reject.
  const auto zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  try {
    const json object = json::parse(text);
    if (!object.is_object()) throw FormatError{"not an object"};
    // Filled locally and moved out at the end, so a failure halfway leaves the caller's record as
    // it was.
    IndexRecord out;
    out.update_time = Integer(Required(object, "update_time"), "update_time");
    out.file_size = Integer(Required(object, "file_size"), "file_size");
    out.content_md5 = Text(Required(object, "content_md5"), "content_md5");
    out.target_tmp_file_path =
        Text(Required(object, "target_tmp_file_path"), "target_tmp_file_path");
    out.url = Text(Required(object, "url"), "url");
    out.redirect_url = Text(Required(object, "redirect_url"), "redirect_url");
    out.etag = OptionalText(object, "etag");
    out.last_modified = OptionalText(object, "last_modified");
    const json& slices = Required(object, "slices");
    if (!slices.is_array()) throw FormatError{"key 'slices' not array"};
    for (const auto& item : slices) {
      if (!item.is_object()) throw FormatError{"slice not object"};
      IndexSlice slice;
      const int64_t index = Integer(Required(item, "index"), "index");
      // Checked before narrowing, since 4294967296 would otherwise turn into index 0.
      if (index < INT32_MIN || index > INT32_MAX) throw FormatError{"slice index out of range"};
      slice.index = static_cast<int32_t>(index);
      slice.begin = Integer(Required(item, "begin"), "begin");
      slice.end = Integer(Required(item, "end"), "end");
      slice.capacity = Integer(Required(item, "capacity"), "capacity");
      out.slices.push_back(slice);
    }
    *record = std::move(out);
  } catch (const json::exception& e) {
    *error = e.what();
    return Result::INVALID_INDEX_FORMAT;
  } catch (const FormatError& e) {
    *error = e.message;
    return Result::INVALID_INDEX_FORMAT;
  }
  return Result::SUCCESSED;
}

bool SlicesCoverFile(const std::vector<IndexSlice>& slices, int64_t file_size) {
  if (slices.empty() || file_size <= 0) return false;
  // `next` is the byte the following slice must begin at. For 10 bytes in slices 0-3 and 4-9 it
  // goes 0, 4, 10 and the file is covered. An open end of -1 fails because it lies before its
  // begin.
  int64_t next = 0;
  for (const auto& s : slices) {
    if (s.begin != next || s.end < s.begin || s.end >= file_size) return false;
    if (s.capacity < 0 || s.capacity > s.end - s.begin + 1) return false;
    next = s.end + 1;
  }
  return next == file_size;
}

}  // namespace segdl
