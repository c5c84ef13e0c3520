// Cost of starting a login flow in the flow store (the part of a start that
// runs under the store's lock): with few flows pending, at the cap of pending
// flows where every start drops the oldest, and when the sweep before it finds
// every pending flow expired; beside them what walking every pending flow
// would cost. Also the resident memory of a full store.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "server/loginflow.h"
#include "store/store.h"
#include "util/clock.h"

namespace {

using fh::server::flow;
using fh::server::flowStore;
using Steady = std::chrono::steady_clock;

std::shared_ptr<flow> newFlow() {
  auto f = std::make_shared<flow>();
  f->pollToken = fh::store::randHex(32);
  f->loginToken = fh::store::randHex(32);
  return f;
}

// Median nanoseconds per insert over batches of `batch` inserts; the flows
// are made before each batch is timed.
double nsPerInsert(flowStore& fs, const fh::Clock& clock, int batches, int batch) {
  std::vector<double> ns;
  for (int b = 0; b < batches; ++b) {
    std::vector<std::shared_ptr<flow>> flows;
    for (int i = 0; i < batch; ++i) flows.push_back(newFlow());
    auto start = Steady::now();
    for (auto& f : flows) fs.insert(std::move(f), clock);
    ns.push_back(std::chrono::duration<double, std::nano>(Steady::now() - start).count() / batch);
  }
  std::sort(ns.begin(), ns.end());
  return ns[ns.size() / 2];
}

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main() {
  fh::FakeClock clock;
  {
    flowStore fs;
    std::printf("insert, %zu pending or fewer:        %8.0f ns\n", flowStore::kSweepAbove,
                nsPerInsert(fs, clock, 20, 10));
  }
  {
    const long before = rssKiB();
    flowStore fs;
    for (size_t i = 0; i < flowStore::kMaxPending; ++i) fs.insert(newFlow(), clock);
    const long after = rssKiB();
    std::printf("resident memory of %zu pending flows: %8ld KiB\n", flowStore::kMaxPending,
                after - before);
    std::printf("insert at the cap (drops the oldest):  %8.0f ns\n",
                nsPerInsert(fs, clock, 21, 1000));
    // For comparison: what one look at every pending flow costs, as a sweep
    // that walked a whole token map would on each start at the cap.
    {
      std::vector<double> ns;
      size_t expired = 0;
      for (int b = 0; b < 21; ++b) {
        const fh::Instant now = clock.Now();
        auto start = Steady::now();
        for (const auto& [token, f] : fs.byPoll)
          expired += fh::server::flowExpired(f->created, now);
        ns.push_back(std::chrono::duration<double, std::nano>(Steady::now() - start).count());
      }
      std::sort(ns.begin(), ns.end());
      std::printf("one walk over %zu pending flows:     %8.0f ns (%zu expired)\n",
                  flowStore::kMaxPending, ns[ns.size() / 2], expired);
    }
    // Every pending flow expires at once: the next insert sweeps them all.
    clock.Advance(flowStore::kLifetime + std::chrono::seconds(1));
    auto start = Steady::now();
    fs.insert(newFlow(), clock);
    const double us = std::chrono::duration<double, std::micro>(Steady::now() - start).count();
    std::printf("insert sweeping %zu expired flows:  %8.0f us (then %zu pending)\n",
                flowStore::kMaxPending, us, fs.byPoll.size());
  }
  return 0;
}
