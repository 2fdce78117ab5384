/*
 * Exercises RotatingFileWriter through Write, Close and WaitForBackgroundWork with a clock the
 * test drives: Now() hands the writer a lambda that reads now_, so advancing now_ between writes
 * gives each rotation its own backup name. Each test uses a fresh temporary folder and judges the
 * result by the sorted listing, the plain and gzip file contents, and the permission bits. Tests
 * that inspect backups call WaitForBackgroundWork first, because compressing and pruning run on
 * the writer's worker thread.
 */
#include "common/log/rotating_file_writer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace common::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// With max_size_mb set to 1, the limit is kMB, which is 1048576 bytes.
constexpr std::size_t kMB = 1024 * 1024;

// 2024-01-02 03:04:05.678 UTC
const Clock::time_point kStart = Clock::from_time_t(1704164645) + 678ms;

// Returns the decompressed contents, or "<cannot open>" so that a missing file fails an equality
// check instead of crashing; a read error ends the loop early and leaves the text cut short.
std::string ReadGzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  if (gz == nullptr) return "<cannot open>";
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(gz);
  return out;
}

// Sorted so that ElementsAre can match; fixed-width time fields put backups oldest first, and
// dot-prefixed temporary names sort before names that start with a letter.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class RotatingFileWriterTest : public ::testing::Test {
 protected:
  // Sets a 1 MB limit; max_backups 5 and max_age_days 365 keep their defaults, which the pruning
  // tests rely on. The logs folder does not exist yet.
  RotatingFileWriter::Options Opts(bool compress = true) {
    RotatingFileWriter::Options o;
    o.filename = dir_.path() / "logs" / "app.log";
    o.max_size_mb = 1;
    o.compress = compress;
    return o;
  }
  // Reads now_ on each call, so the writer sees every change the test makes; it captures this, so
  // a writer must not outlive the fixture.
  RotatingFileWriter::NowFn Now() {
    return [this] { return now_; };
  }
  std::string Current() { return dir_.ReadFile("logs/app.log"); }

  testing_support::TempDir dir_;
  Clock::time_point now_ = kStart;
};

TEST_F(RotatingFileWriterTest, CreatesFolderAndFileOnFirstWrite) {
  RotatingFileWriter w(Opts(), Now());
  EXPECT_FALSE(fs::exists(dir_.path() / "logs"));
  ASSERT_TRUE(w.Write("line 1\n"));
  ASSERT_TRUE(w.Write("line 2\n"));
  EXPECT_EQ(Current(), "line 1\nline 2\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "logs/app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_.path() / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Returns 0 when stat fails, so a missing file fails the comparison.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A new file starts at 0600, while an existing file's mode carries over through rotation to the
// fresh file and to every backup, plain or compressed.
TEST_F(RotatingFileWriterTest, RotationKeepsTheFilesMode) {
  struct Case {
    mode_t existing;  // 0: no file before the first write
    bool compress;
  };
  for (Case c : {Case{0, true}, Case{0, false}, Case{0640, true}, Case{0400, false}}) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.existing << " compress " << c.compress);
    testing_support::TempDir dir;
    auto opts = Opts(c.compress);
    opts.filename = dir.path() / "logs" / "app.log";
    // With kMB - 1 bytes already present, the first write rotates at open, so even the 0400 file
    // is only renamed and never written.
    if (c.existing != 0) {
      dir.WriteFile("logs/app.log", std::string(kMB - 1, 'o'));
      ASSERT_EQ(::chmod(opts.filename.c_str(), c.existing), 0);
    }
    RotatingFileWriter w(opts, Now());
    ASSERT_TRUE(w.Write(std::string(kMB - 1, 'a')));
    ASSERT_TRUE(w.Write("b"));
    ASSERT_TRUE(w.Write("c"));  // "b" filled the file, "c" rotates it
    w.WaitForBackgroundWork();
    mode_t want = c.existing != 0 ? c.existing : 0600;
    EXPECT_EQ(ModeOf(opts.filename), want);
    for (const auto& e : fs::directory_iterator(dir.path() / "logs")) {
      EXPECT_EQ(ModeOf(e.path()), want) << e.path();
    }
  }
}

