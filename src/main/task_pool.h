// The pool the commands run on. A task never waits for a free worker while
// the pool is below its bound: the pool grows by one thread whenever every
// worker is busy, so a long command (a check-in, a build) never holds up a
// short one, and a command may block for as long as it needs.
//
// Bounds: at most `max_workers` threads at once (tasks beyond wait in a
// queue, in order, for the first worker that comes free), and at most
// `max_idle` threads kept waiting once the work is done; a worker that
// finds that many idle already ends, so a burst of slow calls does not keep
// its threads for the rest of the run. The commands never wait for work
// queued on their own pool, so the queue always drains.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quarvell::app {

struct TaskPoolLimits {
  std::size_t max_workers = 128;
  std::size_t max_idle = 4;
};

class TaskPool {
 public:
  TaskPool() : TaskPool(TaskPoolLimits{}) {}
  explicit TaskPool(TaskPoolLimits limits);
  ~TaskPool();  // finishes queued tasks, then joins every worker
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void submit(std::function<void()> task);
  // Threads alive now (busy or idle).
  std::size_t workers() const;
  // Waits until no task is queued or running and the extra idle workers
  // have ended.
  void wait_idle();

 private:
  void work();
  void join_ended(std::unique_lock<std::mutex>& lock);

  TaskPoolLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable settled_;
  std::deque<std::function<void()>> queue_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> ended_;  // ended workers, joined at the next submit
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace quarvell::app
