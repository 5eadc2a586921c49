// CPU time and memory growth of the relation table's calls on documents
// written to files (bench/run.py's relation and fold workloads, for
// instance), for a shared machine where wall time says little.
//
//   relation_cpu RELATIONS.json [FOLD_SET.json FOLD_RELATIONS.json] [--runs N] [--only NAME]
//
// With the fold set given, its validation and fingerprint are measured too
// (--only "fold set").
//
// For each operation: the best of N calls in process CPU time (all threads),
// in the calling thread's CPU time (the part of the critical path that
// stays on the caller) and in wall time, and the resident-set high-water
// growth of one call (VmHWM, reset through /proc/self/clear_refs).
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "nomvik_data/api.hpp"

namespace nd = nomvik_data;

namespace {

double clock_ms(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(2);
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n + 1, nullptr, 10);
  return -1;
}

// Resident-set growth of one call, in MB: the high-water mark reset to the
// current resident set first.
double rss_growth_mb(const std::function<bool()>& call) {
  malloc_trim(0);
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
  }
  const long before = status_kib("VmRSS:");
  call();
  const long peak = status_kib("VmHWM:");
  return static_cast<double>(peak - before) / 1024.0;
}

void measure(const char* name, int runs, const std::function<bool()>& call) {
  double best_process = 1e30, best_thread = 1e30, best_wall = 1e30;
  for (int k = 0; k < runs; ++k) {
    const double p0 = clock_ms(CLOCK_PROCESS_CPUTIME_ID), t0 = clock_ms(CLOCK_THREAD_CPUTIME_ID),
                 w0 = clock_ms(CLOCK_MONOTONIC);
    if (!call()) {
      std::printf("%-28s FAILED\n", name);
      return;
    }
    best_process = std::min(best_process, clock_ms(CLOCK_PROCESS_CPUTIME_ID) - p0);
    best_thread = std::min(best_thread, clock_ms(CLOCK_THREAD_CPUTIME_ID) - t0);
    best_wall = std::min(best_wall, clock_ms(CLOCK_MONOTONIC) - w0);
  }
  const double growth = rss_growth_mb(call);
  std::printf("%-28s process %8.1f ms  thread %8.1f ms  wall %8.1f ms  rss+ %6.1f MB\n", name, best_process,
              best_thread, best_wall, growth);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> files;
  int runs = 7;
  std::string only;
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "--runs") == 0 && k + 1 < argc) {
      runs = std::atoi(argv[++k]);
    } else if (std::strcmp(argv[k], "--only") == 0 && k + 1 < argc) {
      only = argv[++k];
    } else {
      files.push_back(argv[k]);
    }
  }
  if (files.size() != 1 && files.size() != 3) {
    std::fprintf(stderr, "usage: relation_cpu RELATIONS.json [FOLD_SET.json FOLD_RELATIONS.json] [--runs N] [--only NAME]\n");
    return 2;
  }
  const auto wanted = [&](const char* name) { return only.empty() || only == name; };
  const std::string relations = read_file(files[0]);
  std::printf("load average at start: ");
  {
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    std::printf("%s\n", line.c_str());
  }
  if (wanted("validate"))
    measure("validate", runs, [&] { return nd::api::validate_sample_relation_table_json(relations).ok(); });
  if (wanted("fingerprint")) {
    measure("fingerprint", runs, [&] { return nd::api::sample_relation_table_fingerprint_json(relations).ok(); });
    const auto fp = nd::api::sample_relation_table_fingerprint_json(relations);
    if (fp.ok()) std::printf("  fingerprint %s\n", fp.value().c_str());
  }
  if (files.size() == 3 && wanted("folds")) {
    const std::string fold_set = read_file(files[1]);
    const std::string fold_relations = read_file(files[2]);
    measure("folds vs relations", runs, [&] {
      return nd::api::validate_fold_set_against_sample_relations_json(fold_set, fold_relations).ok();
    });
  }
  // The fold set alone: its fingerprint beside its validation.
  if (files.size() == 3 && wanted("fold set")) {
    const std::string fold_set = read_file(files[1]);
    measure("fold set validate", runs, [&] { return nd::api::validate_fold_set_json(fold_set).ok(); });
    measure("fold set fingerprint", runs, [&] { return nd::api::fold_set_fingerprint_json(fold_set).ok(); });
    const auto fp = nd::api::fold_set_fingerprint_json(fold_set);
    if (fp.ok()) std::printf("  fingerprint %s\n", fp.value().c_str());
  }
  return 0;
}
