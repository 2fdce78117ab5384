// Queries, file fetches and configuration writes from the platform's queue to their reports.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <iostream>
#include <map>

#include "tests/e2e/peak_memory.h"
#include "tests/e2e/platform_fixture.h"
#include "tests/e2e/zip_entries.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Builds one queue entry for the simulator. invocationType repeats cmdType, and metadata is always
// "m".
json Command(const std::string& invocation, const std::string& cmdType, const json& commandData,
             const json& parameters) {
  return json{{"metadata", "m"},
              {"invocationID", invocation},
              {"destination", "results"},
              {"command",
               {{"cmdType", cmdType},
                {"invocationType", cmdType},
                {"commandData", commandData},
                {"parameters", parameters}}}};
}

// Waits for the COMPLETED report of one invocation and returns null on timeout. A command that
// fails is still reported as COMPLETED, with the error as its message.
json Completed(const SimAdmin& admin, const std::string& invocation) {
  return admin.WaitFor("/admin/status-reports", [&](const json& r) {
    return r["invocationId"] == invocation && r["body"].is_object() &&
           r["body"]["status"] == "COMPLETED";
  });
}

// Returns the first upload whose eventSubtype is the invocation id and whose extension matches, or
// json null when there is none.
json UploadOf(const SimAdmin& admin, const std::string& invocation, const std::string& ext) {
  for (const json& u : admin.Get("/admin/uploads")) {
    if (u["eventSubtype"] == invocation && u["fileExtension"] == ext) return u;
  }
  return nullptr;
}

// Parsing with exceptions off turns unreadable bytes into a discarded value instead of a throw.
// Callers therefore test is_object rather than catching.
json ResultDocument(const SimAdmin& admin, const std::string& invocation) {
  json up = UploadOf(admin, invocation, "json");
  if (up.is_null()) return nullptr;
  std::string doc;
  // The status code is ignored. A failed request leaves doc empty, and an empty doc parses to a
  // discarded value.
  admin.Request("GET", "/admin/uploads/" + up["key"].get<std::string>(), "", &doc);
  return json::parse(doc, nullptr, false);
}

// Parent folders are created first. Binary mode writes the content byte for byte.
void WriteFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

