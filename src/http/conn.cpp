#include "http/conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <thread>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#pragma GCC diagnostic pop

#include "http/io.h"
#include "http/status.h"
#include "util/log.h"
#include "util/netaddr.h"

namespace fh::http::internal {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

// A header usually fits; the buffer grows when it does not.
constexpr size_t kInitialBufferSize = 2048;
// A buffer grown past this for a large header is not kept while idle.
constexpr size_t kIdleBufferLimit = 16384;
// How long at most a keep-alive connection keeps its buffer once idle: a
// busy client's next request is read straight into it, while many clients
// gone quiet do not hold thousands of buffers for long.
constexpr std::chrono::seconds kIdleBufferTime{2};
// The requests a connection must have carried before it keeps its buffer
// while idle.
constexpr uint32_t kServedToKeepBuffer = 2;
// Time a closing connection is given to take the reply before it goes, so
// that unread request bytes do not make the kernel reset it first.
constexpr std::chrono::milliseconds kLingerTime{500};

void SetSocketOptions(tcp::socket& s) {
  int fd = s.native_handle();
  int on = 1;
  int period = 15;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

bool IsResourceShortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Errors of one accepted connection that leave the listener fine.
bool IsTransientAcceptError(int err) {
  switch (err) {
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
    case EAGAIN:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

void OptionsStar(ResponseWriter& w, Request&) {
  w.Header().Set("Content-Length", "0");
  w.WriteHeader(kStatusOK);
}

}  // namespace

std::string HostText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return addr.to_string();
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  const std::string host = HostText(ep);
  const std::string port = std::to_string(ep.port());
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string AddressKey(const std::string& host) {
  std::optional<IPAddr> ip = IPAddr::Parse(host);
  if (!ip || ip->v4) return host;
  return ip->Network(64).String() + "/64";
}

namespace {

// How often at most a refused connection is logged.
constexpr std::chrono::seconds kRefusalLogEvery{60};

// Event loops: as asked, or one per CPU the process may use, at most eight.
// Loops serve the short requests themselves, so they are what a load of
// small requests keeps busy: fewer leave CPUs idle (two CPUs with one loop
// served half as many small GETs as with two), more than the CPUs make the
// loops wait for each other (three loops on two CPUs: a p99 of 5 ms instead
// of 0.7 ms).
size_t LoopCount(size_t asked) {
  if (asked > 0) return asked;
  size_t cpus = std::thread::hardware_concurrency();
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    cpus = static_cast<size_t>(CPU_COUNT(&set));
  }
  return std::clamp<size_t>(cpus, 1, 8);
}

}  // namespace

ServerCore::ServerCore(Server::Options options)
    : opts(std::move(options)),
      loops([this] {
        std::vector<std::unique_ptr<Loop>> v;
        for (size_t i = LoopCount(opts.event_loops); i > 0; --i)
          v.push_back(std::make_unique<Loop>(*this));
        return v;
      }()),
      acceptor(AcceptContext()),
      accept_timer(AcceptContext()),
      pool(WorkerPool::Options{opts.max_workers, opts.worker_stack_size,
                               opts.worker_idle_timeout}) {}

void ServerCore::DoAccept() {
  if (shutting_down || accept_paused || !acceptor.is_open()) return;
  Loop& loop = *loops[next_loop];
  next_loop = (next_loop + 1) % loops.size();
  acceptor.async_accept(loop.ioc, [this, &loop](const error_code& ec, tcp::socket s) {
    OnAccept(loop, ec, std::move(s));
  });
}

void ServerCore::OnAccept(Loop& loop, const error_code& ec, tcp::socket socket) {
  if (shutting_down || !acceptor.is_open()) return;
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    int err = ec.value();
    if (IsResourceShortage(err)) {
      using std::chrono::milliseconds;
      accept_backoff = accept_backoff.count() == 0
                           ? milliseconds(5)
                           : std::min(accept_backoff * 2, milliseconds(1000));
      LogError("http: accept error; retrying",
               {{"error", ec.message()}, {"delay_ms", accept_backoff.count()}});
      accept_timer.expires_after(accept_backoff);
      accept_timer.async_wait([this](const error_code& e) {
        if (!e) DoAccept();
      });
      return;
    }
    if (IsTransientAcceptError(err)) {
      DoAccept();
      return;
    }
    serve_error = Error::FromErrno("accept", "", err);
    LogError("http: accept failed", {{"error", *serve_error}});
    BeginClose();
    return;
  }
  accept_backoff = std::chrono::milliseconds(0);
  error_code epErr;
  tcp::endpoint remote = socket.remote_endpoint(epErr);
  std::string address;
  if (!epErr && opts.max_connections_per_address > 0) {
    const std::string host = HostText(remote);
    if (!(opts.uncapped && opts.uncapped(host))) address = AddressKey(host);
  }
  size_t count;
  bool full = false;
  size_t held = 0;
  {
    std::lock_guard lock(mu);
    if (!epErr && !address.empty()) {
      size_t& n = per_address[address];
      full = n >= opts.max_connections_per_address;
      if (!full) ++n;
      held = n;
    }
    if (!epErr && !full) ++conn_count;
    count = conn_count;
  }
  if (full) {
    // The newest connection of a full address goes at once: the address's
    // own older connections keep working, and nobody else's are touched.
    refused.fetch_add(1, std::memory_order_relaxed);
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    const int64_t every = std::chrono::nanoseconds(kRefusalLogEvery).count();
    if (now - refusal_logged.load(std::memory_order_relaxed) >= every) {
      refusal_logged.store(now, std::memory_order_relaxed);
      LogWarn("http: connections refused: one address holds its fill",
              {{"address", address},
               {"connections", static_cast<int64_t>(held)},
               {"refused_so_far", static_cast<int64_t>(refused.load())}});
    }
    error_code ignored;
    socket.close(ignored);
  } else if (!epErr) {
    SetSocketOptions(socket);
    auto c =
        std::make_shared<Conn>(loop, std::move(socket), FormatEndpoint(remote), std::move(address));
    // Queued on the loop before anything this loop may post later (such as
    // the start of a shutdown), so the loop registers it first.
    asio::post(loop.ioc, [&loop, c] {
      loop.Register(c);
      c->Start();
    });
  }
  if (count >= opts.max_connections) {
    accept_paused = true;
    // A connection that went meanwhile found accepting running.
    {
      std::lock_guard lock(mu);
      if (conn_count < opts.max_connections) accept_paused = false;
    }
    if (!accept_paused) DoAccept();
  } else {
    DoAccept();
  }
}

void ServerCore::ConnectionGone(const std::string& address) {
  {
    std::lock_guard lock(mu);
    --conn_count;
    if (!address.empty()) {
      auto it = per_address.find(address);
      if (it != per_address.end() && --it->second == 0) per_address.erase(it);
    }
  }
  cv.notify_all();
  if (accept_paused && !shutting_down) {
    asio::post(AcceptContext(), [this] {
      if (accept_paused && !shutting_down) {
        accept_paused = false;
        DoAccept();
      }
    });
  }
}

void ServerCore::WatchInline() {
  using Clock = std::chrono::steady_clock;
  uint64_t seen = inline_runs.load(std::memory_order_relaxed);
  std::unique_lock lock(mu);
  while (watching) {
    const uint64_t now_runs = inline_runs.load(std::memory_order_relaxed);
    // Idle: look less often; a request that begins meanwhile is looked at
    // within kInlineCheckIdle.
    const auto period = now_runs == seen ? kInlineCheckIdle : kInlineCheck;
    seen = now_runs;
    watch_cv.wait_for(lock, period, [&] { return !watching; });
    if (!watching) break;
    lock.unlock();
    const Clock::time_point limit = Clock::now() - kInlineLimit;
    for (auto& l : loops) l->HandOverIfSince(limit);
    lock.lock();
  }
}

void ServerCore::StopWatching() {
  {
    std::lock_guard lock(mu);
    watching = false;
  }
  watch_cv.notify_all();
}

void ServerCore::BeginShutdown() {
  shutting_down = true;
  error_code ec;
  acceptor.close(ec);
  accept_timer.cancel();
  for (auto& l : loops) {
    asio::post(l->ioc, [loop = l.get()] { loop->BeginShutdown(); });
  }
  {
    std::lock_guard lock(mu);
    shutdown_begun = true;
  }
  cv.notify_all();
}

void ServerCore::BeginClose() {
  closing = true;
  BeginShutdown();
  for (auto& l : loops) {
    asio::post(l->ioc, [loop = l.get()] { loop->ForceCloseAll(); });
  }
}

void Loop::Register(const std::shared_ptr<Conn>& c) { conns.insert(c); }

void Loop::Unregister(const std::shared_ptr<Conn>& c) {
  if (conns.erase(c) == 0) return;
  core.ConnectionGone(c->Address());
  StopIfDone();
}

void Loop::BeginShutdown() {
  std::vector<std::shared_ptr<Conn>> all(conns.begin(), conns.end());
  for (const auto& c : all) c->OnShutdown();
  StopIfDone();
}

void Loop::ForceCloseAll() {
  std::vector<std::shared_ptr<Conn>> all(conns.begin(), conns.end());
  for (const auto& c : all) c->ForceClose();
}

void Loop::StopIfDone() {
  if (core.shutting_down && conns.empty()) work.reset();
}

namespace {

// The inline request this thread serves, if any.
thread_local InlineRun* tls_run = nullptr;
// Set when this thread's inline request ended after its loop was handed
// over: the thread leaves the loop, and posts what the request left for the
// loop once it is out of it (a post from inside would not wake the leader).
thread_local bool tls_handed_over = false;
thread_local std::function<void()> tls_after_hand_over;

}  // namespace

void BeforeClientWait() {
  if (InlineRun* run = tls_run; run != nullptr) run->loop->HandOver(run);
}

void Loop::Run() {
  while (Lead() == LeadEnd::kHandedOver) {
    if (ClaimLead()) continue;  // nobody took it up yet
    std::unique_lock lock(hand_mu);
    parked = true;
    hand_cv.wait(lock, [&] { return lead_wanted || finished; });
    parked = false;
    if (!lead_wanted) return;
    lead_wanted = false;
  }
}

bool Loop::ClaimLead() {
  std::lock_guard lock(hand_mu);
  if (!need_leader) return false;
  need_leader = false;
  return true;
}

Loop::LeadEnd Loop::Lead() {
  for (;;) {
    size_t n = 1;
    try {
      n = ioc.run_one();
    } catch (const std::exception& e) {
      LogError("http: event loop handler failed", {{"error", e.what()}});
    } catch (...) {
      LogError("http: event loop handler failed", {{"error", "unknown exception"}});
    }
    if (tls_handed_over) {
      tls_handed_over = false;
      std::function<void()> after = std::move(tls_after_hand_over);
      tls_after_hand_over = nullptr;
      if (after) after();
      return LeadEnd::kHandedOver;
    }
    if (n == 0) {
      {
        std::lock_guard lock(hand_mu);
        finished = true;
      }
      hand_cv.notify_all();
      return LeadEnd::kFinished;
    }
  }
}

void Loop::StartLeader() {
  {
    std::lock_guard lock(hand_mu);
    if (parked && !lead_wanted) {
      lead_wanted = true;
      hand_cv.notify_all();
      return;
    }
    need_leader = true;
  }
  // Whichever comes first leads: a pool thread, or a thread of this loop
  // that finished its request meanwhile (see Run); the other finds the lead
  // taken.
  core.pool.SubmitNow([this] {
    while (ClaimLead() && Lead() == LeadEnd::kHandedOver) {
    }
  });
}

void Loop::BeginInline(InlineRun* run) {
  run->loop = this;
  run->since = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(hand_mu);
    current = run;
  }
  tls_run = run;
  core.inline_runs.fetch_add(1, std::memory_order_relaxed);
}

