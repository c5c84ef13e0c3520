// A thin RAII layer over SQLite: connections with a cache of prepared
// statements, a pool of at most a fixed number of them, statements that reset
// themselves when they go out of scope, and transactions that roll back unless
// committed.
//
// Every connection runs with the same settings: busy_timeout 10000 ms,
// journal_mode WAL, synchronous NORMAL, foreign_keys on; a pool's log is
// copied into the database file by a thread of its own once it holds 8,000
// pages (see Checkpointer). Transactions always
// begin with BEGIN IMMEDIATE, so a writer holds the write lock from its first
// statement and two read-then-write transactions never deadlock.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "util/error.h"

namespace fh::store {

// A value bound to a statement parameter when the arguments are only known at
// run time (a condition text handed in by a caller).
using SqlValue = std::variant<int64_t, std::string>;

class Conn;

// A prepared statement in use. Reading columns is valid after Step() returned
// true. On destruction the statement is reset and its bindings cleared, so the
// connection's cache can hand it out again.
class [[nodiscard]] Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Binds the arguments to parameters 1, 2, ... in order.
  template <typename... A>
  Status Bind(const A&... args) {
    int i = 0;
    Status s;
    (void)((s = bindOne(++i, args), s.has_value()) && ...);
    return s;
  }
  Status BindValues(const std::vector<SqlValue>& values);

  // Advances to the next row: true when a row is there, false when done.
  Result<bool> Step();
  // Steps until done; for statements that return no rows.
  Status Run();

  int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  // True only when the stored integer is 1, as booleans are stored.
  bool Bool(int col) const { return sqlite3_column_int64(stmt_, col) == 1; }
  std::string Text(int col) const;
  bool IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

 private:
  friend class Conn;
  Stmt(Conn* conn, sqlite3_stmt* stmt, bool* in_use) : conn_(conn), stmt_(stmt), in_use_(in_use) {}

  Status bindOne(int i, int64_t v);
  Status bindOne(int i, int v) { return bindOne(i, static_cast<int64_t>(v)); }
  Status bindOne(int i, bool v) { return bindOne(i, static_cast<int64_t>(v ? 1 : 0)); }
  Status bindOne(int i, std::string_view v);
  Status bindOne(int i, const std::string& v) { return bindOne(i, std::string_view(v)); }
  Status bindOne(int i, const char* v) { return bindOne(i, std::string_view(v)); }

  Conn* conn_;
  sqlite3_stmt* stmt_;
  bool* in_use_;  // the cache slot's flag; null for a statement outside the cache
};

// One open database connection. Not safe for use by two threads at once; the
// pool hands a connection to one user at a time.
// What a pool counts over its connections.
struct Counters {
  std::atomic<int64_t> writes{0};  // writing statements run
  // Changes made visible to the other connections: a writing statement
  // outside a transaction, or a script (COMMIT among them). Counted after the
  // change is visible, so a reader that reads the count before a query and
  // finds it unchanged later knows its result is still what the file holds.
  std::atomic<int64_t> commits{0};
};

class Checkpointer;

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Opens (creating when missing) the file and applies the connection
  // settings. With a checkpointer, it copies this connection's commits into
  // the database file; without, SQLite's own checkpoint after a commit does.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path, Counters* counters,
                                            Checkpointer* checkpointer = nullptr);

  // A prepared statement for `sql`, prepared once per connection and reused.
  Result<Stmt> Prepare(std::string_view sql);

  // Runs a statement that returns no rows; returns the number of rows changed.
  template <typename... A>
  Result<int64_t> Exec(std::string_view sql, const A&... args) {
    FH_ASSIGN_OR_RETURN(Stmt st, Prepare(sql));
    FH_RETURN_IF_ERROR(st.Bind(args...));
    FH_RETURN_IF_ERROR(st.Run());
    return Changes();
  }

  // Prepares and binds a query; the caller steps through its rows.
  template <typename... A>
  Result<Stmt> Query(std::string_view sql, const A&... args) {
    FH_ASSIGN_OR_RETURN(Stmt st, Prepare(sql));
    FH_RETURN_IF_ERROR(st.Bind(args...));
    return st;
  }

  // Runs a script of several statements separated by ";".
  Status ExecScript(const char* sql);

  // The statements that begin and end a transaction, each prepared once per
  // connection: preparing them anew for every transaction cost as much as a
  // small transaction's own statements. Counted as ExecScript counts them,
  // except that BEGIN makes nothing visible and so counts nothing, and
  // neither do the two of a read transaction (ReadTx).
  enum class Control { kBegin, kCommit, kRollback, kBeginRead, kEndRead };
  Status Run(Control which);

  // The rows this connection has changed since it was opened.
  int64_t TotalChanges() const { return sqlite3_total_changes64(db_); }

  int64_t Changes() const { return sqlite3_changes64(db_); }
  int64_t LastInsertID() const { return sqlite3_last_insert_rowid(db_); }
  Error LastError() const;

 private:
  friend class Stmt;
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };

  Conn(sqlite3* db, Counters* counters) : db_(db), counters_(counters) {}

  sqlite3* db_;
  Counters* counters_;
  sqlite3_stmt* control_[5] = {};  // by Control, prepared on first use
  // Looked up by the statement's text without copying it.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> cache_;
};

