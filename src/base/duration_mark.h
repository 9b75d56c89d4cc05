// DurationMark: a named time mark, kept as a per-user REG_QWORD under the product key's
// "Duration" sub-key (milliseconds since 1970, UTC). A mark with an empty name lives only in
// memory.
//
// Not thread-safe: one mark belongs to one thread.
#pragma once

#include <cstdint>
#include <string>

namespace base {

class DurationMark {
 public:
  explicit DurationMark(const std::wstring& name);

  // Records the current time: in the registry when the mark has a path (the in-memory time then
  // stays as it was), else in memory. False when the registry write failed.
  bool Mark();

  const std::wstring& name() const { return name_; }
  const std::wstring& registry_path() const { return registry_path_; }
  int64_t time() const { return time_; }

 private:
  std::wstring name_;
  std::wstring registry_path_;
  int64_t time_ = 0;
};

}  // namespace base
