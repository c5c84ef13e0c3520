// The work no request does: files changed behind the server's back,
// abandoned uploads, expired sign-ins and links, trash past its retention,
// working files of requests a crash left, previews of files gone. Each task
// is an operation of its own module; this decides when they run and in
// which order.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/server.h"
#include "util/log.h"

namespace fh::server {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

}  // namespace

void Server::HourlyPass() {
  const int64_t now = st_.now();
  // Uploads in pieces nobody added to for a day.
  if (Result<std::vector<store::User>> users = st_.ListUsers(); users) {
    std::vector<std::string> names;
    for (const store::User& u : *users) names.push_back(u.Name);
    if (size_t n = transfers_->Sweep(names, now - kSecondsPerDay); n > 0) {
      LogInfo("removed abandoned uploads", {{"transfers", n}});
    }
  } else {
    LogWarn("could not list the accounts for the upload sweep", {{"err", users.error()}});
  }
  flows_.gc(clock_.Now());
  if (Status s = st_.GCDirect(); !s) {
    LogWarn("could not remove expired direct links", {{"err", s.error()}});
  }
  tree_->PurgeExpired(now);
  // Working files of requests a crash left: a day old, so that no running
  // request's file is taken.
  if (size_t n = tree_->SweepTmp(now - kSecondsPerDay); n > 0) {
    LogInfo("removed working files a crashed run left", {{"files", n}});
  }
  // Previews of files the index no longer has. Only a definite "no such row"
  // removes them: a database that fails to answer says nothing about the file.
  pv_.GC([this](int64_t id) {
    Result<std::optional<store::Node>> row = st_.NodeByID(id);
    return !row || row->has_value();
  });
}

void Server::Maintain(const CancelToken& token, const MaintainTimes& times) {
  using Steady = std::chrono::steady_clock;
  // Accounts never walked (new, or reset by an index upgrade) are walked
  // once soon after start, beside the loop.
  std::thread startup([&] {
    if (token.Wait(times.startupRescan)) fs_.Rescan(token, true);
  });
  const std::chrono::milliseconds rescanEvery = cfg_.RescanMinutes > 0
                                                    ? std::chrono::minutes(cfg_.RescanMinutes)
                                                    : std::chrono::milliseconds::zero();
  Steady::time_point nextHourly = Steady::now() + times.hourly;
  Steady::time_point nextRescan = Steady::now() + rescanEvery;
  while (!token.Cancelled()) {
    Steady::time_point next = nextHourly;
    if (rescanEvery.count() > 0 && nextRescan < next) next = nextRescan;
    if (!token.Wait(next - Steady::now())) break;
    const Steady::time_point now = Steady::now();
    if (rescanEvery.count() > 0 && now >= nextRescan) {
      fs_.Rescan(token, false);
      nextRescan = Steady::now() + rescanEvery;
    }
    if (now >= nextHourly && !token.Cancelled()) {
      HourlyPass();
      nextHourly = Steady::now() + times.hourly;
    }
  }
  startup.join();
}

}  // namespace fh::server