TEST_F(PlatformTest, QueryAndFetchesAreAnsweredAndUploaded) {
  StartSimulator();
  const fs::path files = host_->scratch() / "fetch";
  WriteFile(files / "a.txt", "alpha\n");
  WriteFile(files / "sub/b.txt", "bravo\n");
  // This path is never created, so the fetch meets one missing input next to real files.
  const std::string missing = (host_->scratch() / "missing").string();
  // The first query is valid; "selec" in the second is a deliberate syntax error. Each query gets
  // its own entry in the response.
  ASSERT_EQ(admin().Post("/admin/commands",
                         Command("inv-query", "query",
                                 {"select username from users where uid = '0'", "selec nonsense"},
                                 json::object())
                             .dump()),
            202);
  ASSERT_EQ(
      admin().Post(
          "/admin/commands",
          Command("inv-fetch", "fetch-files", {files.string(), missing}, json::object()).dump()),
      202);
  ASSERT_EQ(admin().Post("/admin/commands",
                         Command("inv-plain", "fetch-files", {(files / "a.txt").string()},
                                 {{"disableEncryption", true}})
                             .dump()),
            202);
  auto brantle = StartBrantle();

  // The query: rows from the stand-in, and the bad query's error as the report message.
  const json query = Completed(admin(), "inv-query");
  ASSERT_FALSE(query.is_null()) << Log();
  // The command still completes, and the failing query's error becomes the report message.
  EXPECT_EQ(query["body"]["message"], "Error: near selec: syntax error");
  const json doc = ResultDocument(admin(), "inv-query");
  ASSERT_TRUE(doc.is_object()) << Log();
  ASSERT_EQ(doc["response"].size(), 2u) << doc.dump();
  EXPECT_EQ(doc["response"][0]["command"], "select username from users where uid = '0'");
  EXPECT_EQ(doc["response"][0]["output"][0]["osqueryResult"],
            json::parse(R"([{"username":"root"}])"))
      << doc.dump();
  EXPECT_EQ(doc["response"][1]["output"][0]["error"], "Error: near selec: syntax error");

  // The encrypted fetch: one archive the platform opens with the password.
  const json fetch = Completed(admin(), "inv-fetch");
  ASSERT_FALSE(fetch.is_null()) << Log();
  const json archive = UploadOf(admin(), "inv-fetch", "zip");
  ASSERT_FALSE(archive.is_null()) << admin().Get("/admin/uploads").dump();
  EXPECT_EQ(archive["compressed"], false);
  const std::string key = archive["key"];
  const json entries = admin().Get("/admin/archives/" + key);
  // Two entries show that the fetch recursed into sub. Each entry is named by its full absolute
  // path.
  ASSERT_EQ(entries.size(), 2u) << entries.dump();
  EXPECT_EQ(entries[0]["name"], (files / "a.txt").string());
  EXPECT_EQ(entries[0]["encryption"], "aes256");
  EXPECT_EQ(entries[0]["content"], "alpha\n");
  EXPECT_EQ(entries[1]["name"], (files / "sub/b.txt").string());
  std::string refused;
  // Asking for the encrypted archive without a password must be refused with 422.
  EXPECT_EQ(admin().Request("GET", "/admin/archives/" + key + "?plain=1", "", &refused), 422);
  // The missing path shows up in the records and the report, and nothing else is lost.
  EXPECT_NE(fetch["body"]["message"].get<std::string>().find("Path: " + missing +
                                                             "Could not determine path or file."),
            std::string::npos)
      << fetch.dump();
  // The report references two uploads: the archive first, then the result document.
  EXPECT_EQ(fetch["body"]["uploads"].size(), 2u) << "the archive, then the result document";

  // With encryption disabled the archive opens without a password.
  const json plain = Completed(admin(), "inv-plain");
  ASSERT_FALSE(plain.is_null()) << Log();
  EXPECT_EQ(plain["body"]["message"], "success");
  const json plainArchive = UploadOf(admin(), "inv-plain", "zip");
  ASSERT_FALSE(plainArchive.is_null());
  const json plainEntries =
      admin().Get("/admin/archives/" + plainArchive["key"].get<std::string>() + "?plain=1");
  ASSERT_EQ(plainEntries.size(), 1u) << plainEntries.dump();
  EXPECT_EQ(plainEntries[0]["encryption"], "none");
  EXPECT_EQ(plainEntries[0]["content"], "alpha\n");

  // No archive is left behind in the broker's temp folder.
  const fs::path temp = common_ / "temp";
  // The temp folder may be absent. If it exists, it must be empty.
  if (fs::exists(temp)) {
    EXPECT_TRUE(fs::is_empty(temp));
  }

  brantle->Signal(SIGTERM);
  EXPECT_EQ(brantle->Wait(std::chrono::seconds(10)), 0) << Log();
}

// The archive of an upload opened as it was sent; entry name (raw bytes) to the name read strictly
// by the zip rules (UTF-8 only when the entry carries the UTF-8 mark, else code page 437).
std::map<std::string, std::string> EntryNames(const SimAdmin& admin, const json& upload) {
  // Maps each entry's raw name bytes to the same name read strictly by the zip rules. Comparing
  // the two shows whether an entry carries the UTF-8 mark.
  std::map<std::string, std::string> names;
  std::string bytes;
  admin.Request("GET", "/admin/uploads/" + upload["key"].get<std::string>(), "", &bytes);
  const bool opened = ForEachZipEntry(bytes, [&](zip_t* za, zip_uint64_t i) {
    names[zip_get_name(za, i, ZIP_FL_ENC_RAW)] = zip_get_name(za, i, ZIP_FL_ENC_STRICT);
  });
  if (!opened) ADD_FAILURE() << "not a zip archive";
  return names;
}

