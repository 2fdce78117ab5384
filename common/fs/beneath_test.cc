/*
 * Tests the text checks with tables of accepted and refused paths. Every file-system test then
 * runs twice, once for each ResolveWith value, so the element-by-element fallback is covered even
 * on a kernel that has openat2. The fixture builds "base/conf/a.json" beside
 * "outside/secret.json". Tests plant links inside the base and check that each way out is refused
 * with the expected error identity.
 */
#include "common/fs/beneath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testing/temp_dir.h"

namespace common::fs {
namespace {

namespace stdfs = std::filesystem;

// One path, whether it is accepted and, if so, how many elements it splits into.
struct SplitCase {
  std::string rel;
  bool ok;
  std::size_t count;
};

TEST(SplitBeneathTest, RefusesDotElementsNulAndAbsolutePaths) {
  // "a/b/" and "a//b" give two elements because empty pieces are skipped, and "a/..b/c" keeps
  // "..b" as an ordinary name.
  const SplitCase cases[] = {
      {"a/b/c.json", true, 3},
      {"..data.json", true, 1},
      {"a//b", true, 2},
      {"a/b/", true, 2},
      {"a/./b", false, 0},
      {"a/../b", false, 0},
      {"..", false, 0},
      {".", false, 0},
      {"/a/b", false, 0},
      {"", false, 0},
      {std::string("a\0b", 3), false, 0},
      {"a/..b/c", true, 3},
  };
  for (const auto& c : cases) {
    auto r = SplitBeneath(c.rel);
    EXPECT_EQ(r.ok(), c.ok) << c.rel;
    if (r.ok()) {
      EXPECT_EQ(r->size(), c.count) << c.rel;
    } else {
      EXPECT_TRUE(r.error().Is(kErrBadPath)) << c.rel;
    }
  }
}

struct RelCase {
  std::string base;
  std::string path;
  std::string want;  // empty: refused
};

TEST(RelativeBeneathTest, KeepsOnlyPathsStrictlyInsideTheBase) {
  // The NUL case is built with an explicit length of 22, so the string keeps its NUL and the
  // ".txt" after it.
  const RelCase cases[] = {
      {"/opt/agent", "/opt/agent/conf/x.json", "conf/x.json"},
      {"/opt/agent/", "/opt/agent//conf/x.json", "conf/x.json"},
      {"/opt/agent", "/opt/agent/../etc/x.json", ""},
      {"/opt/agent", "/opt/agent/conf/../../etc/x.json", ""},
      {"/opt/agent", "/opt/agentx/x.json", ""},
      {"/opt/agent", "/opt/agent", ""},
      {"/opt/agent", "/etc/x.json", ""},
      {"/opt/agent", "conf/x.json", ""},
      {"/opt/agent", "/opt/agent/./x.json", ""},
      {"/opt/agent", std::string("/opt/agent/x.json\0.txt", 22), ""},
      {"/opt/agent", "/opt/agent/..data.json", "..data.json"},
  };
  for (const auto& c : cases) {
    auto r = RelativeBeneath(c.base, c.path);
    if (c.want.empty()) {
      EXPECT_FALSE(r.ok()) << c.path;
    } else {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

class BeneathTest : public ::testing::TestWithParam<ResolveWith> {
 protected:
  void SetUp() override {
    stdfs::create_directories(tmp_.path() / "base/conf");
    stdfs::create_directories(tmp_.path() / "outside");
    tmp_.WriteFile("base/conf/a.json", "inside");
    tmp_.WriteFile("outside/secret.json", "outside");
    auto fd = OpenBaseFolder((tmp_.path() / "base").string());
    ASSERT_TRUE(fd.ok());
    base_ = std::move(fd.value());
  }
  // The target is stored as given, so a relative target is read from the folder holding the link:
  // "../outside" placed at base/out reaches the sibling folder.
  void link(const std::string& target, const std::string& at) {
    stdfs::create_symlink(target, tmp_.path() / "base" / at);
  }

  testing_support::TempDir tmp_;
  UniqueFd base_;
};

TEST_P(BeneathTest, OpensAFileBeneathTheBase) {
  auto fd = OpenBeneath(base_.get(), "conf/a.json", O_RDONLY, 0, GetParam());
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  // The zeroed 16-byte buffer leaves a terminator after the 6 bytes read, which lets EXPECT_STREQ
  // compare it.
  char buf[16] = {};
  EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "inside");
}

TEST_P(BeneathTest, RefusesAFolderLinkThatLeavesTheBase) {
  link("../outside", "out");
  auto fd = OpenBeneath(base_.get(), "out/secret.json", O_RDONLY, 0, GetParam());
  ASSERT_FALSE(fd.ok());
  EXPECT_TRUE(fd.error().Is(kErrLink)) << fd.error().message();
  // With createMissing set, the walk must not create "new" through the link. The check below shows
  // that nothing appeared in the outside folder.
  auto parent = OpenParentBeneath(base_.get(), "out/new/x.json", true, 0755, GetParam());
  ASSERT_FALSE(parent.ok());
  EXPECT_TRUE(parent.error().Is(kErrLink)) << parent.error().message();
  EXPECT_FALSE(stdfs::exists(tmp_.path() / "outside/new"));
}

TEST_P(BeneathTest, RefusesALinkEvenWhenItStaysInside) {
  link("conf", "alias");
  EXPECT_FALSE(OpenBeneath(base_.get(), "alias/a.json", O_RDONLY, 0, GetParam()).ok());
}

TEST_P(BeneathTest, RefusesAFinalLinkAndADanglingOne) {
  link("../outside/secret.json", "conf/final.json");
  // Creating through the dangling link would make a file at its target, outside the base. The
  // create must fail as a link and make nothing.
  link("../outside/created.json", "conf/dangling.json");
  auto fd = OpenBeneath(base_.get(), "conf/final.json", O_RDONLY, 0, GetParam());
  ASSERT_FALSE(fd.ok());
  EXPECT_TRUE(fd.error().Is(kErrLink));
  auto created =
      OpenBeneath(base_.get(), "conf/dangling.json", O_WRONLY | O_CREAT, 0644, GetParam());
  ASSERT_FALSE(created.ok());
  EXPECT_TRUE(created.error().Is(kErrLink));
  EXPECT_FALSE(stdfs::exists(tmp_.path() / "outside/created.json"));
}

TEST_P(BeneathTest, RefusesDotDotEvenWhenItWouldStayInside) {
  // A ".." that would land back inside the base is still refused by the split, as kErrBadPath.
  EXPECT_TRUE(OpenBeneath(base_.get(), "conf/../conf/a.json", O_RDONLY, 0, GetParam())
                  .error()
                  .Is(kErrBadPath));
}

TEST_P(BeneathTest, CreatesMissingFoldersInsideTheBase) {
  auto parent = OpenParentBeneath(base_.get(), "new/deeper/x.json", true, 0755, GetParam());
  ASSERT_TRUE(parent.ok()) << parent.error().message();
  EXPECT_EQ(parent->name, "x.json");
  EXPECT_TRUE(stdfs::is_directory(tmp_.path() / "base/new/deeper"));
  struct stat st;
  ASSERT_EQ(::stat((tmp_.path() / "base/new/deeper").c_str(), &st), 0);
  // The process mask may clear bits of 0755, so the test checks only that the owner has full
  // access and that group and other cannot write.
  EXPECT_EQ(st.st_mode & 0700, 0700u);
  EXPECT_EQ(st.st_mode & 0022, 0u) << "never group/other writable";
}

TEST_P(BeneathTest, MissingFolderWithoutCreateIsNotFound) {
  auto parent = OpenParentBeneath(base_.get(), "nope/x.json", false, 0755, GetParam());
  ASSERT_FALSE(parent.ok());
  EXPECT_TRUE(parent.error().Is(kErrNotFound));
}

// A missing last element gives an empty result, while a final link is not refused: its lstat is
// returned as a link.
TEST_P(BeneathTest, LstatTellsMissingFromLink) {
  link("../outside/secret.json", "conf/l.json");
  auto missing = LstatBeneath(base_.get(), "conf/none.json", GetParam());
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  auto l = LstatBeneath(base_.get(), "conf/l.json", GetParam());
  ASSERT_TRUE(l.ok());
  ASSERT_TRUE(l->has_value());
  EXPECT_TRUE(S_ISLNK((*l)->st_mode));
}

INSTANTIATE_TEST_SUITE_P(BothResolvers, BeneathTest,
                         ::testing::Values(ResolveWith::kBest, ResolveWith::kElements));

}  // namespace
}  // namespace common::fs