bool Loop::EndInline(InlineRun* run) {
  tls_run = nullptr;
  std::lock_guard lock(hand_mu);
  if (current == run) current = nullptr;
  return run->over;
}

void Loop::HandOver(InlineRun* run) {
  {
    std::lock_guard lock(hand_mu);
    if (run->over) return;
    run->over = true;
    if (current == run) current = nullptr;
  }
  StartLeader();
}

void Loop::HandOverIfSince(std::chrono::steady_clock::time_point started_before) {
  InlineRun* run;
  {
    std::lock_guard lock(hand_mu);
    run = current;
    if (run == nullptr || run->over || run->since >= started_before) return;
    run->over = true;
    current = nullptr;
  }
  StartLeader();
}

Conn::Conn(Loop& loop, tcp::socket socket, std::string remote, std::string address)
    : loop_(loop),
      core_(loop.core),
      socket_(std::move(socket)),
      timer_(loop.ioc),
      buffer_(HeaderBufferLimit(core_.opts.max_header_bytes)),
      remote_(std::move(remote)),
      address_(std::move(address)) {}

template <class F>
void Conn::Guarded(F&& f) {
  std::string what = "unknown exception";
  try {
    f();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  LogError("http: connection handler failed", {{"remote", remote_}, {"error", what}});
  CloseNow();
}

void Conn::Start() {
  Guarded([&] { ReadHeader(); });
}

std::chrono::steady_clock::duration Conn::LookAhead() const {
  return std::min<std::chrono::steady_clock::duration>(
      {core_.opts.header_timeout, core_.opts.idle_timeout, kIdleBufferTime});
}

void Conn::SetDeadline(std::chrono::milliseconds d) {
  const auto now = std::chrono::steady_clock::now();
  deadline_ = now + d;
  timed_out_ = false;
  // A timer that goes off no later than the deadline is left as it is: it
  // looks at the deadline then. Being armed at most LookAhead ahead, it
  // never goes off after a deadline of the next keep-alive state either, so
  // a busy connection touches its timer about once per LookAhead.
  if (!timer_armed_ || timer_at_ > deadline_) ArmTimer(std::min(deadline_, now + LookAhead()));
}

void Conn::ArmTimer(std::chrono::steady_clock::time_point at) {
  const uint64_t gen = ++timer_gen_;
  timer_armed_ = true;
  timer_at_ = at;
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this(), gen](const error_code& ec) {
    // Cancelled, or superseded by a later ArmTimer.
    if (ec || gen != self->timer_gen_) return;
    self->timer_armed_ = false;
    self->Guarded([&] { self->OnTimer(); });
  });
}