// Copies the log into the database file (a checkpoint, with two syncs to the
// disk) on a thread and a connection of its own, once a commit leaves `pages`
// pages or more in the log (8,000 rather than SQLite's 1,000, so that a first
// index of a large tree, which commits once a folder, a dozen pages each,
// syncs every few hundred folders instead of every hundred). SQLite's own
// checkpoint runs inside the commit that crosses the mark and makes it wait
// for the copy and the syncs: a first index of 10,000 folders spent a quarter
// of its time there. The checkpoint is passive: it copies what no reader
// still needs and never holds up readers or the writer. Should the log still
// reach four times the mark (a checkpoint that cannot keep up, or no thread
// to be had), the committing connection checkpoints itself, as SQLite would.
class Checkpointer {
 public:
  static constexpr int kDefaultPages = 8000;
  Checkpointer(std::string path, int pages) : path_(std::move(path)), pages_(pages) {}
  ~Checkpointer();  // stops and joins the thread
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Hooks the connection's commits up to this checkpointer.
  void Install(sqlite3* db);
  // Checkpoints run so far on the thread, and in commits.
  int64_t Runs() const { return runs_.load(std::memory_order_relaxed); }
  int64_t InlineRuns() const { return inline_.load(std::memory_order_relaxed); }
  // Until no checkpoint is asked for or running.
  void WaitIdleForTest();

 private:
  static int committed(void* self, sqlite3* db, const char* name, int pages);
  // Asks the thread for a checkpoint, starting it first; false when there is
  // no thread to ask (it could not be started, or is stopping).
  bool wake();
  void run();

  const std::string path_;
  const int pages_;
  std::atomic<int64_t> runs_{0};
  std::atomic<int64_t> inline_{0};
  std::mutex mu_;
  std::condition_variable cv_;    // wakes the thread
  std::condition_variable idle_;  // the thread has nothing to do
  bool due_ = false;              // guarded by mu_
  bool running_ = false;          // guarded by mu_
  bool stop_ = false;             // guarded by mu_
  bool failed_ = false;           // guarded by mu_: no thread, or no connection for it
  std::thread thread_;            // started by the first wake
};

class Pool;

// A connection borrowed from the pool; given back on destruction.
class [[nodiscard]] Lease {
 public:
  Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_.get(); }

 private:
  friend class Pool;
  friend class Tx;
  Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  Pool* pool_;
  std::unique_ptr<Conn> conn_;
};

// At most `max_open` connections to one database file, opened on demand. A
// caller that finds all of them in use waits for one to come back.
class Pool {
 public:
  Pool(std::string path, int max_open, int checkpoint_pages = Checkpointer::kDefaultPages)
      : path_(std::move(path)), max_open_(max_open), checkpointer_(path_, checkpoint_pages) {}
  ~Pool();

  Result<Lease> Acquire();
  // Closes every idle connection; leases still out close when given back.
  void Close();

  // Number of writing statements run on this pool's connections so far.
  int64_t WriteCount() const { return counters_.writes.load(); }
  // See Counters::commits.
  int64_t CommitCount() const { return counters_.commits.load(std::memory_order_acquire); }

  // Callers of Acquire blocked now until a connection comes back.
  int Waiting() const;
  Checkpointer& Checkpoints() { return checkpointer_; }

  // For tests: called by every Commit of a transaction before it commits; an
  // error fails the commit (the transaction is rolled back) as the database
  // itself would fail it, with a full disk say. Empty: commits run as usual.
  void SetCommitFault(std::function<Status()> fault) {
    std::lock_guard lock(mu_);
    commit_fault_ = std::move(fault);
  }

 private:
  friend class Lease;
  friend class Tx;
  void release(std::unique_ptr<Conn> conn);

  const std::string path_;
  const int max_open_;
  Counters counters_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mu_
  int open_ = 0;                             // guarded by mu_
  int waiting_ = 0;                          // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
  std::function<Status()> commit_fault_;     // guarded by mu_
  Checkpointer checkpointer_;                // after path_, which it is made from
};

// A transaction on a leased connection: BEGIN IMMEDIATE at Begin, rolled back
// on destruction unless Commit succeeded.
class [[nodiscard]] Tx {
 public:
  static Result<Tx> Begin(Pool& pool);
  // On a connection already leased.
  static Result<Tx> Begin(Lease lease);
  Tx(Tx&& other) noexcept : lease_(std::move(other.lease_)), done_(other.done_) {
    other.done_ = true;
  }
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  Conn& conn() { return *lease_; }
  Conn* operator->() { return &*lease_; }
  Status Commit();

 private:
  explicit Tx(Lease lease) : lease_(std::move(lease)) {}
  Lease lease_;
  bool done_ = false;
};

// A read transaction on a connection, for several queries that belong
// together: they see one state of the database, and the log's read lock is
// taken and given back once for all of them rather than once each (a few
// microseconds of locking calls every time, more than a small query itself
// costs). Ends when destroyed; it writes nothing and counts no commit.
class [[nodiscard]] ReadTx {
 public:
  static Result<ReadTx> Begin(Conn& conn);
  ReadTx(ReadTx&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  ReadTx& operator=(ReadTx&&) = delete;
  ~ReadTx();

 private:
  explicit ReadTx(Conn* conn) : conn_(conn) {}
  Conn* conn_;
};

}  // namespace fh::store
