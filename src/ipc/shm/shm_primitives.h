// The primitives under the shared-memory channel: named segments (acquire, get_mem, release and
// the handle that owns one), a named mutex, a named semaphore, a condition built from those two
// and a waiting counter in shared memory, the waiter (a condition with its own mutex and a quit
// flag), the back-off of every compare-and-swap loop, and a lock word in shared memory.
//
// Segment names get the "Global" or "Local" namespace and "\__IPC_SHM__" in front; mutexes and
// semaphores carry no namespace. Every object is owner-only. Failures return false or null and
// write one line to standard error (the abandoned-mutex note to standard output); nothing here
// throws or ends the process.
//
// Thread-safety: one object is used by one thread at a time; the objects they name are shared by
// every thread and process that opens the same name.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {
class SharedSection;
class SharedMutex;
class SharedSemaphore;
}  // namespace platform

namespace ipc::shm {

// One opened segment: the section, and its view once mapped.
struct segment_id {
  std::unique_ptr<platform::SharedSection> section;
  void* mem = nullptr;
  size_t size = 0;  // the requested size; after mapping, the mapped region's size
  ~segment_id();
};

// The kernel name of a segment: "Global" or "Local", "\__IPC_SHM__", then the name.
std::string segment_kernel_name(const std::string& name, bool global);

// Creates the segment of that name or opens the existing one (which keeps its size and content).
// The caller owns the result and gives it back with release. Null on failure.
segment_id* acquire(const std::string& name, size_t size, bool global);
// Maps the segment on first use; the address, with its mapped size in *size. Null on failure.
void* get_mem(segment_id* id, size_t* size);
// Unmaps, closes and frees the id.
void release(segment_id* id);

// Owns at most one mapped segment.
class handle {
 public:
  handle() = default;  // global namespace
  explicit handle(bool global) : global_(global) {}
  ~handle();
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;

  // Gives back a segment already held, then opens and maps `name`. The namespace is `global`
  // when given (and is kept for later calls), else the handle's own. True when mapped.
  bool acquire(const std::string& name, size_t size, std::optional<bool> global = std::nullopt);
  // Gives the segment back.
  void release();

  bool valid() const { return mem_ != nullptr; }
  void* get() const { return mem_; }
  size_t size() const { return size_; }  // the mapped region: a multiple of the page size
  const std::string& name() const { return name_; }
  bool global() const { return global_; }

 private:
  bool global_ = true;
  segment_id* id_ = nullptr;
  void* mem_ = nullptr;
  std::string name_;
  size_t size_ = 0;
};

class mutex {
 public:
  mutex();
  ~mutex();
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;

  // Creates or opens the named mutex (closing one already held). False on failure.
  bool open(const std::string& name);
  // Waits without limit. A mutex whose owner died is taken over after one note on standard
  // output. False on failure.
  bool lock();
  bool unlock();
  void close();
  bool valid() const { return h_ != nullptr; }
  platform::SharedMutex* native() const { return h_.get(); }

 private:
  std::unique_ptr<platform::SharedMutex> h_;
};

class semaphore {
 public:
  semaphore();
  ~semaphore();
  semaphore(const semaphore&) = delete;
  semaphore& operator=(const semaphore&) = delete;

  // Creates (count 0, maximum 2147483647) or opens the named semaphore. False on failure.
  bool open(const std::string& name);
  bool post(uint32_t count);
  void close();
  bool valid() const { return h_ != nullptr; }
  platform::SharedSemaphore* native() const { return h_.get(); }

 private:
  std::unique_ptr<platform::SharedSemaphore> h_;
};

// A condition that threads of every process that open its name wait on together.
class condition {
 public:
  condition() = default;
  ~condition() { close(); }
  condition(const condition&) = delete;
  condition& operator=(const condition&) = delete;

  // Opens the semaphore "_cond_sem_" + name, the mutex "_cond_lock_" + name and the 4-byte
  // waiting counter "_cond_shm_" + name in the given namespace. False (with nothing left open)
  // when one fails.
  bool open(const std::string& name, bool global);
  // Opens only the waiting counter; the semaphore and the lock are opened when a wait needs
  // them, the semaphore when a notification finds a thread waiting. False (nothing open) when
  // it fails.
  bool open_counter(const std::string& name, bool global);
  // Releases `m` (which the caller holds), waits up to `timeout_ms` (0xFFFFFFFF: without limit),
  // and takes `m` again. True only when woken and `m` is held again.
  bool wait(mutex& m, uint32_t timeout_ms);
  // Wakes every thread waiting now. True when nobody waited or the wake-up succeeded. The count
  // is taken by an atomic exchange rather than under the lock (waiters change it atomically
  // too), and a count that shows nobody waiting is taken at its word: a waiter counts itself
  // while it holds the outside mutex, which the waking side takes and releases before it looks.
  // So a wake with nobody waiting opens nothing but the counter.
  bool notify_all();
  void close();
  bool valid() const { return sem_.valid() && lock_.valid() && shm_.valid(); }
  // Whether the counter is open (all that a notification with nobody waiting needs).
  bool counter_valid() const { return shm_.valid(); }
  // The waiting counter (for tests).
  int32_t waiting() const;

 private:
  // Opens the semaphore, and the lock when `with_lock`, when they are not open yet.
  bool complete(bool with_lock);

  semaphore sem_;
  mutex lock_;
  handle shm_;
  std::string name_;
};

// A condition with its own mutex and a quit flag. Its user waits as: lock mutex(); test quit()
// and its own condition; cond().wait(mutex(), t).
class waiter {
 public:
  waiter() = default;
  ~waiter() { close(); }
  waiter(const waiter&) = delete;
  waiter& operator=(const waiter&) = delete;

  // Opens the condition "_waiter_cond_" + name and the mutex "_waiter_lock_" + name; clears the
  // quit flag.
  bool open(const std::string& name, bool global);
  // Names the waiter and clears the quit flag without opening anything yet: the objects are
  // opened on first use (ensure), so a user that never waits or wakes never pays for them.
  void prepare(const std::string& name, bool global);
  // Opens a prepared waiter's mutex and its condition's counter once, keeping the quit flag;
  // true when they are open. The rest of the condition opens when a wait or a wake needs it.
  bool ensure();
  // Wakes the waiting threads of every process that opened the same name.
  bool broadcast();
  void close();
  bool valid() const { return cond_.counter_valid() && lock_.valid(); }

  mutex& lock() { return lock_; }
  condition& cond() { return cond_; }
  bool quit() const { return quit_.load(); }
  void set_quit() { quit_.store(true); }

 private:
  condition cond_;
  mutex lock_;
  std::atomic<bool> quit_{false};
  std::string name_;
  bool global_ = false;
  bool tried_ = false;
};

// The back-off after the k-th failed attempt of one operation (k counts from 0 and stops at 32):
// retry at once, then a processor pause, then a yield, then 1 ms sleeps.
void back_off(unsigned& k);

// A lock word in shared memory, 0 when free. The holder stores its process id, so a word held
// by a process that died is taken over instead of blocking everyone for ever.
void flag_lock(uint32_t* word);
void flag_unlock(uint32_t* word);

}  // namespace ipc::shm
