// The one seam through which the library starts threads: the policy that
// says from what size a second thread pays for each job, and SecondThread,
// which runs one piece of work beside the caller or, when it does not pay or
// no thread can be had, on the caller's own thread when its result is asked
// for. The outcome is the same either way; only the time differs.
#pragma once

#include <cstddef>
#include <future>
#include <system_error>
#include <type_traits>
#include <utility>

namespace nomvik_data::threads {

// The jobs that may take a second thread, each measured in its own unit.
enum class Job {
  RelationSetChecks,  // a coordinator relation set's checks, in records
  EnvelopeBuild,      // an envelope built from a relation table, in bytes of the table's text
  ArrayReading,       // an array read in two halves, in elements
  TableScan,          // a relation table's first pass in two halves, in bytes of its text
  SchemaText,         // a dataset schema's first pass and canonical writing in two parts, in bytes of its text
  FoldSetSamples,     // a fold set's samples sorted while its folds are read, in samples
};

// From how much work a second thread pays for a job: below it, starting and
// joining the thread costs more than the half of the work it takes over.
constexpr std::size_t second_thread_from(Job job) {
  switch (job) {
    case Job::RelationSetChecks:
      return 32 * 1024;
    case Job::EnvelopeBuild:
      return std::size_t{2} << 20;
    case Job::ArrayReading:
      return 16 * 1024;
    case Job::TableScan:
      return std::size_t{1} << 20;
    case Job::SchemaText:
      return std::size_t{256} << 10;
    case Job::FoldSetSamples:
      return 16 * 1024;
  }
  return static_cast<std::size_t>(-1);
}

constexpr bool second_thread_pays(Job job, std::size_t amount) { return amount >= second_thread_from(job); }

// One piece of work, started on a second thread when `pays` and a thread can
// be had, else kept to run on the calling thread in get(). An exception
// thrown by the work comes out of get() in either case. The destructor waits
// for a started thread, so the work's references stay valid until it ends.
// Neither copied nor moved: the thread refers to the work in place.
template <class F>
class SecondThread {
 public:
  using R = std::invoke_result_t<F&>;

  SecondThread(bool pays, F work) : work_(std::move(work)) {
    if (!pays) return;
    try {
      running_ = std::async(std::launch::async, [this]() -> R { return work_(); });
    } catch (const std::system_error&) {
      // No thread to be had: the work waits for get().
    }
  }
  SecondThread(const SecondThread&) = delete;
  SecondThread& operator=(const SecondThread&) = delete;

  // Whether the work runs on a second thread.
  bool started() const { return running_.valid(); }

  // The work's result: waited for, or computed here and now. Once only.
  R get() { return running_.valid() ? running_.get() : work_(); }

 private:
  F work_;                  // declared first: destroyed after the thread ends
  std::future<R> running_;  // its destructor waits for the thread
};

template <class F>
SecondThread(bool, F) -> SecondThread<F>;

}  // namespace nomvik_data::threads
