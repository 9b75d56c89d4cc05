// The resume index file: the 29-byte magic "SEGDL:SEGMENTED-DOWNLOAD(2.0)" followed at once by
// one compact JSON object that records which download a temporary file belongs to and how far
// each of its slices has got. This file pair encodes and decodes it; the slice manager decides
// when to write and whether to trust it.
//
// Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "segdl/result.h"

namespace segdl {

inline constexpr char kIndexMagic[] = "SEGDL:SEGMENTED-DOWNLOAD(2.0)";
inline constexpr size_t kIndexMagicLength = sizeof(kIndexMagic) - 1;  // 29
inline constexpr char kTmpFileSuffix[] = ".segdl";
inline constexpr char kIndexFileSuffix[] = ".sdindex";

struct IndexSlice {
  int32_t index = 0;
  int64_t begin = 0;
  int64_t end = -1;  // inclusive; -1 = open end
  int64_t capacity = 0;
};

struct IndexRecord {
  int64_t update_time = 0;  // seconds since 1970-01-01 00:00 UTC
  int64_t file_size = -1;
  std::string content_md5;
  std::string url;
  std::string redirect_url;
  std::string target_tmp_file_path;
  // The remote file's validators; absent keys read as empty.
  std::string etag;
  std::string last_modified;
  std::vector<IndexSlice> slices;
};

// The magic followed by the JSON object (keys in ascending order, no blanks, no line end).
// False when a text is not valid UTF-8.
bool EncodeIndex(const IndexRecord& record, std::string* bytes);

// Reads bytes written by EncodeIndex. INVALID_INDEX_FORMAT, with the reason in `error`, when
// the magic is missing, the JSON is unreadable or has trailing text, or a key is missing or of
// the wrong type.
Result DecodeIndex(const std::string& bytes, IndexRecord* record, std::string* error);

// True when the slices lie in order, each beginning one byte after the previous one ended,
// from byte 0 to the last byte of a file of `file_size` bytes, each with a capacity between 0
// and its length. An index that fails this cannot be trusted to say what is on disk.
bool SlicesCoverFile(const std::vector<IndexSlice>& slices, int64_t file_size);

}  // namespace segdl