// With the mask cleared, seeing 0600 and 0700 shows that these are the modes the writer asks for.
// The mask is restored before any ASSERT, so a failure cannot leave it at 0.
TEST_F(RotatingFileWriterTest, NewFileIsOwnerOnlyWhateverTheProcessMask) {
  mode_t old = ::umask(0);
  RotatingFileWriter w(Opts(), Now());
  Status s = w.Write("x");
  ::umask(old);
  ASSERT_TRUE(s);
  EXPECT_EQ(ModeOf(dir_.path() / "logs/app.log"), 0600u);
  EXPECT_EQ(ModeOf(dir_.path() / "logs"), 0700u);
}

TEST_F(RotatingFileWriterTest, AppendsToExistingFile) {
  dir_.WriteFile("logs/app.log", "old\n");
  RotatingFileWriter w(Opts(), Now());
  ASSERT_TRUE(w.Write("new\n"));
  EXPECT_EQ(Current(), "old\nnew\n");
}

// Two writes of 600 KiB make 1200 KiB, over the 1024 KiB limit, so the second write rotates; the
// backup is named by the clock at that moment, one second after kStart, and holds the first write.
TEST_F(RotatingFileWriterTest, RotatesAndCompressesWhenFull) {
  RotatingFileWriter w(Opts(), Now());
  std::string a(600 * 1024, 'a'), b(600 * 1024, 'b');
  ASSERT_TRUE(w.Write(a));
  now_ += 1s;
  ASSERT_TRUE(w.Write(b));
  w.WaitForBackgroundWork();
  EXPECT_THAT(Names(dir_.path() / "logs"),
              ElementsAre("app-2024-01-02T03-04-06.678.log.gz", "app.log"));
  EXPECT_EQ(ReadGzip(dir_.path() / "logs/app-2024-01-02T03-04-06.678.log.gz"), a);
  EXPECT_EQ(Current(), b);
}

// kMB - 10 plus 10 is exactly the limit, which is allowed; only "x" goes past it.
TEST_F(RotatingFileWriterTest, WithoutCompressionKeepsPlainBackup) {
  RotatingFileWriter w(Opts(false), Now());
  std::string a(kMB - 10, 'a');
  ASSERT_TRUE(w.Write(a));
  ASSERT_TRUE(w.Write("0123456789"));  // exactly full: no rotation
  ASSERT_TRUE(w.Write("x"));
  w.WaitForBackgroundWork();
  EXPECT_THAT(Names(dir_.path() / "logs"),
              ElementsAre("app-2024-01-02T03-04-05.678.log", "app.log"));
  EXPECT_EQ(dir_.ReadFile("logs/app-2024-01-02T03-04-05.678.log"), a + "0123456789");
  EXPECT_EQ(Current(), "x");
}

// At open, reaching the limit is enough to rotate: kMB - 4 plus 4 equals it, whereas an open file
// that is filled exactly rotates only on the next byte.
TEST_F(RotatingFileWriterTest, ExistingFileTooFullIsRotatedOnOpen) {
  dir_.WriteFile("logs/app.log", std::string(kMB - 4, 'o'));
  RotatingFileWriter w(Opts(false), Now());
  ASSERT_TRUE(w.Write("four"));  // size + length reaching the maximum rotates at open
  w.WaitForBackgroundWork();
  EXPECT_THAT(Names(dir_.path() / "logs"),
              ElementsAre("app-2024-01-02T03-04-05.678.log", "app.log"));
  EXPECT_EQ(Current(), "four");
}

// Every write after the first rotates, at kStart plus 1 to 7 minutes, and the default max_backups
// of 5 keeps minutes 3 to 7.
TEST_F(RotatingFileWriterTest, KeepsOnlyNewestBackups) {
  RotatingFileWriter w(Opts(), Now());
  std::string half(600 * 1024, 'x');
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(w.Write(half));
    now_ += 1min;
  }
  // Seven rotations at minutes 1..7; the two oldest are gone.
  w.WaitForBackgroundWork();
  EXPECT_THAT(
      Names(dir_.path() / "logs"),
      ElementsAre("app-2024-01-02T03-07-05.678.log.gz", "app-2024-01-02T03-08-05.678.log.gz",
                  "app-2024-01-02T03-09-05.678.log.gz", "app-2024-01-02T03-10-05.678.log.gz",
                  "app-2024-01-02T03-11-05.678.log.gz", "app.log"));
}

