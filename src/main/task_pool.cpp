#include "main/task_pool.h"

#include <algorithm>

namespace quarvell::app {

TaskPool::TaskPool(TaskPoolLimits limits) : limits_(limits) {
  limits_.max_workers = std::max<std::size_t>(limits_.max_workers, 1);
}

TaskPool::~TaskPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  ready_.notify_all();
  // Workers finish the queue, then end; each moves itself to `ended_`.
  settled_.wait(lock, [&] { return threads_.empty(); });
  std::vector<std::thread> ended;
  ended.swap(ended_);
  lock.unlock();
  for (std::thread& t : ended) t.join();
}

void TaskPool::join_ended(std::unique_lock<std::mutex>& lock) {
  if (ended_.empty()) return;
  std::vector<std::thread> ended;
  ended.swap(ended_);
  lock.unlock();
  for (std::thread& t : ended) t.join();
  lock.lock();
}

void TaskPool::submit(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  join_ended(lock);
  queue_.push_back(std::move(task));
  // Every queued task needs its own idle worker; otherwise start one, up
  // to the bound (beyond it the task waits for the first free worker).
  if (idle_ < queue_.size() && threads_.size() < limits_.max_workers) {
    std::thread worker([this] { work(); });
    const std::thread::id id = worker.get_id();
    threads_.emplace(id, std::move(worker));
  } else {
    ready_.notify_one();
  }
}

std::size_t TaskPool::workers() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void TaskPool::wait_idle() {
  std::unique_lock lock(mutex_);
  settled_.wait(lock, [&] { return queue_.empty() && idle_ == threads_.size() && idle_ <= limits_.max_idle; });
}

void TaskPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty() && !stopping_ && idle_ >= limits_.max_idle) break;  // enough are waiting already
    ++idle_;
    settled_.notify_all();
    ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) break;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
  // The thread is joined by the next submit or the destructor.
  auto self = threads_.extract(std::this_thread::get_id());
  ended_.push_back(std::move(self.mapped()));
  settled_.notify_all();
}

}  // namespace quarvell::app
