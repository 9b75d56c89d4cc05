// FileInfo: what the file-information request learns about the remote file, and the parsing of
// its response header lines.
//
// Not thread-safe: one record per download task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace segdl {

struct FileInfo {
  bool accept_ranges = true;
  int64_t content_length = -1;  // -1 = unknown
  std::string content_md5;
  std::string redirect_url;
  // Validators of the remote file's version, so that a resume never mixes two versions.
  std::string etag;
  std::string last_modified;
  // Set when a GET's body was cut off on purpose after the headers.
  bool body_aborted = false;
};

// Reads one header line (with its line end). A status line starts a new response and forgets
// what earlier responses (redirects) said; "content-length", "content-md5", "accept-ranges",
// "etag" and "last-modified" (any case, followed by ": ") set their fields; other lines are
// ignored.
void ParseFileInfoHeader(const char* line, size_t length, FileInfo* info);

// True for a status line ("HTTP/..."), the first line of every response's headers.
bool IsStatusLine(const char* line, size_t length);

// Splits a header line at its first ": " into the lower-cased name and the value without the
// line end. False when the line is shorter than 2 bytes or has no ": ".
bool SplitHeaderLine(const char* line, size_t length, std::string* name, std::string* value);

// A decimal integer after optional leading blanks, reading up to the first other character; 0
// when there is no digit.
int64_t ParseDecimal(const std::string& text);

}  // namespace segdl
