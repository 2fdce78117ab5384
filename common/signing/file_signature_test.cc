#include "common/signing/file_signature.h"

#include <gtest/gtest.h>

#include <string>

#include "common/signing/signature.h"
#include "testing/temp_dir.h"

namespace common::signing {
namespace {

TEST(FileSignature, EqualsTheSignatureOfTheSameBytesInMemory) {
  testing_support::TempDir dir;
  std::string body;
  for (int i = 0; i < 200000; ++i) body += static_cast<char>(i * 7);
  auto path = dir.WriteFile("body.zip", body);
  http::HeaderMap h;
  h.Set("Domain-ID", "d0d0");
  h.Set("Message-ID", "11111111-2222-4333-8444-555555555555");
  h.Set("Event-Type", "fetch-files");
  h.Set("Event-Subtype", "inv-1");
  auto fromFile = BuildSignatureOfFile(h, path.string(), "secret-key");
  ASSERT_TRUE(fromFile.ok());
  EXPECT_EQ(*fromFile, BuildSignature(h, body, "secret-key"));
  EXPECT_EQ(*BuildSignatureOfFile(h, dir.WriteFile("empty", "").string(), "k"),
            BuildSignature(h, "", "k"));
}

TEST(FileSignature, AMissingFileIsAnError) {
  http::HeaderMap h;
  EXPECT_FALSE(BuildSignatureOfFile(h, "/nonexistent/body", "k").ok());
}

}  // namespace
}  // namespace common::signing