TEST_F(PlatformTest, FetchesKeepRawNamesAndStopAtTheirByteBudget) {
  StartSimulator();
  const fs::path folder = host_->scratch() / "names";
  // The two names differ only in encoding. One uses a single byte that is not valid UTF-8; the
  // other uses a valid two-byte UTF-8 sequence.
  const std::string latin1 = (folder / "caf\xe9.txt").string();
  const std::string utf8 = (folder / "caf\xc3\xa9.txt").string();
  WriteFile(latin1, "a name in Latin-1\n");
  WriteFile(utf8, "a name in UTF-8\n");
  const fs::path big = host_->scratch() / "big.bin";
  WriteFile(big, std::string(3'000'000, 'x'));
  ASSERT_EQ(admin().Post("/admin/commands", Command("inv-names", "fetch-files", {folder.string()},
                                                    {{"disableEncryption", true}})
                                                .dump()),
            202);
  ASSERT_EQ(
      admin().Post("/admin/commands",
                   Command("inv-budget", "fetch-files", {big.string()}, json::object()).dump()),
      202);
  // The fetch byte budget is set to 1,000,000, so the 3,000,000-byte file must exceed it.
  auto brantle = StartBrantle({{"ORVANE_FETCH_BYTE_LIMIT", "1000000"}});

  // A name that is not UTF-8 travels as its bytes, unmarked; a UTF-8 name keeps its mark.
  const json names = Completed(admin(), "inv-names");
  ASSERT_FALSE(names.is_null()) << Log();
  EXPECT_EQ(names["body"]["message"], "success") << names.dump();
  const json archive = UploadOf(admin(), "inv-names", "zip");
  ASSERT_FALSE(archive.is_null()) << admin().Get("/admin/uploads").dump();
  const auto entries = EntryNames(admin(), archive);
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_TRUE(entries.count(latin1));
  // Strict reading decodes an unmarked name as code page 437, which changes the high byte. A
  // difference here means the Latin-1 entry travels unmarked.
  EXPECT_NE(entries.at(latin1), latin1) << "carries the UTF-8 mark";
  ASSERT_TRUE(entries.count(utf8));
  // A marked UTF-8 name reads the same raw and strict.
  EXPECT_EQ(entries.at(utf8), utf8) << "lacks the UTF-8 mark";

  // 3 MB against a budget of 1 MB: the fetch fails with the reason, nothing is uploaded.
  const json budget = Completed(admin(), "inv-budget");
  ASSERT_FALSE(budget.is_null()) << Log();
  EXPECT_EQ(budget["body"]["message"],
            "Could not compress the listed files. Error: disk space limit reached: the fetch reads "
            "more than its budget of 1000000 bytes")
      << budget.dump();
  // A fetch over its budget uploads no archive.
  EXPECT_TRUE(UploadOf(admin(), "inv-budget", "zip").is_null());

  brantle->Signal(SIGTERM);
  EXPECT_EQ(brantle->Wait(std::chrono::seconds(10)), 0) << Log();
}

TEST_F(PlatformTest, AFetchOfManyFilesKeepsLittleMoreThanTheirRecords) {
#ifdef __SANITIZE_ADDRESS__
  // AddressSanitizer changes memory use, so the figures would not mean anything.
  GTEST_SKIP() << "memory figures are the sanitizer's under AddressSanitizer";
#endif
  StartSimulator();
  // 100,000 small files in 100 folders, fetched at once.
  const fs::path many = host_->scratch() / "many";
  constexpr int kFolders = 100;
  constexpr int kPerFolder = 1000;
  for (int d = 0; d < kFolders; ++d) {
    const fs::path folder = many / ("folder-" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < kPerFolder; ++f) {
      std::ofstream(folder / ("file-" + std::to_string(f) + ".cfg")) << "key=" << f << "\n";
    }
  }
  ASSERT_EQ(admin().Post("/admin/commands", Command("inv-many", "fetch-files", {many.string()},
                                                    {{"disableEncryption", true}})
                                                .dump()),
            202);
  // Measured from the start: the broker's own start is counted too.
  auto brantle = StartBrantle();
  // The returned value is the baseline that is subtracted from VmHWM once the fetch is done.
  const int64_t base = ResetPeakKiB(brantle->pid());
  const json done = admin().WaitFor(
      "/admin/status-reports",
      [](const json& r) {
        return r["invocationId"] == "inv-many" && r["body"].is_object() &&
               r["body"]["status"] == "COMPLETED";
      },
      std::chrono::seconds(120));
  // VmHWM is read right after completion, before any assertion, so the growth covers the broker's
  // start and the whole fetch.
  const int64_t growth = StatusKiB(brantle->pid(), "VmHWM") - base;
  ASSERT_FALSE(done.is_null()) << Log();
  EXPECT_EQ(done["body"]["message"], "success");
  const json archive = UploadOf(admin(), "inv-many", "zip");
  ASSERT_FALSE(archive.is_null());
  // 100 folders × 1000 files must give 100,000 entries, none dropped.
  EXPECT_EQ(EntryNames(admin(), archive).size(), static_cast<std::size_t>(kFolders * kPerFolder));
  // The heap the fetch still holds once the archive is packed (its records), and the whole
  // peak, the result document and its upload included.
  const json doc = ResultDocument(admin(), "inv-many");
  ASSERT_TRUE(doc.is_object());
  // Both figures come from the broker's own result document. Their difference is the memory the
  // request still held.
  const int64_t heldKiB = doc["maxMemUsageForThisRequestInKB"].get<int64_t>() -
                          doc["cncComponentMemUsageBeforeRequestInKB"].get<int64_t>();
  std::cout << "fetch of 100,000 files: heap held after packing " << heldKiB
            << " KiB, peak RSS growth of the broker " << growth << " KiB\n";
  // The limits are 48 MiB held and 160 MiB of peak growth.
  EXPECT_LT(heldKiB, 48 * 1024);
  EXPECT_LT(growth, 160 * 1024);

  brantle->Signal(SIGTERM);
  EXPECT_EQ(brantle->Wait(std::chrono::seconds(10)), 0) << Log();
}