void Conn::OnTimer() {
  if (state_ != State::kIdle && state_ != State::kHeader && state_ != State::kClosing) {
    return;  // being served, or closed: the next state arms it again
  }
  const auto now = std::chrono::steady_clock::now();
  if (now < deadline_) {
    // Waiting without a buffer, the connection changes its deadline only
    // when a request comes, which arms the timer anew: no need to look
    // before the deadline, as thousands of quiet clients would make it do.
    const bool quiet = state_ == State::kIdle && !idle_read_;
    ArmTimer(quiet ? deadline_ : std::min(deadline_, now + LookAhead()));
    if (state_ == State::kIdle && idle_read_ && !shrinking_) {
      // Idle for a while: the read that keeps a buffer gives way to a wait
      // that keeps none (see OnIdleRead).
      shrinking_ = true;
      error_code ignored;
      socket_.cancel(ignored);
    }
    return;
  }
  timed_out_ = true;
  if (state_ == State::kClosing) {
    CloseNow();
  } else {
    // The pending wait or read ends with an error and closes the connection.
    error_code ignored;
    socket_.cancel(ignored);
  }
}

void Conn::CancelTimer() {
  ++timer_gen_;
  timer_armed_ = false;
  timer_.cancel();
}

void Conn::WaitIdle() {
  state_ = State::kIdle;
  SetDeadline(core_.opts.idle_timeout);
  AwaitRequest();
}

