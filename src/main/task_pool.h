// The pool the commands run on: a task never waits for a free worker, the
// pool grows by one thread whenever every worker is busy, so a long command
// (a check-in, a build) never holds up a short one. Idle workers are reused.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quarvell::app {

class TaskPool {
 public:
  TaskPool() = default;
  ~TaskPool();  // finishes queued tasks, then joins every worker
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void submit(std::function<void()> task);
  std::size_t workers() const;

 private:
  void work();

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace quarvell::app