// Measured against kStart and the 365-day default, the first two files are too old and go whatever
// their extension, while the third is kept and compressed. Names without a valid time, like
// other.txt, are left alone; the dot-prefixed leftover of an interrupted compression is removed.
TEST_F(RotatingFileWriterTest, PrunesByAgeAndCompressesLeftoversOnFirstWrite) {
  dir_.WriteFile("logs/app-2022-12-01T00-00-00.000.log.gz", "too old");
  dir_.WriteFile("logs/app-2023-01-01T00-00-00.000.log", "too old");
  dir_.WriteFile("logs/app-2023-12-01T00-00-00.000.log", "recent");
  dir_.WriteFile("logs/app-2023-13-01T00-00-00.000.log", "not a backup name");
  dir_.WriteFile("logs/app-notatime.log", "not a backup name");
  dir_.WriteFile("logs/other.txt", "unrelated");
  dir_.WriteFile("logs/.app-2023-11-01T00-00-00.000.log.gz.Ab3xYz", "cut short by a crash");
  RotatingFileWriter w(Opts(), Now());
  ASSERT_TRUE(w.Write("hello\n"));
  w.WaitForBackgroundWork();
  EXPECT_THAT(Names(dir_.path() / "logs"),
              ElementsAre("app-2023-12-01T00-00-00.000.log.gz", "app-2023-13-01T00-00-00.000.log",
                          "app-notatime.log", "app.log", "other.txt"));
  EXPECT_EQ(ReadGzip(dir_.path() / "logs/app-2023-12-01T00-00-00.000.log.gz"), "recent");
}

// A plain file and a .gz of the same time count as one backup, so max_backups 1 keeps that time
// and drops the older one; compressing the plain file replaces the stale copy, which is why the
// .gz holds "plain".
TEST_F(RotatingFileWriterTest, FileAndItsCompressedCopyCountAsOneBackup) {
  auto opts = Opts();
  opts.max_backups = 1;
  dir_.WriteFile("logs/app-2023-12-01T00-00-00.000.log", "plain");
  dir_.WriteFile("logs/app-2023-12-01T00-00-00.000.log.gz", "stale copy");
  dir_.WriteFile("logs/app-2023-11-01T00-00-00.000.log.gz", "older");
  RotatingFileWriter w(opts, Now());
  ASSERT_TRUE(w.Write("hello\n"));
  w.WaitForBackgroundWork();
  EXPECT_THAT(Names(dir_.path() / "logs"),
              ElementsAre("app-2023-12-01T00-00-00.000.log.gz", "app.log"));
  EXPECT_EQ(ReadGzip(dir_.path() / "logs/app-2023-12-01T00-00-00.000.log.gz"), "plain");
}

TEST_F(RotatingFileWriterTest, CompressingDoesNotHoldWrites) {
  // A backup that is a FIFO keeps the worker in its open() until a writer comes along: writes,
  // rotations included, go on meanwhile.
  fs::create_directories(dir_.path() / "logs");
  const fs::path fifo = dir_.path() / "logs/app-2023-12-01T00-00-00.000.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  RotatingFileWriter w(Opts(), Now());
  ASSERT_TRUE(w.Write(std::string(600 * 1024, 'a')));
  now_ += 1s;
  ASSERT_TRUE(w.Write(std::string(600 * 1024, 'b')));  // rotates
  // Both writes returned while the worker was stuck in the FIFO; had Write waited for the worker,
  // the second call would never have returned.
  EXPECT_EQ(Current(), std::string(600 * 1024, 'b'));
  EXPECT_TRUE(fs::exists(dir_.path() / "logs/app-2024-01-02T03-04-06.678.log") ||
              fs::exists(dir_.path() / "logs/app-2024-01-02T03-04-06.678.log.gz"));
  // Let the worker read the FIFO to its end.
  int fd = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Opening and closing the write end at once gives the worker end of file, so the FIFO is
  // compressed as empty.
  w.WaitForBackgroundWork();
  EXPECT_THAT(Names(dir_.path() / "logs"),
              ElementsAre("app-2023-12-01T00-00-00.000.log.gz",
                          "app-2024-01-02T03-04-06.678.log.gz", "app.log"));
  EXPECT_EQ(ReadGzip(dir_.path() / "logs/app-2024-01-02T03-04-06.678.log.gz"),
            std::string(600 * 1024, 'a'));
}