void Conn::AwaitRequest() {
  if (served_ >= kServedToKeepBuffer && buffer_.capacity() >= kInitialBufferSize &&
      buffer_.capacity() <= kIdleBufferLimit) {
    // Busy: the next request is read straight into the buffer kept, with no
    // wait of its own before it. A connection that carried one request only
    // is more likely to stay quiet (browsers keep a few such), and many of
    // those would keep many buffers.
    idle_read_ = true;
    shrinking_ = false;
    socket_.async_read_some(buffer_.prepare(buffer_.capacity() - buffer_.size()),
                            [self = shared_from_this()](const error_code& ec, size_t n) {
                              if (self->state_ != State::kIdle) return;
                              self->Guarded([&] { self->OnIdleRead(ec, n); });
                            });
    return;
  }
  buffer_.shrink_to_fit();  // an idle connection keeps no buffer
  idle_read_ = false;
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
    if (self->state_ != State::kIdle) return;
    self->Guarded([&] {
      if (ec || self->timed_out_ || self->core_.shutting_down) {
        self->CloseNow();
        return;
      }
      self->ReadHeader();
    });
  });
}

void Conn::OnIdleRead(const error_code& ec, size_t n) {
  idle_read_ = false;
  const bool shrink = std::exchange(shrinking_, false);
  if (n > 0) {
    // The read may have completed before the cancel of a shrink reached it.
    buffer_.commit(n);
    ReadHeader();
    return;
  }
  if (shrink && ec == asio::error::operation_aborted && !timed_out_ && !core_.shutting_down) {
    // Still idle, and still within the idle limit it began with.
    buffer_.shrink_to_fit();
    AwaitRequest();
    return;
  }
  CloseNow();
}

