#include "store/db.h"

#include <system_error>
#include <utility>

namespace fh::store {

namespace {

// The log file keeps its largest size (about 32 MiB at the checkpoint mark,
// more should checkpoints fall behind) until the last connection closes:
// cutting it back after each checkpoint made it grow again at a cost that
// took back most of the gain.
constexpr const char* kConnectionSettings =
    "PRAGMA busy_timeout=10000;"
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "PRAGMA foreign_keys=1;";

// A checkpoint in the committing connection once the log is this many times
// the checkpointer's mark.
constexpr int kInlineCheckpointFactor = 4;

// An error of the library with its message; a database that is busy or
// full gets a kind of its own, since callers answer those differently.
Error sqliteError(int rc, const char* msg) {
  switch (rc & 0xff) {  // the primary result code
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Error(ErrorKind::kDatabaseBusy, msg);
    case SQLITE_FULL:
      return Error(ErrorKind::kDatabaseFull, msg);
    default:
      return Error::Msg(msg);
  }
}

Error sqliteError(sqlite3* db) {
  return sqliteError(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

// Process-wide settings of the library, made once before its first use:
// without memory statistics SQLite takes no global lock on every allocation,
// which otherwise serialises every connection of every request thread.
void configureLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

// ---- Stmt ----

Stmt::Stmt(Stmt&& other) noexcept : conn_(other.conn_), stmt_(other.stmt_), in_use_(other.in_use_) {
  other.stmt_ = nullptr;
  other.in_use_ = nullptr;
}

Stmt::~Stmt() {
  if (stmt_ == nullptr) return;
  if (in_use_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

Status Stmt::bindOne(int i, int64_t v) {
  if (sqlite3_bind_int64(stmt_, i, v) != SQLITE_OK) return Fail(conn_->LastError());
  return Ok();
}

Status Stmt::bindOne(int i, std::string_view v) {
  // An empty view may have no data pointer, which SQLite would store as NULL;
  // an empty text is meant.
  const char* data = v.data() != nullptr ? v.data() : "";
  if (sqlite3_bind_text64(stmt_, i, data, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return Fail(conn_->LastError());
  }
  return Ok();
}

Status Stmt::BindValues(const std::vector<SqlValue>& values) {
  int i = 0;
  for (const SqlValue& v : values) {
    ++i;
    Status s = std::holds_alternative<int64_t>(v) ? bindOne(i, std::get<int64_t>(v))
                                                  : bindOne(i, std::get<std::string>(v));
    if (!s) return s;
  }
  return Ok();
}

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    if (conn_->counters_ != nullptr && !sqlite3_stmt_readonly(stmt_)) {
      conn_->counters_->writes.fetch_add(1, std::memory_order_relaxed);
      if (sqlite3_get_autocommit(conn_->db_) != 0) {
        conn_->counters_->commits.fetch_add(1, std::memory_order_release);
      }
    }
    return false;
  }
  return Fail(conn_->LastError());
}

Status Stmt::Run() {
  while (true) {
    FH_ASSIGN_OR_RETURN(bool row, Step());
    if (!row) return Ok();
  }
}

std::string Stmt::Text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (p == nullptr) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

// ---- Conn ----

Conn::~Conn() {
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  for (sqlite3_stmt* st : control_) sqlite3_finalize(st);
  sqlite3_close_v2(db_);
}

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, Counters* counters,
                                         Checkpointer* checkpointer) {
  configureLibrary();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = db != nullptr ? sqliteError(db) : sqliteError(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return Fail(Error::Wrap("open " + path, e));
  }
  sqlite3_extended_result_codes(db, 1);
  std::unique_ptr<Conn> conn(new Conn(db, counters));
  if (Status s = conn->ExecScript(kConnectionSettings); !s) {
    return Fail(Error::Wrap("open " + path, s.error()));
  }
  if (checkpointer != nullptr) checkpointer->Install(db);
  return conn;
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    return Stmt(this, it->second.stmt, &it->second.in_use);
  }
  sqlite3_stmt* stmt = nullptr;
  const bool cacheable = it == cache_.end();
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              cacheable ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) return Fail(LastError());
  if (!cacheable) return Stmt(this, stmt, nullptr);  // the cached one is busy (a nested use)
  Cached& slot = cache_.emplace(std::string(sql), Cached{}).first->second;
  slot.stmt = stmt;
  slot.in_use = true;
  return Stmt(this, stmt, &slot.in_use);
}

Status Conn::ExecScript(const char* sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (counters_ != nullptr) counters_->commits.fetch_add(1, std::memory_order_release);
  if (rc != SQLITE_OK) {
    Error e = sqliteError(rc, msg != nullptr ? msg : sqlite3_errmsg(db_));
    sqlite3_free(msg);
    return Fail(e);
  }
  return Ok();
}

Status Conn::Run(Control which) {
  static constexpr const char* kSql[] = {"BEGIN IMMEDIATE", "COMMIT", "ROLLBACK", "BEGIN",
                                         "COMMIT"};
  const auto at = static_cast<size_t>(which);
  sqlite3_stmt*& st = control_[at];
  if (st == nullptr) {
    const int rc = sqlite3_prepare_v3(db_, kSql[at], -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    if (rc != SQLITE_OK) {
      st = nullptr;
      return Fail(LastError());
    }
  }
  const int rc = sqlite3_step(st);
  // The error of the step, read before the reset that makes the statement
  // ready for the next transaction.
  Error failed = rc == SQLITE_DONE ? Error() : LastError();
  sqlite3_reset(st);
  if (counters_ != nullptr && (which == Control::kCommit || which == Control::kRollback)) {
    counters_->commits.fetch_add(1, std::memory_order_release);
  }
  if (rc != SQLITE_DONE) return Fail(failed);
  return Ok();
}

Error Conn::LastError() const { return sqliteError(db_); }

// ---- Checkpointer ----

Checkpointer::~Checkpointer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Checkpointer::Install(sqlite3* db) { sqlite3_wal_hook(db, &Checkpointer::committed, this); }

int Checkpointer::committed(void* self, sqlite3* db, const char* name, int pages) {
  auto* c = static_cast<Checkpointer*>(self);
  if (pages < c->pages_) return SQLITE_OK;
  if (pages < c->pages_ * kInlineCheckpointFactor && c->wake()) return SQLITE_OK;
  // What SQLite's own hook does; an error here is not the commit's, which has
  // already taken place, and the next commit tries again.
  (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  c->inline_.fetch_add(1, std::memory_order_relaxed);
  return SQLITE_OK;
}

bool Checkpointer::wake() {
  {
    std::lock_guard lock(mu_);
    if (stop_ || failed_) return false;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread(&Checkpointer::run, this);
      } catch (const std::system_error&) {
        failed_ = true;
        return false;
      }
    }
    due_ = true;
  }
  cv_.notify_one();
  return true;
}

void Checkpointer::run() {
  sqlite3* db = nullptr;
  // The log is only found once the connection has read the file: without a
  // first statement, a checkpoint would find the file not in log mode and
  // copy nothing.
  const bool opened =
      sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) ==
      SQLITE_OK;
  if (!opened || sqlite3_busy_timeout(db, 10000) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    std::lock_guard lock(mu_);
    failed_ = true;  // the commits checkpoint themselves from now on
    idle_.notify_all();
    return;
  }
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return due_ || stop_; });
    if (stop_) break;
    due_ = false;
    running_ = true;
    lock.unlock();
    // Busy (another checkpoint running) or failed: the next commit over the
    // mark asks again.
    (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    runs_.fetch_add(1, std::memory_order_relaxed);
    lock.lock();
    running_ = false;
    if (!due_) idle_.notify_all();
  }
  lock.unlock();
  sqlite3_close_v2(db);
}

