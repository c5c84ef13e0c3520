#include "main/serve.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "admin/admin.h"
#include "http/server.h"
#include "main/memory.h"
#include "preview/preview.h"
#include "server/server.h"
#include "util/cancel.h"
#include "util/log.h"
#include "util/netaddr.h"
#include "vfs/vfs.h"
#include "web/web.h"

namespace fh::cli {

namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr auto kHeaderTimeout = std::chrono::seconds(15);
constexpr auto kIdleTimeout = std::chrono::seconds(120);
constexpr auto kShutdownGrace = std::chrono::seconds(10);
constexpr auto kAdminShutdownGrace = std::chrono::seconds(5);
constexpr auto kAdminRetry = std::chrono::seconds(10);
constexpr auto kMemoryCheck = std::chrono::seconds(60);

// Wakes the main task when the first of several things happens.
class Events {
 public:
  void Notify() {
    { std::lock_guard lock(mu_); }  // a waiter between its check and its wait sees this
    cv_.notify_all();
  }
  // Waits until `ready` holds or `d` passes.
  template <typename Pred>
  bool WaitFor(Clock::duration d, Pred ready) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return ready(); });
  }
  std::mutex& mu() { return mu_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// Turns SIGINT and SIGTERM into a cancelled token. The signals are blocked in
// every thread (they are blocked here before any thread starts, and threads
// inherit the mask) and taken by one thread with sigtimedwait.
class SignalWatch {
 public:
  SignalWatch(CancelToken& token, Events& events) : token_(token), events_(events) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    thread_ = std::thread([this] { run(); });
  }
  // The signal that came, or "" before one did.
  std::string_view Name() const {
    switch (signal_.load()) {
      case SIGINT:
        return "SIGINT";
      case SIGTERM:
        return "SIGTERM";
      default:
        return "";
    }
  }
  ~SignalWatch() {
    stop_ = true;
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  void run() {
    const timespec tick{0, 100 * 1000 * 1000};
    while (!stop_) {
      if (int sig = sigtimedwait(&set_, nullptr, &tick); sig > 0) {
        signal_ = sig;
        token_.Cancel();
        events_.Notify();
        return;
      }
    }
  }

  CancelToken& token_;
  Events& events_;
  sigset_t set_{}, old_{};
  std::atomic<int> signal_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Descriptors kept back from connections: the database, the files being
// read and written, the renderers' pipes, the logs.
constexpr size_t kReservedFds = 256;

// The limits a listener puts on each client: the minimum transfer rate, and
// the per-address cap on connections, from which reverse proxies listed in
// trusted_proxies are left out, as they speak for many clients (loopback
// peers, trusted for their forwarding headers too, are capped: a local
// proxy goes in the list to be left out).
void limitClients(const config::Config& cfg, http::Server::Options& opts) {
  opts.min_rate = std::max<int64_t>(cfg.MinTransferRate, 0);
  if (cfg.MaxConnectionsPerClient <= 0) return;
  opts.max_connections_per_address = static_cast<size_t>(cfg.MaxConnectionsPerClient);
  auto proxies =
      std::make_shared<const IPNetSet>(IPNetSet::Parse(cfg.TrustedProxies).value_or(IPNetSet()));
  if (proxies->empty()) return;
  opts.uncapped = [proxies](std::string_view host) {
    std::optional<IPAddr> ip = IPAddr::Parse(host);
    return ip && proxies->Contains(*ip);
  };
}

// Logs how many connections the listener can hold: its own cap, or what
// the limit of open files leaves, whichever is less.
void logCapacity(size_t max_connections, const config::Config& cfg) {
  rlimit lim{};
  size_t files = max_connections + kReservedFds;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    files = static_cast<size_t>(lim.rlim_cur);
  }
  const size_t capacity =
      files > kReservedFds ? std::min(max_connections, files - kReservedFds) : 0;
  LogInfo("connections", {{"capacity", static_cast<int64_t>(capacity)},
                          {"open_files_limit", static_cast<int64_t>(files)},
                          {"per_client", cfg.MaxConnectionsPerClient},
                          {"requests_per_client", cfg.MaxRequestsPerClient}});
  if (capacity < max_connections) {
    LogWarn(
        "the limit of open files caps the connections below the server's own cap; raise "
        "it (LimitNOFILE= in a systemd unit) to hold more",
        {{"capacity", static_cast<int64_t>(capacity)}});
  }
}

// The admin listener, restarted every 10 s while it fails, until cancelled.
void adminLoop(const config::Config& cfg, server::Server& srv, admin::Console& console,
               const CancelToken& token) {
  while (!token.Cancelled()) {
    http::Server::Options opts;
    opts.address = cfg.AdminListen;
    opts.handler = srv.AdminHandler(web::RegisterWeb, console.Routes());
    opts.header_timeout = kHeaderTimeout;
    opts.idle_timeout = kIdleTimeout;
    limitClients(cfg, opts);
    http::Server admin(std::move(opts));
    Status result = admin.Listen();
    if (result) {
      std::optional<Status> ended;
      std::mutex mu;
      std::condition_variable cv;
      std::thread serving([&] {
        Status s = admin.Serve();
        std::lock_guard lock(mu);
        ended = std::move(s);
        cv.notify_all();
      });
      {
        std::unique_lock lock(mu);
        while (!ended && !token.Cancelled()) cv.wait_for(lock, std::chrono::milliseconds(100));
      }
      if (token.Cancelled()) {
        (void)admin.Shutdown(Clock::now() + kAdminShutdownGrace);
        admin.Close();
        serving.join();
        return;
      }
      serving.join();
      result = ended.value_or(Status());
      if (result) result = Fail("admin listener stopped");
    }
    LogError("admin listener failed, retrying in 10s",
             {{"listen", cfg.AdminListen}, {"err", result.error()}});
    if (!token.Wait(kAdminRetry)) return;
  }
}

}  // namespace