void Conn::ReadHeader() {
  state_ = State::kHeader;
  parser_.emplace();
  SetUpParser(*parser_, core_.opts.max_header_bytes);
  if (buffer_.capacity() < kInitialBufferSize) buffer_.reserve(kInitialBufferSize);
  head_bytes_ = 0;
  SetDeadline(core_.opts.header_timeout);
  ParseHeader();
}

// What Beast's async_read_header does, with the parse guarded: a field the
// parser cannot store must end in a 431 like any other oversized header,
// not in an exception that leaves the connection without a pending handler.
void Conn::ParseHeader() {
  if (buffer_.size() > 0) {
    error_code ec;
    head_bytes_ += PutGuarded(*parser_, buffer_, ec);
    if (!ec && parser_->is_header_done()) {
      OnHeader({}, head_bytes_);
      return;
    }
    if (ec && ec != bhttp::error::need_more) {
      OnHeader(ec, head_bytes_);
      return;
    }
  }
  size_t room = std::min<size_t>(std::max<size_t>(512, buffer_.capacity() - buffer_.size()),
                                 std::min<size_t>(65536, buffer_.max_size() - buffer_.size()));
  if (buffer_.max_size() == buffer_.size()) {
    OnHeader(bhttp::error::buffer_overflow, head_bytes_);
    return;
  }
  socket_.async_read_some(buffer_.prepare(room),
                          [self = shared_from_this()](const error_code& ec, size_t n) {
                            self->Guarded([&] { self->OnHeaderRead(ec, n); });
                          });
}

void Conn::OnHeaderRead(const error_code& ec, size_t n) {
  if (state_ != State::kHeader) return;
  buffer_.commit(n);
  if (ec == asio::error::eof) {
    error_code end = bhttp::error::end_of_stream;
    if (parser_->got_some()) {
      parser_->put_eof(end);
      if (!end) end = bhttp::error::partial_message;
    }
    OnHeader(end, head_bytes_);
    return;
  }
  if (ec) {
    OnHeader(ec, head_bytes_);
    return;
  }
  ParseHeader();
}

void Conn::OnHeader(const error_code& ec, size_t head_bytes) {
  if (state_ != State::kHeader) return;
  if (ec) {
    if (timed_out_ || ec == asio::error::operation_aborted || ec == asio::error::eof ||
        ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
        ec.category() == boost::system::system_category()) {
      // The client went away, stopped, or is being closed: nothing to say.
      CloseNow();
    } else if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      ReplyAndClose(CannedReply(kStatusRequestHeaderFieldsTooLarge));
    } else if (ec == bhttp::error::bad_version && IsOtherHttpVersion()) {
      ReplyAndClose(CannedReply(kStatusHTTPVersionNotSupported, "unsupported protocol version"));
    } else {
      ReplyAndClose(CannedReply(kStatusBadRequest));
    }
    return;
  }
  // The parser has taken the head and nothing after it.
  if (!HeadWithinLimit(head_bytes, core_.opts.max_header_bytes)) {
    ReplyAndClose(CannedReply(kStatusRequestHeaderFieldsTooLarge));
    return;
  }
  if (core_.closing) {
    CloseNow();
    return;
  }
  state_ = State::kWorker;
  // A request with a body may wait for it for long: a worker serves it.
  const bool body = parser_->chunked() || parser_->content_length().value_or(0) > 0;
  if (body) {
    core_.pool.Submit([self = shared_from_this()] { self->ServeInWorker(); });
  } else {
    ServeInline();
  }
}

bool Conn::IsOtherHttpVersion() const {
  std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  size_t eol = data.find("\r\n");
  if (eol == std::string_view::npos || eol < 8) return false;
  std::string_view v = data.substr(eol - 8, 8);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.starts_with("HTTP/") && digit(v[5]) && v[6] == '.' && digit(v[7]);
}

void Conn::ServeInWorker() {
  const Served s = Serve();
  asio::post(loop_.ioc, [self = shared_from_this(), s] {
    self->Guarded([&] { self->AfterRequest(s.keep, s.abort); });
  });
}

