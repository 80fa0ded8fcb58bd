/*
 * Runs SQL through a Pool against real SQLite files in a temporary config folder. The fixture
 * loads one database before each test, and its two helpers execute or select on it and report a
 * failure where it happens. Tests that expect an error call the pool directly and compare the
 * exact text. A connection text such as sqlite:launcher.db is the key for each call: it has to be
 * loaded first, and after a close it has to be loaded again.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "framework/plugins/sql.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using framework::sql::Json;

namespace {

// GoogleTest builds a new fixture for each test, so tables and rows never carry over. The member
// order matters: config is derived from dir and pool from config, and in reverse order the pool is
// destroyed before its folder is removed.
struct SqlTest : ::testing::Test {
  test_support::TempDir dir;
  fs::path config = dir.path() / "config" / "dev.tanvo.launcher";
  framework::sql::Pool pool{config};
  // A successful load answers the connection text itself, which is the name later calls have to
  // use.
  void SetUp() override { ASSERT_EQ(*pool.load("sqlite:launcher.db"), "sqlite:launcher.db"); }
  // Returns the answer of execute, or JSON null after a recorded failure, so the test goes on and
  // a comparison with the result fails as well.
  Json exec(const std::string& q, Json values = Json::array()) {
    auto r = pool.execute("sqlite:launcher.db", q, values);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : Json();
  }
  Json sel(const std::string& q, Json values = Json::array()) {
    auto r = pool.select("sqlite:launcher.db", q, values);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : Json();
  }
};

TEST_F(SqlTest, ExecuteSelectRoundTripOnARealFile) {
  EXPECT_TRUE(fs::exists(config / "launcher.db"));
  exec("CREATE TABLE cache (key TEXT PRIMARY KEY, value TEXT, n INTEGER, f REAL, b BLOB)");
  // The answer is a pair: the number of rows changed, then the last inserted row id. This first
  // insert gives [1, 1].
  EXPECT_EQ(
      exec("INSERT INTO cache (key, value, n, f) VALUES ($1, $2, $3, $4)", Json::array({"k1", "v1", 7, 1.5})),
      Json::array({1, 1}));
  // Checks two conversions: null is stored as SQL NULL, and true goes into the INTEGER column as
  // 1, which the update below raises to 2.
  EXPECT_EQ(exec("INSERT INTO cache (key, value, n) VALUES ($1, $2, $3)", Json::array({"k2", nullptr, true})),
            Json::array({1, 2}));
  // Two rows change, while the second number stays 2 because an UPDATE inserts no row.
  EXPECT_EQ(exec("UPDATE cache SET n = n + 1"), Json::array({2, 2}));
  EXPECT_EQ(sel("SELECT key, value, n, f, b FROM cache ORDER BY key"),
            Json::parse(R"([{"key":"k1","value":"v1","n":8,"f":1.5,"b":null},
                            {"key":"k2","value":null,"n":2,"f":null,"b":null}])"));
  // A second pool on the same folder sees the committed rows: it is a real file.
  framework::sql::Pool other(config);
  // Loaded connections belong to one pool, so the second pool has to load the file itself before
  // it can select.
  ASSERT_TRUE(other.load("sqlite:launcher.db").ok());
  EXPECT_EQ((*other.select("sqlite:launcher.db", "SELECT count(*) AS c FROM cache", Json::array()))[0]["c"],
            2);
}

// SQLite treats $1 as a name and numbers such parameters by first appearance, so binding the
// values in list order would be wrong for some queries. With ($2, $1, $3) and x, y, z the row must
// be y, x, z; list order would store x, y, z. A repeated number takes the same value again: ($2,
// $1, $2) with x, y gives y, x, y.
TEST_F(SqlTest, PlaceholdersBindByTheirNumber) {
  exec("CREATE TABLE t (a TEXT, b TEXT, c TEXT)");
  struct Case {
    const char* query;
    Json values;
    Json row;
  } cases[] = {
      {"INSERT INTO t VALUES ($1, $2, $3)", Json::array({"x", "y", "z"}), Json::array({"x", "y", "z"})},
      {"INSERT INTO t VALUES ($2, $1, $3)", Json::array({"x", "y", "z"}), Json::array({"y", "x", "z"})},
      {"INSERT INTO t VALUES ($3, $2, $1)", Json::array({"x", "y", "z"}), Json::array({"z", "y", "x"})},
      {"INSERT INTO t VALUES ($1, $1, $2)", Json::array({"x", "y"}), Json::array({"x", "x", "y"})},
      {"INSERT INTO t VALUES ($2, $1, $2)", Json::array({"x", "y"}), Json::array({"y", "x", "y"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Empties the table so that the select below finds only the row of this case.
    exec("DELETE FROM t");
    exec(c.query, c.values);
    auto rows = sel("SELECT a, b, c FROM t");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(Json::array({rows[0]["a"], rows[0]["b"], rows[0]["c"]}), c.row);
  }
  // In a WHERE clause too.
  exec("DELETE FROM t");
  exec("INSERT INTO t VALUES ('1', '2', '3')");
  // $2 appears before $1 in the text, so the row is found only if c is compared with "3" and a
  // with "1".
  EXPECT_EQ(sel("SELECT a FROM t WHERE c = $2 AND a = $1", Json::array({"1", "3"})).size(), 1u);
}

TEST_F(SqlTest, SeveralStatementsInOneExecute) {
  // The three statements share one list of values although only the last uses $1, so the value
  // must not count as surplus for the others. The comment after the last semicolon holds no
  // statement and must not cause an error.
  exec(
      "CREATE TABLE IF NOT EXISTS a (x INTEGER); CREATE TABLE IF NOT EXISTS b (y INTEGER);\n"
      "INSERT INTO a VALUES ($1); -- trailing comment",
      Json::array({5}));
  EXPECT_EQ(sel("SELECT x FROM a"), Json::parse(R"([{"x":5}])"));
}

TEST_F(SqlTest, FailuresAnswerAnErrorText) {
  exec("CREATE TABLE t (a TEXT NOT NULL)");
  struct Case {
    const char* db;
    const char* query;
    Json values;
    std::string text;
  } cases[] = {
      {"sqlite:launcher.db", "SELEC 1", Json::array(), "near \"SELEC\": syntax error"},
      {"sqlite:launcher.db", "SELECT * FROM missing", Json::array(), "no such table: missing"},
      {"sqlite:launcher.db", "INSERT INTO t VALUES ($1)", Json::array({nullptr}),
       "NOT NULL constraint failed: t.a"},
      {"sqlite:launcher.db", "INSERT INTO t VALUES ($2)", Json::array({"x"}),
       "parameter $2 has no value (1 given)"},
      {"sqlite:launcher.db", "INSERT INTO t VALUES (:a)", Json::array({"x"}),
       "parameter :a is not supported: write $1, $2, …"},
      {"sqlite:launcher.db", "SELECT 1", Json::object(), "values must be a list"},
      {"sqlite:other.db", "SELECT 1", Json::array(), "database sqlite:other.db is not loaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Some texts are SQLite's own, such as the syntax error. Others come from checks on the
    // parameters, the shape of the values and the loaded databases.
    auto r = pool.execute(c.db, c.query, c.values);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
  }
  // The refused inserts must leave no row behind, and the connection must still work after the
  // errors.
  EXPECT_EQ(sel("SELECT count(*) AS n FROM t")[0]["n"], 0);
}

TEST_F(SqlTest, ConnectionTextsOutsideTheConfigFolderAreRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"postgres://x", "database postgres://x is not supported: use sqlite:NAME"},
      {"sqlite:", "database sqlite: names no file"},
      {"sqlite:/etc/x.db", "database sqlite:/etc/x.db must name a file in the app config folder"},
      {"sqlite:../x.db", "database sqlite:../x.db must not contain .."},
  };
  for (auto [db, text] : cases) {
    // These are refused at load, before there is a connection: a different database kind, an empty
    // name, an absolute path and a path that climbs out with two dots.
    auto r = pool.load(db);
    ASSERT_FALSE(r.ok()) << db;
    EXPECT_EQ(r.error(), text);
  }
}

TEST_F(SqlTest, CloseForgetsTheConnection) {
  // The first close finds the connection and answers true, the second finds none and answers
  // false. A select then fails until the same text is loaded again.
  EXPECT_TRUE(pool.close("sqlite:launcher.db"));
  EXPECT_FALSE(pool.close("sqlite:launcher.db"));
  EXPECT_FALSE(pool.select("sqlite:launcher.db", "SELECT 1", Json::array()).ok());
  ASSERT_TRUE(pool.load("sqlite:launcher.db").ok());
  EXPECT_TRUE(pool.select("sqlite:launcher.db", "SELECT 1", Json::array()).ok());
}

}  // namespace

namespace {

// The page's SQL stays inside its own database file.
TEST_F(SqlTest, OtherFilesAreOutOfReach) {
  exec("CREATE TABLE t (a TEXT)");
  auto outside = dir.path() / "outside.db";
  // Three ways for a statement to reach past the database file: attaching another one, writing a
  // copy with VACUUM INTO, and loading a library. The refusal of VACUUM INTO has a different
  // wording, so each query carries its own expected text.
  const std::pair<std::string, const char*> refused[] = {
      {"ATTACH DATABASE '" + outside.string() + "' AS o", "not authorized"},
      {"VACUUM INTO '" + outside.string() + "'", "authorization denied"},
      {"SELECT load_extension('/usr/lib/x86_64-linux-gnu/libsqlite3.so.0')", "not authorized"},
  };
  for (const auto& [query, text] : refused) {
    auto r = pool.execute("sqlite:launcher.db", query, Json::array());
    ASSERT_FALSE(r.ok()) << query;
    EXPECT_EQ(r.error(), text) << query;
  }
  // An error text alone would not show that nothing was written, so the target file is checked
  // too.
  EXPECT_FALSE(fs::exists(outside));
  // The database's own upkeep still works.
  exec("VACUUM");
  // Writing and reading after the VACUUM shows that the refusals and the rebuild left the
  // connection usable.
  exec("INSERT INTO t VALUES ($1)", Json::array({"x"}));
  EXPECT_EQ(sel("SELECT a FROM t"), Json::parse(R"([{"a":"x"}])"));
}

}  // namespace
