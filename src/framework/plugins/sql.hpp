// SQLite databases for the page. A connection is named by its connection text
// "sqlite:NAME"; NAME is a file in the app config folder, created when missing.
// Statements take their parameters as $1, $2, …: each is bound by its number,
// so "VALUES ($2, $1)" and a repeated $1 get the right values.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "framework/plugin.hpp"
#include "platform/result.hpp"

namespace framework::sql {

using Json = nlohmann::ordered_json;

// The database file for a connection text. Refuses texts that do not start
// with "sqlite:", empty names, absolute names and ".." parts.
Result<std::filesystem::path> resolve(const std::filesystem::path& config_dir, std::string_view db);

// One open database file. Owns the SQLite handle; calls are serialised.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& file);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs every statement of `query` with `values` (a JSON array) bound by
  // number; gives [rows affected, last insert id].
  Result<Json> execute(std::string_view query, const Json& values);
  // Runs `query` and gives its rows as objects keyed by column name.
  Result<Json> select(std::string_view query, const Json& values);

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  Result<void> run(std::string_view query, const Json& values, Json* rows);
  std::mutex mu_;
  sqlite3* db_;
};

// The connections the page has loaded, by connection text. Safe from any thread.
class Pool {
 public:
  explicit Pool(std::filesystem::path config_dir) : dir_(std::move(config_dir)) {}

  // Opens (or reuses) the connection; gives the connection text back.
  Result<std::string> load(std::string_view db);
  // Fails with "database {db} is not loaded" when `load` did not open it.
  Result<Json> execute(std::string_view db, std::string_view query, const Json& values);
  Result<Json> select(std::string_view db, std::string_view query, const Json& values);
  // True when a connection was open and is now closed.
  bool close(std::string_view db);

 private:
  Result<std::shared_ptr<Connection>> get(std::string_view db);
  const std::filesystem::path dir_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Connection>, std::less<>> open_;
};

// The page's side: load {db} gives the connection text; execute {db, query,
// values} gives [rows affected, last insert id]; select {db, query, values}
// the rows; close {db} whether a connection was closed.
Result<Json> command(Pool& pool, std::string_view cmd, const Json& args);

// The plugin "sql"; databases lie in the app config folder. No migrations.
std::unique_ptr<framework::Plugin> make();

}  // namespace framework::sql
