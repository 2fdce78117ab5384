/*
 * RunDataExecutorsStep creates sample files and a configuration file, then queues four commands: a
 * query, a file fetch and two set-configs. ShowQuery, ShowFetch and ShowSetConfig each wait for
 * their invocation's COMPLETED status report and then narrate its result document, encrypted
 * archive or written file. A missing COMPLETED report makes a step fail. A missing upload or an
 * unparsable document only shortens the narration.
 */
#include "tests/e2e/demo_executors.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "testing/child_process.h"

namespace demo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_support::ReadFileOrEmpty;

void Say(const std::string& text) { std::cout << "\n== " << text << std::endl; }
void Note(const std::string& text) { std::cout << "   " << text << std::endl; }

// Whole seconds between the record's timeMs and since, truncated. For example, 12999 ms gives
// "+12s". A record without timeMs counts as 0.
std::string Time(const json& record, long long since) {
  return "+" + std::to_string((record.value("timeMs", 0LL) - since) / 1000) + "s";
}

// invocationType is set equal to cmdType. commandData and parameters pass through unchanged,
// including null.
json Command(const std::string& invocation, const std::string& cmdType, const json& commandData,
             const json& parameters) {
  return json{{"metadata", "demo"},
              {"invocationID", invocation},
              {"destination", "results"},
              {"command",
               {{"cmdType", cmdType},
                {"invocationType", cmdType},
                {"commandData", commandData},
                {"parameters", parameters}}}};
}

// Returns whatever WaitFor returns, and callers treat null as the command never completing. The
// is_object test skips reports whose body is not an object.
json Completed(const e2e::SimAdmin& admin, const std::string& invocation) {
  return admin.WaitFor("/admin/status-reports", [&](const json& r) {
    return r["invocationId"] == invocation && r["body"].is_object() &&
           r["body"]["status"] == "COMPLETED";
  });
}

// Returns the first upload whose eventSubtype is the invocation id and whose extension matches, or
// null when none does.
json UploadOf(const e2e::SimAdmin& admin, const std::string& invocation, const std::string& ext) {
  for (const json& u : admin.Get("/admin/uploads")) {
    if (u["eventSubtype"] == invocation && u["fileExtension"] == ext) return u;
  }
  return nullptr;
}

// Keeps text within max characters. For example, 200 characters become the first 137 plus "..."
// for a total of 140. max must be at least 3.
std::string Shorten(std::string text, std::size_t max = 140) {
  return text.size() > max ? text.substr(0, max - 3) + "..." : text;
}

bool ShowQuery(const e2e::SimAdmin& admin, long long t0) {
  const json report = Completed(admin, "demo-query");
  if (report.is_null()) return false;
  Note(Time(report, t0) + " query COMPLETED: " + report["body"]["message"].dump());
  const json up = UploadOf(admin, "demo-query", "json");
  if (up.is_null()) return true;
  std::string doc;
  admin.Request("GET", "/admin/uploads/" + up["key"].get<std::string>(), "", &doc);
  const json result = json::parse(doc, nullptr, false);
  if (!result.is_object()) return true;
  // Each item in the result document's response pairs a query with its output, one line per query.
  for (const json& item : result["response"]) {
    Note("  " + item["command"].get<std::string>() + " -> " + Shorten(item["output"].dump()));
  }
  return true;
}

bool ShowFetch(const e2e::SimAdmin& admin, long long t0) {
  const json report = Completed(admin, "demo-fetch");
  if (report.is_null()) return false;
  Note(Time(report, t0) + " fetch-files COMPLETED: " + report["body"]["message"].dump());
  const json up = UploadOf(admin, "demo-fetch", "zip");
  if (up.is_null()) return true;
  const std::string key = up["key"];
  std::string refused;
  // The archive is requested once without its password. Only status 422 counts as refused; any
  // other status is narrated as OPENED.
  const int plain = admin.Request("GET", "/admin/archives/" + key + "?plain=1", "", &refused);
  Note("  archive " + key + " (" + up["size"].dump() +
       " bytes); without the password: " + (plain == 422 ? "refused" : "OPENED"));
  // Lists each archive entry with its encryption and compression method, plus up to 60 characters
  // of content when the listing includes it.
  for (const json& e : admin.Get("/admin/archives/" + key)) {
    Note("  entry " + e["name"].get<std::string>() + ", " + e["size"].dump() + " bytes, " +
         e["encryption"].get<std::string>() + "/" + e["method"].get<std::string>() +
         (e.contains("content") ? ": " + Shorten(json(e["content"]).dump(), 60) : ""));
  }
  return true;
}

bool ShowSetConfig(const e2e::SimAdmin& admin, const fs::path& target, long long t0) {
  const json report = Completed(admin, "demo-set-config");
  if (report.is_null()) return false;
  Note(Time(report, t0) + " set-config COMPLETED: " + report["body"]["message"].dump());
  // Shows the file after the write and the .bak copy next to it.
  Note("  " + target.string() + " now holds " + json(ReadFileOrEmpty(target)).dump());
  Note("  " + target.string() + ".bak holds " +
       json(ReadFileOrEmpty(target.string() + ".bak")).dump());
  // The write outside the component folders is only narrated. Its outcome does not change this
  // step's result.
  const json refused = Completed(admin, "demo-set-config-outside");
  if (!refused.is_null()) {
    Note("  a write to /etc/agent-demo.json: " + refused["body"]["message"].dump());
  }
  return true;
}

}  // namespace

bool RunDataExecutorsStep(const testing_support::DisposableHost& host, const e2e::SimAdmin& admin,
                          long long t0) {
  // Fetch and set-config inputs are created first, because the commands queued below name these
  // paths.
  const fs::path files = host.scratch() / "demo-files";
  fs::create_directories(files / "logs");
  std::ofstream(files / "notes.txt") << "fetched by the demo\n";
  std::ofstream(files / "logs/app.log") << "line one\nline two\n";
  // The set-config target starts as "level: info"; afterwards ShowSetConfig shows the new content
  // and the .bak copy.
  const fs::path target = host.base() / "components/widget/widget.yaml";
  fs::create_directories(target.parent_path());
  std::ofstream(target) << "level: info\n";

  Say("Queued a query, a file fetch and two set-configs");
  // Post statuses are ignored here; a command that was not queued shows up later as a missing
  // COMPLETED report. The third query is not valid SQL.
  admin.Post("/admin/commands",
             Command("demo-query", "query",
                     {"select name, version from os_version",
                      "select username, uid from users where uid = '0'", "selec oops"},
                     json::object())
                 .dump());
  admin.Post("/admin/commands",
             Command("demo-fetch", "fetch-files", {files.string()}, json::object()).dump());
  admin.Post("/admin/commands", Command("demo-set-config", "set-config", nullptr,
                                        {{"path", target.string()}, {"content", "level: debug\n"}})
                                    .dump());
  admin.Post("/admin/commands", Command("demo-set-config-outside", "set-config", nullptr,
                                        {{"path", "/etc/agent-demo.json"}, {"content", "{}"}})
                                    .dump());
  // Writing "Show(...) && ok" rather than "ok && Show(...)" makes every Show run and narrate even
  // after an earlier one failed.
  bool ok = ShowQuery(admin, t0);
  ok = ShowFetch(admin, t0) && ok;
  ok = ShowSetConfig(admin, target, t0) && ok;
  if (!ok) std::cerr << "a query, fetch or set-config command did not complete\n";
  return ok;
}

}  // namespace demo