Status Serve(const config::Config& cfg, store::Store& st, IO& io) {
  ApplyMemorySettings(cfg);

  auto [fs, shares_err] = vfs::VFS::New(cfg.DataDir, st);
  FH_RETURN_IF_ERROR(shares_err);
  std::unique_ptr<preview::Manager> pv = preview::Manager::New(
      cfg.CacheDir, cfg.Preview, preview::Options{.locate = server::previewLocator(st, *fs)});
  FH_ASSIGN_OR_RETURN(std::unique_ptr<server::Server> srv, server::Server::New(cfg, st, *fs, *pv));
  // What a previous run left half done when it ended under its requests
  // (killed, the power gone, a shutdown past its deadline).
  if (size_t left = srv->tree().SweepTmp(); left > 0) {
    LogInfo("removed the working files of requests a previous run left unfinished",
            {{"files", left}});
  }
  if (Result<tree::TrashRepair> repaired = srv->tree().RepairTrash(); !repaired) {
    LogWarn("could not check the trash against its records", {{"err", repaired.error()}});
  } else if (repaired->dropped > 0 || repaired->adopted > 0) {
    LogInfo("brought the trash in line with its records",
            {{"dropped", repaired->dropped}, {"adopted", repaired->adopted}});
  }
  if (st.CountUsers() == 0) {
    LogWarn("no users yet: create the first admin with `fernhold user add <name>`");
  }

  // The admin console keeps the current job; it is stopped (a running job
  // cancelled and joined) before the server, previews, tree and store go.
  admin::Console console(*srv);
  if (cfg.AdminListen.empty()) srv->SetMainAdmin(console.Handler());

  CancelToken token;
  Events events;
  SignalWatch signals(token, events);

  http::Server::Options opts;
  opts.address = cfg.Listen;
  opts.handler = srv->Handler();
  opts.header_timeout = kHeaderTimeout;
  opts.idle_timeout = kIdleTimeout;
  limitClients(cfg, opts);
  const size_t max_connections = opts.max_connections;
  auto listener = std::make_unique<http::Server>(std::move(opts));
  FH_RETURN_IF_ERROR(listener->Listen());
  logCapacity(max_connections, cfg);

  std::optional<Status> main_ended;  // guarded by events.mu()
  std::thread serving([&] {
    Status s = listener->Serve();
    {
      std::lock_guard lock(events.mu());
      main_ended = std::move(s);
    }
    events.Notify();
  });
  LogInfo("listening", {{"addr", cfg.Listen}, {"data", cfg.DataDir}, {"db", cfg.DBPath}});

  // The periodic work; stopped through the token and joined before the
  // server it uses goes.
  std::thread maintenance([&] { srv->Maintain(token); });

  std::thread admin;
  if (!cfg.AdminListen.empty()) {
    admin = std::thread([&] { adminLoop(cfg, *srv, console, token); });
    LogInfo("admin UI on its own listener; it is NOT served on the main port",
            {{"listen", cfg.AdminListen}, {"path", cfg.AdminPrefix()}, {"url", cfg.AdminURL}});
  } else {
    LogWarn(
        "admin UI is served on the main listener: anyone who can reach it can try to log in. "
        "Set admin_listen to keep it off the internet",
        {{"path", cfg.AdminPrefix()}});
  }

  // Serve until a signal comes or the main listener ends by itself.
  while (!events.WaitFor(kMemoryCheck, [&] { return token.Cancelled() || main_ended; })) {
    CheckMemory(cfg);
  }

  Status result;
  bool ended_by_itself;
  {
    std::lock_guard lock(events.mu());
    ended_by_itself = main_ended.has_value();
  }
  if (ended_by_itself) {
    token.Cancel();  // the admin loop and the maintenance stop too
    if (admin.joinable()) admin.join();
    maintenance.join();
    serving.join();
    srv->SetMainAdmin(nullptr);
    console.Stop();
    pv->Stop();
    result = *main_ended;
    if (result) result = Fail("the main listener stopped");
    return result;
  }

  LogInfo("stopping", {{"signal", signals.Name()}});
  const auto deadline = Clock::now() + kShutdownGrace;
  if (admin.joinable()) admin.join();  // the admin listener closes first
  // A running job stops after the file or folder at hand, while the main
  // listener's requests drain; a job asked for meanwhile is refused.
  console.Stop();
  result = listener->Shutdown(deadline);
  if (!result) {
    // Requests are still running and use the store, the file tree and the
    // server: destroying them now would pull the ground from under them.
    LogError("requests still running at the shutdown deadline; exiting without cleanup",
             {{"err", result.error()}});
    // Their working files go with them: nothing of a request that never
    // finished stays in the tmp folders.
    if (size_t n = srv->tree().RemoveWorkingFiles(); n > 0) {
      LogInfo("removed the working files of unfinished requests", {{"files", n}});
    }
    io.err << "error: " << result.error().message() << "\n";
    io.err.flush();
    std::cerr.flush();
    ::_exit(1);
  }
  serving.join();
  maintenance.join();
  // Pre-generation uses the index and the file tree: it ends before they go.
  srv->SetMainAdmin(nullptr);
  pv->Stop();
  LogInfo("stopped");
  return Ok();
}

}  // namespace fh::cli
