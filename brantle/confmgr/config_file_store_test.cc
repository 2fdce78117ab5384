/*
 * Tests the file-backed store against a real temporary folder. Each test writes a table and
 * component files beneath the fixture's base and loads a store through NewConfigStoreFromFile. It
 * then checks the table chosen, the logged refusals, the cache contents, and the file contents and
 * modes. One cache and one writer are shared by every Load within a test, so a later load sees
 * what an earlier one cached.
 */
#include "brantle/confmgr/config_file_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/fs/beneath.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace brantle::confmgr {
namespace {

using ::testing::HasSubstr;

// The table's path relative to the base, four elements deep, so the store's base is the temporary
// folder itself.
constexpr char kTable[] = "components/brantle/common/confmgr.json";

class ConfigFileStoreTest : public ::testing::Test {
 protected:
  std::string Base() const { return dir_.path().string(); }
  std::string TablePath() const { return (dir_.path() / kTable).string(); }

  // Builds a fresh store each call but hands it the same cache_, as ConfigurationManager does with
  // its own cache.
  StoreFromFile Load() { return NewConfigStoreFromFile(TablePath(), writer_.writer, cache_); }

  testing_support::TempDir dir_;
  testing_support::LogCapture logs_;
  common::fs::RealAtomicWriter writer_;
  ConfigCache cache_;
};

// No table is written, so the load reports not-found, falls back to the built-in table and still
// derives the base.
TEST_F(ConfigFileStoreTest, AMissingTableGivesTheBuiltInOneAndANotFoundError) {
  auto built = Load();
  ASSERT_FALSE(built.error.ok());
  EXPECT_TRUE(built.error.error().Is(common::fs::kErrNotFound));
  EXPECT_THAT(built.error.error().message(),
              HasSubstr("confmgr: error opening config file " + TablePath() + ": "));
  EXPECT_EQ(built.store->componentConfigPaths(), DefaultComponentTable());
  EXPECT_EQ(built.store->basePath(), Base());
}

TEST_F(ConfigFileStoreTest, ATableIsRefusedWhenUnusable) {
  struct Case {
    std::string content;
    std::string error;
  };
  // One case per failure: malformed JSON, a non-object, a non-text member, and a table without the
  // "confmgr" key.
  const std::vector<Case> cases = {
      {"{", "confmgr: error decoding config file "},
      {"[]", "cannot unmarshal array into Go value of type map[string]string"},
      {R"({"confmgr":"a","x":1})", "cannot unmarshal number into Go value of type string"},
      {R"({"x":"components/x/x.json"})",
       "confmgr: unable to parse config file as it does not contain confmgr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    dir_.WriteFile(kTable, c.content);
    auto built = Load();
    ASSERT_FALSE(built.error.ok());
    EXPECT_THAT(built.error.error().message(), HasSubstr(c.error));
    // Each refused table leaves the store on the built-in table.
    EXPECT_EQ(built.store->componentConfigPaths(), DefaultComponentTable());
  }
}

// Absolute, climbing, NUL-bearing, dot-led and empty paths must all be dropped, leaving only the
// two entries inside a common folder.
TEST_F(ConfigFileStoreTest, EntriesOutsideTheBaseAreSkipped) {
  dir_.WriteFile(kTable, R"({"confmgr":"components/brantle/common/confmgr.json",)"
                         R"("abs":"/etc/passwd","up":"components/../../x","nul":"a\u0000b",)"
                         R"("dot":"./a","empty":"","good":"components/good/common/g.json"})");
  auto built = Load();
  ASSERT_TRUE(built.error.ok());
  std::map<std::string, std::string> want = {{"confmgr", "components/brantle/common/confmgr.json"},
                                             {"good", "components/good/common/g.json"}};
  EXPECT_EQ(built.store->componentConfigPaths(), want);
  EXPECT_TRUE(logs_.Contains("Configuration Management: Skipping component \"abs\""));
  EXPECT_TRUE(logs_.Contains("Skipping component \"up\""));
  EXPECT_TRUE(logs_.Contains("Skipping component \"nul\""));
}

// No table is written, so the built-in table decides which components are looked at.
TEST_F(ConfigFileStoreTest, ReadsFilesFolderOnlyComponentsAndSkipsUninstalledOnes) {
  dir_.WriteFile("components/ostrel/common/ostrel_config.json", "{\"a\":1}");
  std::filesystem::create_directories(dir_.path() / "components/sysmon_installer/common");
  auto built = Load();
  auto configs = built.store->GetComponentConfigs();
  ASSERT_EQ(configs.count("ostrel"), 1u);
  EXPECT_EQ(configs["ostrel"].Contents, std::optional<std::string>("{\"a\":1}"));
  // Folder there, file not: installed without a configuration.
  ASSERT_EQ(configs.count("sysmon_installer"), 1u);
  EXPECT_EQ(configs["sysmon_installer"].Contents, std::nullopt);
  // This component shares sysmon_installer's folder, so it too counts as installed without a file.
  EXPECT_EQ(configs.count("sysmon_service"), 1u);
  // Folder missing: not installed.
  EXPECT_EQ(configs.count("brx_beacon"), 0u);
  // components/brantle/common does not exist here, so these two components are left out entirely.
  EXPECT_EQ(configs.count("confmgr"), 0u);

  // Read once: later changes on disk are not seen.
  dir_.WriteFile("components/ostrel/common/ostrel_config.json", "changed");
  // The second Load shares cache_, so ostrel is not reread and the old contents come back.
  EXPECT_EQ(Load().store->GetComponentConfigs()["ostrel"].Contents,
            std::optional<std::string>("{\"a\":1}"));
}

TEST_F(ConfigFileStoreTest, ALinkOrAFifoIsNotFollowedAndCountsAsUnreadable) {
  dir_.WriteFile("outside/secret", "s");
  std::filesystem::create_directories(dir_.path() / "components/ostrel/common");
  // A symlink at the file's place must fail to open and be cached as unreadable, not read through
  // to outside/secret.
  std::filesystem::create_symlink(dir_.path() / "outside/secret",
                                  dir_.path() / "components/ostrel/common/ostrel_config.json");
  std::filesystem::create_directories(dir_.path() / "components/sysmon_installer/common");
  // A FIFO at the file's place opens non-blocking and is then refused as not a regular file.
  ASSERT_EQ(::mkfifo((dir_.path() / "components/sysmon_installer/common/"
                                    "sysmon_installer_config.json")
                         .c_str(),
                     0600),
            0);
  auto configs = Load().store->GetComponentConfigs();
  EXPECT_EQ(configs["ostrel"].Contents, std::nullopt);
  EXPECT_EQ(configs["sysmon_installer"].Contents, std::nullopt);
  EXPECT_TRUE(logs_.Contains(
      "Configuration Management: Error calculating hash for ostrel: confmgr: error getting file "
      "contents for component ostrel: "));
  EXPECT_TRUE(logs_.Contains("not a regular file"));
}

TEST_F(ConfigFileStoreTest, WriteConfigReplacesTheFileAtomicallyAndCachesIt) {
  dir_.WriteFile("components/ostrel/common/ostrel_config.json", "old");
  ::chmod((dir_.path() / "components/ostrel/common/ostrel_config.json").c_str(), 0640);
  auto built = Load();
  (void)built.store->GetComponentConfigs();
  ASSERT_TRUE(built.store->WriteConfig("ostrel", "new").ok());
  EXPECT_EQ(dir_.ReadFile("components/ostrel/common/ostrel_config.json"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "components/ostrel/common/ostrel_config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(
      std::filesystem::exists(dir_.path() / "components/ostrel/common/ostrel_config.json.tmp"));
  EXPECT_EQ(cache_["ostrel"].Contents, std::optional<std::string>("new"));

  // A new file is the owner's only.
  std::filesystem::create_directories(dir_.path() / "components/sysmon_installer/common");
  // No file exists at this path, so the written file gets the new-file mode 0600.
  ASSERT_TRUE(built.store->WriteConfig("sysmon_service", "<x/>").ok());
  ASSERT_EQ(
      ::stat((dir_.path() / "components/sysmon_installer/common/orvane_sysmon_config.xml").c_str(),
             &st),
      0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ConfigFileStoreTest, WriteConfigNeverLeavesTheBase) {
  dir_.WriteFile("outside/common/keep", "keep");
  std::filesystem::create_directories(dir_.path() / "components");
  // components/ostrel is a link leading outside, so writing through it must fail.
  std::filesystem::create_directory_symlink(dir_.path() / "outside",
                                            dir_.path() / "components/ostrel");
  dir_.WriteFile(kTable, R"({"confmgr":"components/brantle/common/confmgr.json",)"
                         R"("ostrel":"components/ostrel/common/keep","evil":"../outside/keep"})");
  auto built = Load();
  ASSERT_TRUE(built.error.ok());
  common::Status linked = built.store->WriteConfig("ostrel", "owned");
  ASSERT_FALSE(linked.ok());
  EXPECT_THAT(linked.error().message(),
              HasSubstr("confmgr: error writing new config for component ostrel: "));
  common::Status skipped = built.store->WriteConfig("evil", "owned");
  EXPECT_EQ(skipped.error().message(), "confmgr: could not find path for component evil");
  EXPECT_EQ(dir_.ReadFile("outside/common/keep"), "keep");
  // The failed write erased ostrel's cache entry.
  EXPECT_EQ(cache_.count("ostrel"), 0u);
}

// The table comes from the platform unsigned: an entry may name only a file in some component's
// common folder, and none in the certificate folder, so that no binary, key or certificate can be
// replaced (or a key read and handed on).
TEST_F(ConfigFileStoreTest, EntriesOutsideTheComponentsCommonFoldersAreSkipped) {
  struct Case {
    std::string path;
    std::string reason;
  };
  const std::vector<Case> refused = {
      {"components/brantle/1.2.3/brantle", "does not lie beneath a component's common folder"},
      {"components/bootstrap/common/ssl/client.key", "lies in the certificate folder"},
      {"components/bootstrap/common/ssl/client.crt", "lies in the certificate folder"},
      {"components/bootstrap//common/ssl/x/y", "lies in the certificate folder"},
      {"components/ostrel/common", "does not lie beneath a component's common folder"},
      {"bin/sh", "does not lie beneath a component's common folder"},
      {"components/../components/x/common/y", "is not a relative path beneath the base folder"},
  };
  nlohmann::json table = {{"confmgr", "components/brantle/common/confmgr.json"},
                          {"kept", "components/vantor/common/nested/v.json"}};
  for (std::size_t i = 0; i < refused.size(); ++i)
    table["bad" + std::to_string(i)] = refused[i].path;
  dir_.WriteFile(kTable, table.dump());
  auto built = Load();
  ASSERT_TRUE(built.error.ok());
  const auto& paths = built.store->componentConfigPaths();
  EXPECT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths.count("kept"), 1u);
  for (std::size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(refused[i].path);
    // Checks the whole log line, so it pins both the quoted key and path and the reason text.
    EXPECT_TRUE(logs_.Contains("Configuration Management: Skipping component \"bad" +
                               std::to_string(i) + "\": its configuration path \"" +
                               refused[i].path + "\" " + refused[i].reason));
  }
}

TEST_F(ConfigFileStoreTest, AReplacedFileLosesExecuteSetuidAndSetgidBits) {
  const std::string file = "components/ostrel/common/ostrel_config.json";
  dir_.WriteFile(file, "old");
  // With 06755, the kept mode keeps read and write bits and loses execute, setuid and setgid,
  // giving 0644.
  ASSERT_EQ(::chmod((dir_.path() / file).c_str(), 06755), 0);
  auto built = Load();
  ASSERT_TRUE(built.store->WriteConfig("ostrel", "new").ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / file).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(ConfigFileStoreTest, MemoryOnlyComponentsAreCachedAndNeverWritten) {
  auto built = Load();
  ASSERT_TRUE(built.store->WriteConfig("bastil", "mem").ok());
  EXPECT_EQ(cache_["bastil"].Contents, std::optional<std::string>("mem"));
  // The memory-only entry appears among the configurations because it sits in the shared cache,
  // not in the table.
  EXPECT_EQ(built.store->GetComponentConfigs().count("bastil"), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "components/bastil"));

  // A name that is neither memory-only nor in the table gets an error and no cache entry.
  common::Status unknown = built.store->WriteConfig("nobody", "x");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "confmgr: could not find path for component nobody");
}

}  // namespace
}  // namespace brantle::confmgr
