/*
 * Runs the page's SQL against SQLite files named relative to the app's config folder. A request
 * goes from the plugin's handle to command, which picks a Pool method; the pool finds the
 * Connection by name, and the connection prepares, binds and steps each statement. A database has
 * to be loaded before it can be queried. The pool's lock guards the table of open databases and
 * each connection's lock guards its own handle, so a long query on one database does not hold up
 * queries on another.
 */
#include "framework/plugins/sql.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstring>
#include <limits>

namespace fs = std::filesystem;

namespace framework::sql {
namespace {

// Finalizes the statement on every way out of the loop in run, including the early returns on
// errors; finalizing null does nothing.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

// The number N of a "$N" (or "?N") parameter; 0 when the name is not of that form.
std::size_t param_number(const char* name) {
  if (!name || (name[0] != '$' && name[0] != '?') || name[1] == '\0') return 0;
  std::size_t n = 0;
  const char* end = name + std::strlen(name);
  // The whole rest of the name must be digits: "$12" gives 12, while "$1a", "$name" and a number
  // too large for size_t give 0. "$0" gives 0 as well and is refused the same way, since values
  // count from 1.
  auto [p, ec] = std::from_chars(name + 1, end, n);
  if (ec != std::errc() || p != end) return 0;
  return n;
}

Result<void> bind_one(sqlite3* db, sqlite3_stmt* st, int index, const Json& v) {
  int rc = SQLITE_OK;
  switch (v.type()) {
    case Json::value_t::null:
      rc = sqlite3_bind_null(st, index);
      break;
    case Json::value_t::boolean:
      rc = sqlite3_bind_int(st, index, v.get<bool>() ? 1 : 0);
      break;
    case Json::value_t::number_integer:
      rc = sqlite3_bind_int64(st, index, v.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      // Integers up to 9223372036854775807 keep their exact value. Anything above does not fit
      // SQLite's signed 64-bit integer and is stored as a double, which can lose low digits.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        rc = sqlite3_bind_int64(st, index, static_cast<std::int64_t>(u));
      } else {
        rc = sqlite3_bind_double(st, index, static_cast<double>(u));
      }
      break;
    }
    case Json::value_t::number_float:
      rc = sqlite3_bind_double(st, index, v.get<double>());
      break;
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      rc = sqlite3_bind_text64(st, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    default: {  // lists and objects are stored as their JSON text
      // The replace handler puts a substitute character in place of invalid UTF-8, where the
      // default handler would throw.
      std::string s = v.dump(-1, ' ', false, Json::error_handler_t::replace);
      // SQLITE_TRANSIENT makes SQLite copy the text now; the local string is gone before the
      // statement is stepped.
      rc = sqlite3_bind_text64(st, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
  }
  if (rc != SQLITE_OK) return err("bind: {}", sqlite3_errmsg(db));
  return ok_result();
}

Result<void> bind_all(sqlite3* db, sqlite3_stmt* st, const Json& values) {
  int count = sqlite3_bind_parameter_count(st);
  for (int i = 1; i <= count; ++i) {
    const char* name = sqlite3_bind_parameter_name(st, i);
    // SQLite gives "$N" names their slots in order of first appearance, so the slot is not the
    // number. In "WHERE a = $2 AND b = $1" slot 1 is named "$2" and must get values[1]. A plain
    // "?" has no name and uses its slot number. Surplus values are ignored.
    std::size_t n = name ? param_number(name) : static_cast<std::size_t>(i);
    if (n == 0) return err("parameter {} is not supported: write $1, $2, …", name);
    if (n > values.size()) {
      return err("parameter {} has no value ({} given)", name ? name : "?", values.size());
    }
    TRY(bind_one(db, st, i, values[n - 1]));
  }
  return ok_result();
}

Json column_value(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(st, i);
    case SQLITE_TEXT: {
      // The text is fetched before its length, so that the byte count refers to the UTF-8 form.
      // Passing the length keeps any zero bytes inside the text.
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
    }
    case SQLITE_BLOB: {
      auto p = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
      Json bytes = Json::array();
      // A blob becomes a list of numbers from 0 to 255. For an empty blob SQLite returns a null
      // pointer, which is never read because the count is 0.
      for (int k = 0; k < sqlite3_column_bytes(st, i); ++k) bytes.push_back(p[k]);
      return bytes;
    }
    default:
      return nullptr;
  }
}

// Refuses attaching a database file; VACUUM's own scratch database has an empty name.
int deny_other_files(void*, int action, const char* arg1, const char*, const char*, const char*) {
  if (action == SQLITE_ATTACH && arg1 && *arg1) return SQLITE_DENY;
  return SQLITE_OK;
}

}  // namespace

Result<fs::path> resolve(const fs::path& config_dir, std::string_view db) {
  constexpr std::string_view prefix = "sqlite:";
  if (db.substr(0, prefix.size()) != prefix) return err("database {} is not supported: use sqlite:NAME", db);
  std::string_view name = db.substr(prefix.size());
  if (name.empty()) return err("database {} names no file", db);
  fs::path p{std::string(name)};
  if (p.is_absolute()) return err("database {} must name a file in the app config folder", db);
  // Whole path components are compared, so "a..b.db" is accepted and "x/../y.db" is not. With the
  // folder "/c", "sqlite:data/./app.db" resolves to "/c/data/app.db".
  for (const auto& part : p) {
    if (part == "..") return err("database {} must not contain ..", db);
  }
  return (config_dir / p).lexically_normal();
}

Result<std::unique_ptr<Connection>> Connection::open(const fs::path& file) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return err("create {}: {}", file.parent_path().string(), ec.message());
  // SQLite reads a FIFO or a device in the file's place as if it were one and
  // waits on it: only a regular file (or none yet) is opened.
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return err("open {}: not a regular file", file.string());
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so every use of the handle has to
  // happen under the connection's mutex, as execute and select do.
  int rc = sqlite3_open_v2(file.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still leaves a handle that must be closed. The message belongs to that
    // handle, so it is copied first.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return err("open {}: {}", file.string(), msg);
  }
  // A lock held by another connection is waited for up to 5 seconds before a statement fails as
  // busy.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_extended_result_codes(db, 1);
  // The page's SQL must not reach files beside this one: no ATTACH (nor
  // VACUUM INTO, which attaches its target), no writes to the schema table.
  sqlite3_set_authorizer(db, deny_other_files, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
  sqlite3_close_v2(db_);
}

// Runs the statements of the query one after another, each bound from the same list of values. No
// transaction is opened here, so when a later statement fails, earlier ones keep their effect
// unless the SQL began a transaction itself. With several selects the rows all land in one list.
// An empty query succeeds without doing anything.
Result<void> Connection::run(std::string_view query, const Json& values, Json* rows) {
  if (!values.is_array()) return err("values must be a list");
  const char* tail = query.data();
  const char* end = query.data() + query.size();
  while (tail < end) {
    Stmt st;
    const char* next = nullptr;
    // The length is passed because a string_view need not end in a zero byte; next comes back
    // pointing just behind the statement that was compiled.
    if (sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &st.s, &next) != SQLITE_OK) {
      return err("{}", sqlite3_errmsg(db_));
    }
    tail = next;
    if (!st.s) continue;  // only white space or a comment was left
    TRY(bind_all(db_, st.s, values));
    for (;;) {
      int rc = sqlite3_step(st.s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return err("{}", sqlite3_errmsg(db_));
      // Without a row list the stepping still goes on to the end, so a statement that returns rows
      // is carried out in full.
      if (!rows) continue;
      Json row = Json::object();
      int n = sqlite3_column_count(st.s);
      // Columns are keyed by name, so of two with the same name the later one stays: "SELECT 1 AS
      // a, 2 AS a" gives {"a": 2}.
      for (int i = 0; i < n; ++i) row[sqlite3_column_name(st.s, i)] = column_value(st.s, i);
      rows->push_back(std::move(row));
    }
  }
  return ok_result();
}

Result<Json> Connection::execute(std::string_view query, const Json& values) {
  std::lock_guard lk(mu_);
  // The running total is compared before and after, so the count covers all statements of the
  // query and changes made by triggers: from 10 to 12 gives 2. Both this and the last row id
  // belong to the connection, hence the lock around the whole query. The row id is that of the
  // latest insert on this connection, even if this query inserted nothing.
  auto before = sqlite3_total_changes64(db_);
  TRY(run(query, values, nullptr));
  return Json::array({sqlite3_total_changes64(db_) - before, sqlite3_last_insert_rowid(db_)});
}

Result<Json> Connection::select(std::string_view query, const Json& values) {
  std::lock_guard lk(mu_);
  Json rows = Json::array();
  TRY(run(query, values, &rows));
  return rows;
}

Result<std::string> Pool::load(std::string_view db) {
  auto file = TRY(resolve(dir_, db));
  std::lock_guard lk(mu_);
  // Loading an open database again just returns its name. The key is the name as given, not the
  // resolved path, and the lock is kept through the open so that two loads of one name cannot both
  // create a connection.
  if (open_.find(db) != open_.end()) return std::string(db);
  auto c = TRY(Connection::open(file));
  open_.emplace(std::string(db), std::shared_ptr<Connection>(std::move(c)));
  return std::string(db);
}

Result<std::shared_ptr<Connection>> Pool::get(std::string_view db) {
  std::lock_guard lk(mu_);
  auto it = open_.find(db);
  if (it == open_.end()) return err("database {} is not loaded", db);
  // The caller gets its own share of the connection, so the query can run after the pool's lock is
  // released.
  return it->second;
}

Result<Json> Pool::execute(std::string_view db, std::string_view query, const Json& values) {
  auto c = TRY(get(db));
  return c->execute(query, values);
}

Result<Json> Pool::select(std::string_view db, std::string_view query, const Json& values) {
  auto c = TRY(get(db));
  return c->select(query, values);
}

bool Pool::close(std::string_view db) {
  std::lock_guard lk(mu_);
  auto it = open_.find(db);
  if (it == open_.end()) return false;
  // This drops only the pool's share. A query that already fetched the connection finishes on it,
  // and the handle is closed when the last share goes.
  open_.erase(it);
  return true;
}

}  // namespace framework::sql

#include "framework/app.hpp"
#include "framework/args.hpp"

namespace framework::sql {
namespace {

Json values_arg(const Json& args) {
  auto it = args.find("values");
  // A missing or null "values" means no parameters. Any other type is passed on, and run refuses
  // it if it is not a list.
  if (it == args.end() || it->is_null()) return Json::array();
  return *it;
}

// The pool exists from init to teardown, and a command outside that span is rejected. Teardown
// drops the pool's share of every open connection.
class Plugin final : public framework::Plugin {
 public:
  std::string_view name() const override { return "sql"; }
  Result<void> init(framework::App& app) override {
    pool_ = std::make_unique<Pool>(app.paths().config);
    return ok_result();
  }
  void teardown(framework::App&) override { pool_.reset(); }
  void handle(framework::App&, std::string_view cmd, const framework::Call& call,
              framework::Responder respond) override {
    if (!pool_) return respond.reject("sql: not initialised");
    auto r = command(*pool_, cmd, call.args);
    if (r)
      respond.resolve(std::move(*r));
    else
      respond.reject(std::move(r).error());
  }

 private:
  std::unique_ptr<Pool> pool_;
};

}  // namespace

Result<Json> command(Pool& pool, std::string_view cmd, const Json& args) {
  framework::Args a(args, cmd);
  // The database name is read before the command is looked at, so an unknown command without "db"
  // is answered with the argument error. On success load gives the name, close whether it was
  // open, execute a pair of change count and row id, and select a list of row objects.
  auto db = TRY(a.text("db"));
  if (cmd == "load") return Json(TRY(pool.load(db)));
  if (cmd == "close") return Json(pool.close(db));
  if (cmd == "execute" || cmd == "select") {
    auto query = TRY(a.text("query"));
    auto values = values_arg(args);
    return cmd == "execute" ? pool.execute(db, query, values) : pool.select(db, query, values);
  }
  return err("Command plugin:sql|{} not found", cmd);
}

std::unique_ptr<framework::Plugin> make() {
  return std::make_unique<Plugin>();
}

}  // namespace framework::sql
