/*
 * Lets threads of several processes wait for and wake each other through named kernel objects and
 * shared memory. A handle opens and maps a segment; a condition keeps its waiting counter in one
 * and pairs it with a semaphore that sleepers block on; a waiter adds the outside mutex and a quit
 * flag. A waiting thread counts itself while it holds the outside mutex, then gives that up and
 * sleeps, while a waker passes through the same mutex, takes the whole count and posts that many
 * permits. The names tie the processes together, so the prefixes must be the same in all of them.
 * The lock word at the end works apart from this, by compare-and-swap alone.
 */
#include "ipc/shm/shm_primitives.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/text.h"
#include "platform/shm_objects.h"
#include "platform/system.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace ipc::shm {
namespace {

constexpr int32_t kSemaphoreMaximum = 2147483647;

std::wstring Wide(const std::string& name) { return base::Utf8ToWide(name); }

void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

// ----- segments -----

segment_id::~segment_id() = default;

std::string segment_kernel_name(const std::string& name, bool global) {
  return std::string(global ? "Global" : "Local") + "\\__IPC_SHM__" + name;
}

segment_id* acquire(const std::string& name, size_t size, bool global) {
  if (name.empty()) {
    std::fprintf(stderr, "fail acquire: name is empty\n");
    return nullptr;
  }
  uint32_t error = 0;
  auto section = platform::SharedSection::CreateOrOpen(Wide(segment_kernel_name(name, global)),
                                                       static_cast<uint32_t>(size), &error);
  if (!section || size > UINT32_MAX) {
    std::fprintf(stderr, "fail CreateFileMapping/OpenFileMapping[%d]: %s\n",
                 static_cast<int>(error), name.c_str());
    return nullptr;
  }
  auto* id = new segment_id;
  id->section = std::move(section);
  id->size = size;
  return id;
}

// The view is cached in the id, so repeated calls give the same address and size.
void* get_mem(segment_id* id, size_t* size) {
  if (!id) {
    std::fprintf(stderr, "fail get_mem: invalid id (null)\n");
    return nullptr;
  }
  if (id->mem) {
    *size = id->size;
    return id->mem;
  }
  if (!id->section) {
    std::fprintf(stderr, "fail to_mem: invalid id (h = null)\n");
    return nullptr;
  }
  uint32_t error = 0;
  size_t region = 0;
  void* mem = id->section->Map(&region, &error);
  if (!mem) {
    std::fprintf(stderr, "fail MapViewOfFile[%d]\n", static_cast<int>(error));
    return nullptr;
  }
  id->mem = mem;
  id->size = region;
  *size = region;
  return mem;
}

// An id that was never mapped is reported but still freed, so its section does not stay open.
void release(segment_id* id) {
  if (!id) {
    std::fprintf(stderr, "fail release: invalid id (null)\n");
    return;
  }
  if (!id->mem || id->size == 0) {
    std::fprintf(stderr, "fail release: invalid id (mem = %p, size = %zd)\n", id->mem,
                 static_cast<ssize_t>(id->size));
  }
  if (!id->section) std::fprintf(stderr, "fail release: invalid id (h = null)\n");
  delete id;  // the section's destructor unmaps and closes
}

handle::~handle() { release(); }

bool handle::acquire(const std::string& name, size_t size, std::optional<bool> global) {
  release();
  if (global) global_ = *global;
  name_ = name;
  // A failed open gives a null id, which get_mem turns into a null address, so one test of mem_
  // covers both steps.
  id_ = shm::acquire(name, size, global_);
  size_t mapped = 0;
  mem_ = get_mem(id_, &mapped);
  size_ = mem_ ? mapped : 0;
  return mem_ != nullptr;
}

void handle::release() {
  // After a failed open there is no id, and name_ keeps the name that was tried.
  if (!id_) return;
  segment_id* id = id_;
  id_ = nullptr;
  mem_ = nullptr;
  size_ = 0;
  name_.clear();
  shm::release(id);
}

// ----- mutex -----

mutex::mutex() = default;
// Defined here because the header only forward-declares the platform type, and unique_ptr needs
// the complete type to delete it.
mutex::~mutex() = default;

bool mutex::open(const std::string& name) {
  close();
  uint32_t error = 0;
  h_ = platform::SharedMutex::Create(Wide(name), &error);
  if (!h_) {
    std::fprintf(stderr, "fail CreateMutex[%lu]: %s\n", static_cast<unsigned long>(error),
                 name.c_str());
    return false;
  }
  return true;
}

bool mutex::lock() {
  if (!h_) return false;
  for (;;) {
    uint32_t error = 0;
    const uint32_t result = h_->Wait(&error);
    if (result == platform::kWaitObject0) return true;
    if (result == platform::kWaitAbandoned) {
      std::fprintf(stdout, "fail WaitForSingleObject[%lu]: WAIT_ABANDONED, try again.\n",
                   static_cast<unsigned long>(error));
      // An abandoned wait has already given this thread ownership. It is released before the loop
      // waits again, because a Windows mutex counts nested waits: otherwise one unlock would leave
      // it held.
      if (!h_->Release(&error)) {
        std::fprintf(stderr, "fail ReleaseMutex[%lu]\n", static_cast<unsigned long>(error));
        return false;
      }
      continue;
    }
    if (result == platform::kWaitTimeout) return false;
    std::fprintf(stderr, "fail WaitForSingleObject[%lu]: 0x%08X\n",
                 static_cast<unsigned long>(error), result);
    return false;
  }
}

bool mutex::unlock() {
  if (!h_) return false;
  uint32_t error = 0;
  if (!h_->Release(&error)) {
    std::fprintf(stderr, "fail ReleaseMutex[%lu]\n", static_cast<unsigned long>(error));
    return false;
  }
  return true;
}

void mutex::close() { h_.reset(); }

// ----- semaphore -----

semaphore::semaphore() = default;
semaphore::~semaphore() = default;

bool semaphore::open(const std::string& name) {
  close();
  uint32_t error = 0;
  h_ = platform::SharedSemaphore::Create(Wide(name), 0, kSemaphoreMaximum, &error);
  if (!h_) {
    std::fprintf(stderr, "fail CreateSemaphore[%lu]: %s\n", static_cast<unsigned long>(error),
                 name.c_str());
    return false;
  }
  return true;
}

bool semaphore::post(uint32_t count) {
  if (!h_) return false;
  uint32_t error = 0;
  // A larger count would turn negative in the cast to int32_t, so it is refused before the
  // semaphore is touched.
  if (count > static_cast<uint32_t>(kSemaphoreMaximum) ||
      !h_->Release(static_cast<int32_t>(count), &error)) {
    std::fprintf(stderr, "fail ReleaseSemaphore[%lu]\n", static_cast<unsigned long>(error));
    return false;
  }
  return true;
}

void semaphore::close() { h_.reset(); }

// ----- condition -----

namespace {

// The waiting counter: one int32 that every process changes only under the condition's lock.
std::atomic_ref<int32_t> Counter(const handle& shm) {
  return std::atomic_ref<int32_t>(*static_cast<int32_t*>(shm.get()));
}

}  // namespace

bool condition::open(const std::string& name, bool global) {
  close();
  if (!sem_.open("_cond_sem_" + name)) return false;
  if (!lock_.open("_cond_lock_" + name)) {
    sem_.close();
    return false;
  }
  if (!shm_.acquire("_cond_shm_" + name, sizeof(int32_t), global)) {
    sem_.close();
    lock_.close();
    return false;
  }
  name_ = name;
  return true;
}

bool condition::open_counter(const std::string& name, bool global) {
  close();
  if (!shm_.acquire("_cond_shm_" + name, sizeof(int32_t), global)) {
    // acquire can fail with the section open but not mapped; this gives that section back.
    shm_.release();
    return false;
  }
  name_ = name;
  return true;
}

// Uses the name_ stored by open or open_counter, so the late objects match the counter. A waker
// passes false because it never takes the lock.
bool condition::complete(bool with_lock) {
  if (!shm_.valid()) return false;
  if (!sem_.valid() && !sem_.open("_cond_sem_" + name_)) return false;
  if (with_lock && !lock_.valid() && !lock_.open("_cond_lock_" + name_)) return false;
  return true;
}

bool condition::wait(mutex& m, uint32_t timeout_ms) {
  // Both early returns leave m held, as on entry.
  if (!complete(true) || !m.valid()) return false;
  if (!lock_.lock()) return false;
  // Atomic, as the waking side takes the count without the lock.
  int32_t count = Counter(shm_).load(std::memory_order_relaxed);
  // A failed exchange reloads count. A negative count restarts at 1: from -1, adding one would
  // give 0, which notify_all reads as nobody waiting.
  while (!Counter(shm_).compare_exchange_weak(count, count < 0 ? 1 : count + 1)) {
  }
  lock_.unlock();
  uint32_t error = 0;
  // This thread is already counted, so a permit posted before it sleeps stays in the semaphore and
  // ends the wait at once.
  const uint32_t result =
      platform::SignalObjectAndWait(*m.native(), *sem_.native(), timeout_ms, &error);
  // Taken again after a time-out too, so the caller can unlock either way. This lock has no limit,
  // so the call can last longer than timeout_ms.
  const bool relocked = m.lock();
  if (result != platform::kWaitObject0) {
    if (lock_.lock()) {
      // Withdraws this thread's own count. If a waker took the count to 0 just before, this leaves
      // -1, the case handled above.
      Counter(shm_).fetch_sub(1);
      lock_.unlock();
    }
  }
  return result == platform::kWaitObject0 && relocked;
}

bool condition::notify_all() {
  if (!shm_.valid()) return false;
  if (Counter(shm_).load(std::memory_order_acquire) <= 0) return true;
  if (!complete(false)) return false;
  // The exchange hands the count to one waker: with 3 waiting, the first of two gets 3 and posts 3
  // permits, the second gets 0 and posts none.
  const int32_t count = Counter(shm_).exchange(0);
  return count <= 0 || sem_.post(static_cast<uint32_t>(count));
}

void condition::close() {
  sem_.close();
  lock_.close();
  shm_.release();
  name_.clear();
}

int32_t condition::waiting() const { return shm_.valid() ? Counter(shm_).load() : 0; }

// ----- waiter -----

void waiter::prepare(const std::string& name, bool global) {
  close();
  quit_ = false;
  name_ = name;
  global_ = global;
  tried_ = false;
}

bool waiter::ensure() {
  if (!tried_ && !name_.empty()) {
    // Set before the attempt, so a failed open is not repeated on every call; prepare allows a new
    // try.
    tried_ = true;
    if (cond_.open_counter("_waiter_cond_" + name_, global_) &&
        !lock_.open("_waiter_lock_" + name_)) {
      cond_.close();
    }
  }
  return valid();
}

bool waiter::open(const std::string& name, bool global) {
  quit_ = false;
  tried_ = true;
  if (!cond_.open("_waiter_cond_" + name, global)) return false;
  if (!lock_.open("_waiter_lock_" + name)) {
    cond_.close();
    return false;
  }
  return valid();
}

// The caller changes the state that waiters test before calling this, or a woken thread may find
// nothing new and sleep again.
bool waiter::broadcast() {
  if (!ensure()) return false;
  // A thread between its test and its wait holds the mutex, so it is either before the test
  // (and sees the change) or already counted as waiting.
  if (lock_.lock()) lock_.unlock();
  return cond_.notify_all();
}

// tried_ stays as it is, so a waiter that was already opened is not reopened by ensure until
// prepare is called.
void waiter::close() {
  cond_.close();
  lock_.close();
}

// ----- back-off and lock word -----

void back_off(unsigned& k) {
  if (k < 4) {
  } else if (k < 16) {
    CpuPause();
  } else if (k < 32) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stopping at 32 keeps later calls in the sleeping branch, and flag_lock tests for that value.
  if (k < 32) ++k;
}

// Not recursive: a thread that takes a word it already holds waits for ever, since its own process
// id is excluded from the takeover.
void flag_lock(uint32_t* word) {
  std::atomic_ref<uint32_t> lock(*word);
  const uint32_t me = static_cast<uint32_t>(platform::CurrentProcessId());
  unsigned k = 0;
  unsigned sleeps = 0;
  for (;;) {
    uint32_t expected = 0;
    if (lock.compare_exchange_strong(expected, me)) return;
    back_off(k);
    // Sections under this lock are a few stores long: a word held for 100 ms of sleeps is
    // tested for a holder that died. 1 is the mark of a holder that does not say who it is.
    if (k == 32 && ++sleeps % 100 == 0 && expected > 1 && expected != me &&
        !platform::ProcessIsRunning(expected)) {
      // Succeeds only while the word still names the dead process. If two waiters both see 4120
      // dead, the first swaps in its own id and the second finds that id and keeps waiting.
      if (lock.compare_exchange_strong(expected, me)) return;
    }
  }
}

// Stores 0 without looking at the holder, so only the holder may call it. The store also makes the
// writes done under the lock visible to the next one to take it.
void flag_unlock(uint32_t* word) { std::atomic_ref<uint32_t>(*word).store(0); }

}  // namespace ipc::shm
