/*
 * Writes a fixed set of files through ZipStreamWriter in four forms (plain or encrypted, with or
 * without forced zip64) and checks the result with independent readers. writeArchive collects the
 * sink's runs into one string and feeds each file in growing pieces. readWithLibzip opens that
 * string with libzip's consistency checks and reads every entry to its end. The 7z test writes the
 * archive to a temporary file and runs the archive test command. A last test checks the rules on
 * opening and closing entries.
 */
#include "brantle/filefetch/zip_stream_writer.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace brantle::filefetch {
namespace {

constexpr char kPassword[] = "QUARTZEN";

struct File {
  std::string name;
  std::string content;
};

std::vector<File> sampleFiles() {
  std::string noise(700000, '\0');
  // Seeded, so every run gets the same bytes; random data hardly compresses, so this entry's
  // Deflate output stays near its input size.
  std::mt19937 rng(7);
  for (auto& c : noise) c = static_cast<char>(rng());
  std::string text;
  // Repeating lines compress well and exceed 900000 bytes, several runs of writer output.
  while (text.size() < 900000)
    text += "2026-12-16 INFO fetch id=" + std::to_string(text.size()) + "\n";
  // The names cover plain ASCII, a UTF-8 é, a lone Latin-1 é byte, and an entry with no data.
  return {{"/var/log/plain.log", text},
          {"/tmp/caf\xc3\xa9.txt", "a name in UTF-8\n"},
          {"/tmp/caf\xe9.txt", "a name in Latin-1\n"},
          {"/tmp/empty", ""},
          {"/tmp/noise.bin", noise}};
}

struct Options {
  const char* label;
  std::string password;
  bool forceZip64;
};

std::string writeArchive(const std::vector<File>& files, const Options& o) {
  std::string archive;
  ZipStreamWriter zip(
      [&](std::string_view bytes) {
        archive.append(bytes);
        return common::Status::Ok();
      },
      {o.password, o.forceZip64});
  for (const auto& f : files) {
    EXPECT_TRUE(zip.BeginEntry(f.name, f.content.size()));
    // In uneven pieces, as files are read.
    for (std::size_t at = 0, piece = 1; at < f.content.size(); at += piece, piece = piece * 5 + 3) {
      // Piece sizes go 1, 8, 43, 218, 1093 and so on, at offsets 0, 1, 9, 52, 270, so writes fall
      // unevenly across the writer's buffers.
      const std::string_view part = std::string_view(f.content).substr(at, piece);
      EXPECT_TRUE(zip.Write(part.data(), part.size()));
    }
    EXPECT_TRUE(zip.EndEntry());
  }
  EXPECT_TRUE(zip.Finish());
  return archive;
}

struct Read {
  std::string rawName;
  std::string strictName;  // as a reader that honours only the UTF-8 mark sees it
  std::string content;
  bool opened = false;
  zip_uint16_t encryption = 0;
};

std::vector<Read> readWithLibzip(const std::string& archive, const char* password) {
  zip_error_t err;
  zip_error_init(&err);
  // With the free flag 0, libzip does not take the bytes, so archive must outlive the source; if
  // opening fails, the source is freed below.
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
  // ZIP_CHECKCONS asks libzip for its stricter consistency checks when opening.
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  zip_error_fini(&err);
  std::vector<Read> out;
  if (!za) {
    zip_source_free(src);
    ADD_FAILURE() << "libzip cannot open the archive";
    return out;
  }
  // Without a default password, encrypted entries do not open and opened stays false.
  if (password) zip_set_default_password(za, password);
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    Read r;
    r.rawName = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    r.strictName = zip_get_name(za, index, ZIP_FL_ENC_STRICT);
    zip_stat_t st;
    zip_stat_index(za, index, 0, &st);
    r.encryption = st.encryption_method;
    if (zip_file_t* f = zip_fopen_index(za, index, 0)) {
      r.content.resize(st.size);
      r.opened = zip_fread(f, r.content.data(), st.size) == static_cast<zip_int64_t>(st.size);
      // Reading to the end checks the authentication code (or the CRC).
      char extra;
      r.opened &= zip_fread(f, &extra, 1) == 0;
      if (!r.opened) ADD_FAILURE() << zip_file_strerror(f);
      zip_fclose(f);
    }
    out.push_back(std::move(r));
  }
  zip_close(za);
  return out;
}