TEST_F(PlatformTest, SetConfigWritesInsideTheBaseOnly) {
  StartSimulator();
  const fs::path conf = host_->base() / "components/widget/conf/app.yaml";
  WriteFile(conf, "old: 1\n");
  fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path outside = host_->scratch() / "outside";
  fs::create_directories(outside);
  // A path through this link sits under the base as text but resolves outside it, so a check on
  // the text alone would not catch it.
  fs::create_directory_symlink(outside, host_->base() / "components/widget/escape");
  const std::string outsideTarget = (outside / "planted.json").string();
  const std::string viaLink = (host_->base() / "components/widget/escape/planted.json").string();

  auto setConfig = [](const std::string& inv, const std::string& path) {
    // commandData is null; the target and the new content travel in parameters.
    return Command(inv, "set-config", nullptr, {{"path", path}, {"content", "new: 2\n"}}).dump();
  };
  ASSERT_EQ(admin().Post("/admin/commands", setConfig("inv-write", conf.string())), 202);
  ASSERT_EQ(admin().Post("/admin/commands", setConfig("inv-outside", outsideTarget)), 202);
  ASSERT_EQ(admin().Post("/admin/commands", setConfig("inv-link", viaLink)), 202);
  auto brantle = StartBrantle();

  const json written = Completed(admin(), "inv-write");
  ASSERT_FALSE(written.is_null()) << Log();
  EXPECT_EQ(written["body"]["message"], "success");
  EXPECT_EQ(testing_support::ReadFileOrEmpty(conf), "new: 2\n");
  // The previous content is kept beside the file with a .bak suffix.
  EXPECT_EQ(testing_support::ReadFileOrEmpty(conf.string() + ".bak"), "old: 1\n");
  struct stat st;
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a secret file stays owner-only";

  const std::string base = host_->base().string();
  const json outsideReport = Completed(admin(), "inv-outside");
  ASSERT_FALSE(outsideReport.is_null()) << Log();
  // The message repeats the requested path and the base path exactly as given.
  EXPECT_EQ(outsideReport["body"]["message"],
            "the file: " + outsideTarget + " is not under the basePath: " + base);
  const json linkReport = Completed(admin(), "inv-link");
  ASSERT_FALSE(linkReport.is_null()) << Log();
  EXPECT_EQ(linkReport["body"]["message"],
            "the file: " + viaLink + " is not under the basePath: " + base);
  // No file was written outside the base, either directly or through the link.
  EXPECT_FALSE(fs::exists(outside / "planted.json"));

  brantle->Signal(SIGTERM);
  EXPECT_EQ(brantle->Wait(std::chrono::seconds(10)), 0) << Log();
}

}  // namespace
}  // namespace e2e
