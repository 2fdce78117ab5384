/*
 * Checks that PathsFromWorkingDir derives all three paths from one release folder, however its
 * path is spelled.
 */
#include "skelmer/app/upgrade_paths.h"

#include <gtest/gtest.h>

namespace skelmer {
namespace {

TEST(PathsFromWorkingDir, DerivesEverythingFromTheReleaseFolder) {
  // Plain, with a trailing slash, and with a "./" element: lexical normalization makes all three
  // the same folder.
  for (const char* w :
       {"/opt/agent/components/bootstrap/2.1.0", "/opt/agent/components/bootstrap/2.1.0/",
        "/opt/agent/components/bootstrap/./2.1.0"}) {
    SCOPED_TRACE(w);
    UpgradePaths p = PathsFromWorkingDir(w);
    EXPECT_EQ(p.sourceBinary, "/opt/agent/components/bootstrap/2.1.0/bootstrap");
    EXPECT_EQ(p.targetBinary, "/opt/agent/tq_agent");
    EXPECT_EQ(p.logFile, "/opt/agent/components/bootstrap/common/upgrade.log");
  }
}

}  // namespace
}  // namespace skelmer
