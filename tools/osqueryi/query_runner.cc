/*
 * Runs one SQL statement against a fresh in-memory SQLite database filled by LoadHostTables, and
 * prints the result rows as a JSON array with one object per line. The streaming RunQuery does the
 * work and hands text pieces to a callback. The buffering overload collects those pieces and keeps
 * them only when the query succeeded. Each call opens and closes its own database, so nothing
 * carries over between queries.
 */
#include "tools/osqueryi/query_runner.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "tools/osqueryi/host_tables.h"

namespace osqueryi {
namespace {

// Every failure has empty output and exit status 1, with the reason after the shell's "Error: "
// prefix.
QueryOutput failure(const std::string& reason) {
  return QueryOutput{"", "Error: " + reason + "\n", 1};
}

// One row's line the way the real shell prints it: one object per line inside a JSON array.
std::string rowText(sqlite3_stmt* stmt) {
  nlohmann::ordered_json row = nlohmann::ordered_json::object();
  for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
    const unsigned char* v = sqlite3_column_text(stmt, i);
    // Every column comes out as text: SQLite renders numbers as text, and NULL (a null pointer)
    // becomes an empty string, so uid 1000 prints as "1000".
    row[sqlite3_column_name(stmt, i)] = v ? reinterpret_cast<const char*>(v) : "";
  }
  // error_handler_t::replace substitutes invalid UTF-8 bytes instead of throwing, so a host value
  // with bad bytes cannot abort the dump.
  return "  " + row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

QueryOutput RunQuery(const std::string& sql, const std::string& root) {
  std::string text;
  QueryOutput out = RunQuery(sql, root, [&](std::string_view piece) { text.append(piece); });
  // On failure the collected rows are dropped, so out.out is empty whenever exitCode is 1.
  if (out.exitCode == 0) out.out = std::move(text);
  return out;
}

QueryOutput RunQuery(const std::string& sql, const std::string& root,
                     const std::function<void(std::string_view)>& write) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) {
    sqlite3_close(db);
    return failure("cannot open the database");
  }
  if (auto st = LoadHostTables(db, root); !st) {
    sqlite3_close(db);
    return failure(st.error().message());
  }
  sqlite3_stmt* stmt = nullptr;
  // A null stmt with SQLITE_OK means the text held no statement, as with an empty or blank query;
  // sqlite3_errmsg gives no useful reason then, hence "empty query".
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK || !stmt) {
    std::string reason =
        stmt ? sqlite3_errmsg(db)
             : (sqlite3_errcode(db) == SQLITE_OK ? "empty query" : sqlite3_errmsg(db));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return failure(reason);
  }
  int rc;
  bool any = false;
  // "[" is written only with the first row and "," before each later one, so rows stream out
  // without knowing how many there are.
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    write(any ? ",\n" : "[\n");
    write(rowText(stmt));
    any = true;
  }
  QueryOutput out;
  if (rc != SQLITE_DONE) {
    out = failure(sqlite3_errmsg(db));
  } else {
    // With no rows the array is still opened and closed, as "[", an empty line, "]".
    write(any ? "\n]\n" : "[\n\n]\n");
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

}  // namespace osqueryi