void Checkpointer::WaitIdleForTest() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return (!due_ && !running_) || failed_ || stop_; });
}

// ---- Pool and Lease ----

Lease::~Lease() {
  if (conn_) pool_->release(std::move(conn_));
}

Pool::~Pool() { Close(); }

Result<Lease> Pool::Acquire() {
  std::unique_lock lock(mu_);
  while (true) {
    if (closed_) return Fail("sql: database is closed");
    if (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(c));
    }
    if (open_ < max_open_) {
      ++open_;
      lock.unlock();
      auto c = Conn::Open(path_, &counters_, &checkpointer_);
      if (!c) {
        lock.lock();
        --open_;
        cv_.notify_one();
        return Fail(c.error());
      }
      return Lease(this, std::move(*c));
    }
    ++waiting_;
    cv_.wait(lock);
    --waiting_;
  }
}

int Pool::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void Pool::release(std::unique_ptr<Conn> conn) {
  std::lock_guard lock(mu_);
  if (closed_) {
    --open_;
    conn.reset();
  } else {
    idle_.push_back(std::move(conn));
  }
  cv_.notify_one();
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  cv_.notify_all();
}

// ---- ReadTx ----

Result<ReadTx> ReadTx::Begin(Conn& conn) {
  FH_RETURN_IF_ERROR(conn.Run(Conn::Control::kBeginRead));
  return ReadTx(&conn);
}

ReadTx::~ReadTx() {
  if (conn_ != nullptr) (void)conn_->Run(Conn::Control::kEndRead);
}

// ---- Tx ----

Result<Tx> Tx::Begin(Pool& pool) {
  FH_ASSIGN_OR_RETURN(Lease lease, pool.Acquire());
  return Begin(std::move(lease));
}

Result<Tx> Tx::Begin(Lease lease) {
  // Not through Stmt: it changes no row, and counting it as a write would
  // hide whether a transaction wrote anything.
  FH_RETURN_IF_ERROR(lease->Run(Conn::Control::kBegin));
  return Tx(std::move(lease));
}

Tx::~Tx() {
  if (!done_) (void)lease_->Run(Conn::Control::kRollback);
}

Status Tx::Commit() {
  done_ = true;
  std::function<Status()> fault;
  {
    std::lock_guard lock(lease_.pool_->mu_);
    fault = lease_.pool_->commit_fault_;
  }
  if (fault) {
    if (Status f = fault(); !f) {
      (void)lease_->Run(Conn::Control::kRollback);
      return f;
    }
  }
  if (Status s = lease_->Run(Conn::Control::kCommit); !s) {
    (void)lease_->Run(Conn::Control::kRollback);
    return s;
  }
  return Ok();
}

}  // namespace fh::store
