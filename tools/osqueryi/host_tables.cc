/*
 * Fills an SQLite database with four host tables read from a file tree under root: processes from
 * /proc, users from /etc/passwd, os_version from /etc/os-release, and system_info from /proc and
 * /etc plus the running machine's hostname and thread count. Each row builder parses text with the
 * shared split, trim, unquote and keyValues helpers and returns rows of strings, and insertRows
 * binds every value as text. LoadHostTables creates the schema first, then inserts table by table
 * and stops at the first error.
 */
#include "tools/osqueryi/host_tables.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace osqueryi {
namespace {

using Row = std::vector<std::string>;

// A missing or unreadable file gives an empty string, which the builders treat as no data.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps empty fields: "a::b" gives {"a", "", "b"}, and empty input gives one empty field.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Strips one pair of matching outer quotes, so "\"x\"" gives "x"; a mixed pair is kept.
std::string unquote(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return v;
}

// "key: value" or "key=value" lines as a map.
std::map<std::string, std::string> keyValues(const std::string& text, char sep) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto at = line.find(sep);
    if (at == std::string::npos) continue;
    std::string key = trim(line.substr(0, at));
    // The first line with a given key wins, which for /proc/cpuinfo means the first processor's
    // entries are used.
    if (!out.count(key)) out[key] = trim(line.substr(at + 1));
  }
  return out;
}

common::Status exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    // The message is copied before sqlite3_free releases it.
    std::string text = msg ? msg : "unknown error";
    sqlite3_free(msg);
    return common::Error(text);
  }
  return common::Status::Ok();
}

common::Status insertRows(sqlite3* db, const std::string& table, std::size_t columns,
                          const std::vector<Row>& rows) {
  std::string sql = "INSERT INTO " + table + " VALUES (";
  // One placeholder per column; 3 columns give VALUES (?,?,?).
  for (std::size_t i = 0; i < columns; ++i) sql += i ? ",?" : "?";
  sql += ")";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return common::Error(sqlite3_errmsg(db));
  }
  for (const auto& row : rows) {
    // The one prepared statement is reset and rebound for each row. Short rows get empty text in
    // their missing columns and extra fields are ignored, and SQLITE_TRANSIENT makes SQLite copy
    // each value, since v may be a temporary.
    sqlite3_reset(stmt);
    for (std::size_t i = 0; i < columns; ++i) {
      const std::string& v = i < row.size() ? row[i] : std::string();
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), v.c_str(), static_cast<int>(v.size()),
                        SQLITE_TRANSIENT);
    }
    // Rows inserted before a failure stay in the table.
    if (sqlite3_step(stmt) != SQLITE_DONE) {
      sqlite3_finalize(stmt);
      return common::Error(sqlite3_errmsg(db));
    }
  }
  sqlite3_finalize(stmt);
  return common::Status::Ok();
}

std::vector<Row> processRows(const std::string& root) {
  std::vector<Row> rows;
  const std::string proc = root + "/proc";
  DIR* dir = ::opendir(proc.c_str());
  if (!dir) return rows;
  while (dirent* e = ::readdir(dir)) {
    std::string pid = e->d_name;
    // Only all-digit entries are processes; one whose status file reads empty, such as a process
    // that has exited, is skipped.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string base = proc + "/" + pid;
    auto status = keyValues(readAll(base + "/status"), ':');
    if (status.empty()) continue;
    std::string cmdline = readAll(base + "/cmdline");
    // cmdline separates its arguments with NULs; joining them with spaces and trimming leaves one
    // readable line.
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    char exe[4096];
    // readlink does not NUL-terminate, so the returned length n bounds the copy; on failure path
    // stays empty.
    ssize_t n = ::readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
    std::string path = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : "";
    auto uids = split(status["Uid"], '\t');
    auto gids = split(status["Gid"], '\t');
    std::string rss = status["VmRSS"];
    // VmRSS reads like "1234 kB"; the number is kept and scaled to bytes (1234 gives 1263616), and
    // a missing value gives "0". State keeps only its first letter, and uid and gid take the first
    // tab-separated id.
    if (auto sp = rss.find(' '); sp != std::string::npos) rss = rss.substr(0, sp);
    rows.push_back({pid, status["Name"], path, trim(cmdline), status["State"].substr(0, 1),
                    status["PPid"], uids.empty() ? "" : uids[0], gids.empty() ? "" : gids[0],
                    rss.empty() ? "0" : std::to_string(std::stoll(rss) * 1024)});
  }
  ::closedir(dir);
  return rows;
}

