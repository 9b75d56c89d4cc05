// SharedText: a text field that one thread may write while another reads it, such as the
// failure texts of the process-wide configuration, which an install task that outlived its exit
// wait may still write while the main thread reports them.
//
// Thread-safe: every member may be called from any thread.
#pragma once

#include <mutex>
#include <string>
#include <utility>

namespace installer {

class SharedText {
 public:
  SharedText() = default;
  explicit SharedText(std::string value) : value_(std::move(value)) {}
  SharedText(const SharedText&) = delete;
  SharedText& operator=(const SharedText&) = delete;

  SharedText& operator=(std::string value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    return *this;
  }

  // A copy of the current text.
  std::string get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  operator std::string() const { return get(); }

  bool empty() const {
    std::lock_guard lock(mutex_);
    return value_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::string value_;
};

}  // namespace installer
