/*
 * Builds small zip files with libzip in a temporary folder, AES-256 encrypted or plain, and checks
 * that ListArchiveEntries lists them with the right password, refuses a wrong or missing one, and
 * rejects bytes that are not a zip.
 */
#include "tools/platform_sim/archive_view.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <sstream>

#include "testing/temp_dir.h"

namespace platform_sim {
namespace {

// An archive with one entry, "/etc/hosts" holding "127.0.0.1 localhost\n".
std::string makeArchive(const char* password) {
  testing_support::TempDir tmp;
  const std::string path = (tmp.path() / "a.zip").string();
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  static const char kText[] = "127.0.0.1 localhost\n";
  // sizeof minus one leaves out the literal's terminating NUL, so the entry holds exactly the
  // text.
  zip_source_t* src = zip_source_buffer(za, kText, sizeof kText - 1, 0);
  zip_int64_t i = zip_file_add(za, "/etc/hosts", src, 0);
  zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 6);
  if (password) zip_file_set_encryption(za, i, ZIP_EM_AES_256, password);
  // zip_close writes the archive to disk; only after it can the file be read back as bytes.
  EXPECT_EQ(zip_close(za), 0);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ArchiveViewTest, OpensAnEncryptedArchiveWithThePassword) {
  auto entries = ListArchiveEntries(makeArchive("QUARTZEN"), "QUARTZEN");
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0]["name"], "/etc/hosts");
  EXPECT_EQ((*entries)[0]["encryption"], "aes256");
  EXPECT_EQ((*entries)[0]["method"], "deflate");
  EXPECT_EQ((*entries)[0]["content"], "127.0.0.1 localhost\n");
}

TEST(ArchiveViewTest, RefusesAWrongOrMissingPassword) {
  const std::string archive = makeArchive("QUARTZEN");
  EXPECT_FALSE(ListArchiveEntries(archive, "WRONGPWD").ok());
  // An empty password sets none, so the encrypted entry cannot be read either.
  EXPECT_FALSE(ListArchiveEntries(archive, "").ok());
}

TEST(ArchiveViewTest, OpensAPlainArchiveWithoutAPassword) {
  auto entries = ListArchiveEntries(makeArchive(nullptr), "");
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ((*entries)[0]["encryption"], "none");
  // Bytes that are not a zip fail at open time, before any entry is read.
  EXPECT_FALSE(ListArchiveEntries("not a zip", "").ok());
}

}  // namespace
}  // namespace platform_sim
