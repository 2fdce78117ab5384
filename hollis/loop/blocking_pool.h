#pragma once

#include <kj/async.h>
#include <kj/exception.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace hollis::loop {

// Runs blocking work (platform HTTPS, large file reads) on a few threads of its own so that the
// event loop keeps serving every other component meanwhile. The result comes back to the loop
// that asked, through a cross-thread fulfiller.
class BlockingPool final {
 public:
  explicit BlockingPool(std::size_t threads);
  // Lets queued work finish, then joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Event loop thread. `work` runs on a pool thread and must not touch loop objects; the promise
  // resolves on the calling thread's loop. Dropping the promise does not stop work under way.
  template <typename T>
  kj::Promise<T> Run(std::function<T()> work) {
    auto paf = kj::newPromiseAndCrossThreadFulfiller<T>();
    enqueue(std::make_unique<JobOf<T>>(std::move(work), kj::mv(paf.fulfiller)));
    return kj::mv(paf.promise);
  }

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void Run() = 0;
  };

  template <typename T>
  struct JobOf final : Job {
    JobOf(std::function<T()> w, kj::Own<kj::CrossThreadPromiseFulfiller<T>> f)
        : work(std::move(w)), fulfiller(kj::mv(f)) {}
    ~JobOf() noexcept override = default;
    void Run() override {
      try {
        if constexpr (std::is_void_v<T>) {
          work();
          fulfiller->fulfill();
        } else {
          fulfiller->fulfill(work());
        }
      } catch (const std::exception& e) {
        fulfiller->reject(kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__,
                                        kj::heapString(e.what())));
      }
    }
    std::function<T()> work;
    kj::Own<kj::CrossThreadPromiseFulfiller<T>> fulfiller;
  };

  void enqueue(std::unique_ptr<Job> job);
  void workerLoop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Job>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace hollis::loop