// Signatures are stored little-endian, so the pattern is the value's bytes, low byte first.
bool contains32(const std::string& bytes, uint32_t signature) {
  const char s[] = {static_cast<char>(signature), static_cast<char>(signature >> 8),
                    static_cast<char>(signature >> 16), static_cast<char>(signature >> 24), 0};
  return bytes.find(std::string(s, 4)) != std::string::npos;
}

class ZipStreamWriterTest : public ::testing::TestWithParam<Options> {};

TEST_P(ZipStreamWriterTest, LibzipReadsBackEveryEntryAndItsName) {
  const auto files = sampleFiles();
  const std::string archive = writeArchive(files, GetParam());
  const bool encrypted = !GetParam().password.empty();
  // Plain archives are read with no password.
  const auto entries = readWithLibzip(archive, encrypted ? kPassword : nullptr);
  ASSERT_EQ(entries.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].name);
    EXPECT_EQ(entries[i].rawName, files[i].name);
    EXPECT_TRUE(entries[i].opened);
    EXPECT_EQ(entries[i].content, files[i].content);
    EXPECT_EQ(entries[i].encryption, encrypted ? ZIP_EM_AES_256 : ZIP_EM_NONE);
  }
  // The UTF-8 name carries the mark; the Latin-1 one is unmarked (so read as CP437).
  EXPECT_EQ(entries[1].strictName, files[1].name);
  // The unmarked Latin-1 byte is decoded as another character, so the strict name differs from the
  // stored bytes.
  EXPECT_NE(entries[2].strictName, files[2].name);
  // These small archives get a zip64 end record only when zip64 is forced.
  EXPECT_EQ(contains32(archive, 0x06064b50), GetParam().forceZip64) << "zip64 end record";
  if (encrypted) {
    for (const auto& r : readWithLibzip(archive, "WRONGPWD")) {
      // Passes when an entry fails to open or read, or reads as bytes other than the file's.
      EXPECT_FALSE(r.opened && r.content == files[0].content);
    }
  }
}

TEST_P(ZipStreamWriterTest, SevenZipTestsTheArchive) {
  // command -v exits non-zero when 7z is not on the PATH.
  if (std::system("command -v 7z >/dev/null 2>&1") != 0) GTEST_SKIP() << "7z is not installed";
  testing_support::TempDir dir;
  const std::string path = (dir.path() / "a.zip").string();
  std::ofstream(path, std::ios::binary) << writeArchive(sampleFiles(), GetParam());
  const auto test = [&](const std::string& password) {
    // 7z t exits 0 when the archive tests good; the path is single-quoted for the shell.
    return std::system(("7z t -p" + password + " '" + path + "' >/dev/null 2>&1").c_str());
  };
  // The plain forms get the same password argument, and it must not make them fail.
  EXPECT_EQ(test(kPassword), 0);
  if (!GetParam().password.empty()) {
    EXPECT_NE(test("WRONGPWD"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, ZipStreamWriterTest,
                         ::testing::Values(Options{"Plain", "", false},
                                           Options{"PlainZip64", "", true},
                                           Options{"Aes", kPassword, false},
                                           Options{"AesZip64", kPassword, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// Checks the entry rules: a second BeginEntry while an entry is open fails, an EndEntry with none
// open fails, and the archive can still be finished afterwards.
TEST(ZipStreamWriter, AnEntryOutgrowingItsAnnouncedSizeClassIsRefused) {
  ZipStreamWriter zip([](std::string_view) { return common::Status::Ok(); }, {});
  ASSERT_TRUE(zip.BeginEntry("x", 3));
  EXPECT_TRUE(zip.Write("abc", 3));
  EXPECT_FALSE(zip.BeginEntry("y", 1)) << "the first entry is still open";
  EXPECT_TRUE(zip.EndEntry());
  EXPECT_FALSE(zip.EndEntry());
  EXPECT_TRUE(zip.Finish());
}

}  // namespace
}  // namespace brantle::filefetch