void Conn::ServeInline() {
  InlineRun run;
  loop_.BeginInline(&run);
  const Served s = Serve();
  if (!loop_.EndInline(&run)) {
    // Still the leader: go on with the connection here, unless the next
    // request is already in (pipelined), which would be served from inside
    // this one, and so on without end.
    if (buffer_.size() == 0) {
      AfterRequest(s.keep, s.abort);
    } else {
      asio::post(loop_.ioc, [self = shared_from_this(), s] {
        self->Guarded([&] { self->AfterRequest(s.keep, s.abort); });
      });
    }
    return;
  }
  tls_handed_over = true;
  tls_after_hand_over = [self = shared_from_this(), s] {
    asio::post(self->loop_.ioc,
               [self, s] { self->Guarded([&] { self->AfterRequest(s.keep, s.abort); }); });
  };
}

Conn::Served Conn::Serve() {
  bool keep = false;
  bool abort = false;
  int fd = socket_.native_handle();
  std::optional<Exchange> ex;
  // The boundary of the connection: nothing a handler throws goes further.
  try {
    ex.emplace(Exchange::Io{fd, &buffer_, &*parser_, remote_, &core_.shutting_down});
    ex->SetTimeouts(core_.opts.io_timeout, core_.opts.drain_timeout);
    ex->SetMinRate(core_.opts.min_rate, core_.opts.rate_window);
    if (auto refusal = ex->Prepare()) {
      (void)SendAll(fd, {*refusal}, false, core_.opts.io_timeout);
    } else {
      const Request& r = ex->request();
      bool star = r.Method() == "OPTIONS" && r.Target() == "*";
      ex->Run(star ? Handler(OptionsStar) : core_.opts.handler);
      keep = ex->Reusable();
      abort = ex->Aborted();
    }
  } catch (...) {
    std::string what = "unknown exception";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    LogError("http: handler failed",
             {{"remote", remote_},
              {"method", ex ? std::string(ex->request().Method()) : std::string()},
              {"target", ex ? std::string(ex->request().Target()) : std::string()},
              {"error", what}});
    if (!ex || (!ex->AnythingSent() && !ex->Aborted())) {
      (void)SendAll(fd, {CannedReply(kStatusInternalServerError)}, false, core_.opts.io_timeout);
    }
    keep = false;
  }
  ex.reset();
  return Served{keep, abort};
}

void Conn::AfterRequest(bool keep, bool abort) {
  if (state_ != State::kWorker) return;
  parser_.reset();
  if (served_ < kServedToKeepBuffer) ++served_;
  if (core_.closing || abort) {
    CloseNow();
  } else if (!keep || core_.shutting_down) {
    Linger();
  } else if (buffer_.size() > 0) {
    ReadHeader();  // the next request is already here (pipelined)
  } else {
    WaitIdle();
  }
}

void Conn::ReplyAndClose(std::string reply) {
  state_ = State::kClosing;
  reply_ = std::move(reply);
  SetDeadline(core_.opts.header_timeout);
  asio::async_write(socket_, asio::buffer(reply_),
                    [self = shared_from_this()](const error_code& ec, size_t) {
                      if (self->state_ != State::kClosing) return;
                      self->Guarded([&] {
                        if (ec) {
                          self->CloseNow();
                          return;
                        }
                        self->Linger();
                      });
                    });
}

void Conn::Linger() {
  state_ = State::kClosing;
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    CloseNow();
    return;
  }
  SetDeadline(kLingerTime);
  LingerRead();
}

void Conn::LingerRead() {
  socket_.async_read_some(asio::buffer(loop_.discard),
                          [self = shared_from_this()](const error_code& ec, size_t) {
                            if (self->state_ != State::kClosing) return;
                            self->Guarded([&] {
                              if (ec) {
                                self->CloseNow();
                                return;
                              }
                              self->LingerRead();
                            });
                          });
}

void Conn::CloseNow() {
  if (state_ == State::kClosed) return;
  auto self = shared_from_this();
  state_ = State::kClosed;
  CancelTimer();
  error_code ec;
  socket_.close(ec);
  // The parser and the buffer stay: a pending read still refers to them
  // until it completes; they go with the connection.
  loop_.Unregister(self);
}

void Conn::OnShutdown() {
  if (state_ == State::kIdle) {
    CloseNow();
  } else if (state_ == State::kHeader && buffer_.size() == 0 &&
             (!parser_ || !parser_->got_some())) {
    CloseNow();
  }
}

void Conn::ForceClose() {
  if (state_ == State::kWorker) {
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
    return;
  }
  CloseNow();
}

}  // namespace fh::http::internal
