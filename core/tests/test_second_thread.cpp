// SecondThread: the same result, and the same exception, whether the work
// ran beside the caller or on the caller's thread; a started thread is
// waited for before the work's state goes away.
#include <stdexcept>
#include <string>
#include <thread>

#include "nomvik_data/second_thread.hpp"
#include "test_support.hpp"

namespace threads = nomvik_data::threads;

int main() {
  for (bool pays : {false, true}) {
    const std::string mode = pays ? "started" : "inline";
    const std::thread::id caller = std::this_thread::get_id();

    std::thread::id ran_on;
    threads::SecondThread work(pays, [&] {
      ran_on = std::this_thread::get_id();
      return std::string("done");
    });
    CHECK_MSG(work.started() == pays, mode + ": started");
    CHECK_EQ(work.get(), std::string("done"), mode + ": result");
    CHECK_MSG((ran_on == caller) == !pays, mode + ": ran on the expected thread");

    threads::SecondThread throwing(pays, []() -> int { throw std::runtime_error("boom"); });
    std::string caught;
    try {
      (void)throwing.get();
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    CHECK_EQ(caught, std::string("boom"), mode + ": the work's exception comes out of get()");

    // Leaving the scope without get(): a started thread has ended by then.
    int counter = 0;
    {
      threads::SecondThread unused(pays, [&counter] {
        std::this_thread::yield();
        ++counter;
      });
    }
    CHECK_MSG(counter == (pays ? 1 : 0), mode + ": a started thread is waited for; unstarted work never runs");
  }

  for (threads::Job job : {threads::Job::RelationSetChecks, threads::Job::EnvelopeBuild, threads::Job::ArrayReading,
                          threads::Job::TableScan, threads::Job::SchemaText}) {
    const std::size_t from = threads::second_thread_from(job);
    CHECK(from > 0);
    CHECK(!threads::second_thread_pays(job, from - 1));
    CHECK(threads::second_thread_pays(job, from));
  }
  return test_summary();
}
