#include "segdl/segdl.h"

#include <mutex>

#include "segdl/entry_handler.h"
#include "segdl/file_util.h"

namespace segdl {

struct Segdl::Private {
  // Serialises start and the option setters, so two starts never race for the option record.
  std::mutex start_mutex;
  // Guards `handler` alone; held only briefly, so stop, pause and resume never wait on a task.
  mutable std::mutex handler_mutex;
  Options options;
  std::shared_ptr<EntryHandler> handler;

  std::shared_ptr<EntryHandler> current() const {
    std::lock_guard<std::mutex> lock(handler_mutex);
    return handler;
  }
  bool downloading() const {
    auto h = current();
    return h && h->downloadState() != kStateStopped;
  }
};

namespace {

std::string TrimBlanks(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

}  // namespace

Segdl::Segdl() : d_(std::make_unique<Private>()) {}

Segdl::~Segdl() {
  std::shared_ptr<EntryHandler> handler;
  {
    std::lock_guard<std::mutex> lock(d_->handler_mutex);
    handler = std::move(d_->handler);
  }
  // Another thread may still hold the handler inside stop, pause or resume; its release then
  // would not wait, so the task is waited for here.
  if (handler) handler->wait();
}

std::shared_future<Result> Segdl::start(const std::string& url, const std::string& target_file_path,
                                        ResultCallback result_callback,
                                        ProgressCallback progress_callback,
                                        SpeedCallback speed_callback) {
  std::lock_guard<std::mutex> start_lock(d_->start_mutex);
  Result early = Result::SUCCESSED;
  std::string full_path;
  if (d_->downloading()) {
    early = Result::ALREADY_DOWNLOADING;
  } else if (url.empty()) {
    early = Result::INVALID_URL;
  } else if (!MakeFullPath(d_->options.env, target_file_path, &full_path)) {
    early = Result::INVALID_TARGET_FILE_PATH;
  }
  if (early != Result::SUCCESSED) {
    return std::async(std::launch::async,
                      [early, callback = std::move(result_callback)] {
                        if (callback) callback(early);
                        return early;
                      })
        .share();
  }

  d_->options.url = TrimBlanks(url);
  d_->options.target_file_path = full_path;
  d_->options.result_callback = std::move(result_callback);
  d_->options.progress_callback = std::move(progress_callback);
  d_->options.speed_callback = std::move(speed_callback);

  std::shared_ptr<EntryHandler> previous;
  {
    std::lock_guard<std::mutex> lock(d_->handler_mutex);
    previous = std::move(d_->handler);
  }
  // Waited for explicitly: a thread inside stop, pause or resume may hold the last reference,
  // and two tasks must never share the target's files or the stop event.
  if (previous) previous->wait();
  previous.reset();

  auto handler = std::make_shared<EntryHandler>();
  std::lock_guard<std::mutex> lock(d_->handler_mutex);
  d_->handler = handler;
  return handler->start(d_->options);
}

void Segdl::stop() {
  if (auto h = d_->current()) h->stop();
}

void Segdl::pause() {
  if (auto h = d_->current()) h->pause();
}

void Segdl::resume() {
  if (auto h = d_->current()) h->resume();
}

void Segdl::setThreadNum(int32_t thread_num) {
  std::lock_guard<std::mutex> start_lock(d_->start_mutex);
  if (d_->downloading()) return;
  if (thread_num < 1) {
    d_->options.thread_num = 1;
  } else if (thread_num <= 100) {
    d_->options.thread_num = thread_num;
  }
}

void Segdl::setCaFile(const std::string& ca_file) {
  std::lock_guard<std::mutex> start_lock(d_->start_mutex);
  if (d_->downloading()) return;
  d_->options.ca_file = ca_file;
}

bool Segdl::configure(const std::function<void(Options&)>& edit) {
  std::lock_guard<std::mutex> start_lock(d_->start_mutex);
  if (d_->downloading()) return false;
  if (edit) edit(d_->options);
  return true;
}

int32_t Segdl::downloadState() const {
  auto h = d_->current();
  return h ? h->downloadState() : kStateStopped;
}

}  // namespace segdl