TEST_F(RotatingFileWriterTest, TheCompressedCopyAppearsOnlyWhenComplete) {
  // A backup that is a FIFO holds the worker mid-copy for as long as the test keeps it open.
  fs::create_directories(dir_.path() / "logs");
  const fs::path fifo = dir_.path() / "logs/app-2023-12-01T00-00-00.000.log";
  const fs::path copy = dir_.path() / "logs/app-2023-12-01T00-00-00.000.log.gz";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  RotatingFileWriter w(Opts(), Now());
  ASSERT_TRUE(w.Write("start\n"));
  const int fd = ::open(fifo.c_str(), O_WRONLY);  // returns once the worker opened it to read
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "partial", 7), 7);
  std::vector<std::string> names;
  // Polls up to 2000 times, 1 ms apart, for the temporary file that compression writes.
  for (int i = 0; i < 2000 && names.size() < 3; ++i) {
    names = Names(dir_.path() / "logs");
    if (names.size() < 3) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(names.size(), 3u);  // the FIFO, app.log and the copy being written
  EXPECT_FALSE(fs::exists(copy));
  // The incomplete copy has a dot-prefixed name with a suffix and mode 0600; the final .gz appears
  // only when the copy is done, and it takes the source's 0644.
  EXPECT_THAT(names[0], StartsWith(".app-2023-12-01T00-00-00.000.log.gz."));
  EXPECT_EQ(ModeOf(dir_.path() / "logs" / names[0]), 0600u);
  ::close(fd);
  w.WaitForBackgroundWork();
  EXPECT_THAT(Names(dir_.path() / "logs"),
              ElementsAre("app-2023-12-01T00-00-00.000.log.gz", "app.log"));
  EXPECT_EQ(ReadGzip(copy), "partial");
  EXPECT_EQ(ModeOf(copy), 0644u);
}

// 1048577 is one byte over the limit; the write is refused before anything opens, so not even the
// folder is created.
TEST_F(RotatingFileWriterTest, RefusesWriteAboveMaximum) {
  RotatingFileWriter w(Opts(), Now());
  Status s = w.Write(std::string(kMB + 1, 'z'));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "write length 1048577 exceeds maximum file size 1048576");
  EXPECT_FALSE(fs::exists(dir_.path() / "logs"));
}

// Closing twice succeeds, and the next Write reopens the file and appends.
TEST_F(RotatingFileWriterTest, CloseThenWriteReopens) {
  RotatingFileWriter w(Opts(), Now());
  ASSERT_TRUE(w.Write("a\n"));
  ASSERT_TRUE(w.Close());
  ASSERT_TRUE(w.Close());
  ASSERT_TRUE(w.Write("b\n"));
  EXPECT_EQ(Current(), "a\nb\n");
}

// A regular file where the folder should be makes Write return a failing Status whose message
// starts with the file-info error.
TEST_F(RotatingFileWriterTest, FileBelowAFileIsAnError) {
  dir_.WriteFile("blocker", "a file where the folder should be");
  auto opts = Opts();
  opts.filename = dir_.path() / "blocker" / "app.log";
  RotatingFileWriter w(opts, Now());
  Status s = w.Write("x");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), StartsWith("error getting log file info: "));
}

// Without an extension, the time is appended to the bare name; kMB bytes fill the file exactly,
// and "b" rotates it.
TEST_F(RotatingFileWriterTest, NameWithoutExtension) {
  auto opts = Opts(false);
  opts.filename = dir_.path() / "logs" / "app";
  RotatingFileWriter w(opts, Now());
  ASSERT_TRUE(w.Write(std::string(kMB, 'a')));
  ASSERT_TRUE(w.Write("b"));
  w.WaitForBackgroundWork();
  EXPECT_THAT(Names(dir_.path() / "logs"), ElementsAre("app", "app-2024-01-02T03-04-05.678"));
}

}  // namespace
}  // namespace common::log