std::vector<Row> userRows(const std::string& root) {
  std::vector<Row> rows;
  std::istringstream in(readAll(root + "/etc/passwd"));
  std::string line;
  while (std::getline(in, line)) {
    auto f = split(line, ':');
    if (f.size() < 7) continue;
    // passwd fields are name:password:uid:gid:gecos:home:shell; they are reordered to the users
    // columns, and lines with fewer than seven fields are skipped.
    rows.push_back({f[2], f[3], f[0], f[4], f[5], f[6]});
  }
  return rows;
}

std::vector<Row> osVersionRows(const std::string& root) {
  auto kv = keyValues(readAll(root + "/etc/os-release"), '=');
  std::string version = unquote(kv["VERSION_ID"]);
  // VERSION_ID "22.04" gives major "22", minor "04" and patch "0"; a missing minor or patch
  // defaults to "0", but a missing major stays empty.
  auto parts = split(version, '.');
  return {{unquote(kv["NAME"]), unquote(kv["VERSION"]), parts.size() > 0 ? parts[0] : "",
           parts.size() > 1 ? parts[1] : "0", parts.size() > 2 ? parts[2] : "0", unquote(kv["ID"]),
           unquote(kv["ID_LIKE"]), unquote(kv["VERSION_CODENAME"]), "x86_64"}};
}

std::vector<Row> systemInfoRows(const std::string& root) {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  auto cpu = keyValues(readAll(root + "/proc/cpuinfo"), ':');
  auto mem = keyValues(readAll(root + "/proc/meminfo"), ':');
  std::string memKb = mem["MemTotal"];
  if (auto sp = memKb.find(' '); sp != std::string::npos) memKb = memKb.substr(0, sp);
  // MemTotal "16318480 kB" gives 16710123520 bytes.
  long long memBytes = memKb.empty() ? 0 : std::stoll(memKb) * 1024;
  return {{host, trim(readAll(root + "/etc/machine-id")), "x86_64", cpu["model name"],
           cpu["cpu cores"], std::to_string(std::thread::hardware_concurrency()),
           std::to_string(memBytes), host}};
}

}  // namespace

// CREATE TABLE fails when a table already exists, so this runs once per database; the column
// counts passed to insertRows match the schema.
common::Status LoadHostTables(sqlite3* db, const std::string& root) {
  const char* schema =
      "CREATE TABLE processes (pid TEXT, name TEXT, path TEXT, cmdline TEXT, state TEXT,"
      " parent TEXT, uid TEXT, gid TEXT, resident_size TEXT);"
      "CREATE TABLE users (uid TEXT, gid TEXT, username TEXT, description TEXT, directory TEXT,"
      " shell TEXT);"
      "CREATE TABLE os_version (name TEXT, version TEXT, major TEXT, minor TEXT, patch TEXT,"
      " platform TEXT, platform_like TEXT, codename TEXT, arch TEXT);"
      "CREATE TABLE system_info (hostname TEXT, uuid TEXT, cpu_type TEXT, cpu_brand TEXT,"
      " cpu_physical_cores TEXT, cpu_logical_cores TEXT, physical_memory TEXT,"
      " computer_name TEXT);";
  if (auto st = exec(db, schema); !st) return st;
  if (auto st = insertRows(db, "processes", 9, processRows(root)); !st) return st;
  if (auto st = insertRows(db, "users", 6, userRows(root)); !st) return st;
  if (auto st = insertRows(db, "os_version", 9, osVersionRows(root)); !st) return st;
  return insertRows(db, "system_info", 8, systemInfoRows(root));
}

}  // namespace osqueryi
