/*
 * Tests the request checks on requests that the shared test helpers build and sign with a fixed
 * host identity. One table of cases takes a freshly signed request each time, spoils one detail
 * and expects a rejection whose reason contains the expected text; each failure is reported by
 * case name. Further tests cover a signature made with another key, the lighter storage check, the
 * UUID format rules, and known answers for the digest and Base64 helpers.
 */
#include "tools/platform_sim/request_verifier.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/util/hex.h"
#include "tools/platform_sim/sim_test_util.h"

namespace platform_sim {
namespace {

using test::FixedIdentity;
using test::kClientId;
using test::MakeRequest;
using test::SignLikeHost;

constexpr char kApiHost[] = "us1.api.orvane.example";

TEST(DigestTest, HmacSha256KnownAnswer) {
  // RFC 4231, test case 2.
  EXPECT_EQ(common::util::HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Two input bytes fill three Base64 characters, so one "=" pads the output to four.
  EXPECT_EQ(Base64("ab"), "YWI=");
}

TEST(RequestVerifierTest, AcceptsProperlySignedRequests) {
  const HostIdentity id = FixedIdentity();
  SimRequest plain = MakeRequest("GET", kApiHost, "/v1/forward/x");
  SignLikeHost(plain, id);
  EXPECT_TRUE(VerifySignedRequest(plain, kClientId, id).accepted);

  SimRequest upload =
      MakeRequest("PUT", kApiHost, "/webapi/v1/storage/d", std::string("\x1f\x8b\0z", 4));
  // These headers are set before signing, so the signature has to cover them for the request to be
  // accepted.
  upload.headers.Set("Event-Type", "linux");
  upload.headers.Set("Event-Subtype", "inv-1");
  SignLikeHost(upload, id);
  Verdict v = VerifySignedRequest(upload, kClientId, id);
  EXPECT_TRUE(v.accepted) << v.reason;
}

struct BadCase {
  const char* name;
  std::function<void(SimRequest&)> spoil;
  const char* reason;
};

TEST(RequestVerifierTest, RejectsWithReason) {
  const HostIdentity id = FixedIdentity();
  const BadCase cases[] = {
      {"missing Client-ID", [](SimRequest& r) { r.headers.Del("Client-ID"); }, "missing Client-ID"},
      {"other client",
       [](SimRequest& r) { r.headers.Set("Client-ID", "ffffffffffffffffffffffffffffffff"); },
       "unknown Client-ID \"ffffffffffffffffffffffffffffffff\""},
      {"missing Domain-ID", [](SimRequest& r) { r.headers.Del("Domain-ID"); }, "missing Domain-ID"},
      {"other certificate", [](SimRequest& r) { r.headers.Set("Domain-ID", common::util::HexEncode(Sha1("x"))); },
       "is not the host's certificate fingerprint"},
      {"missing Message-ID", [](SimRequest& r) { r.headers.Del("Message-ID"); },
       "missing Message-ID"},
      {"upper-case Message-ID",
       [](SimRequest& r) { r.headers.Set("Message-ID", "3F2B8C1E-9D4A-4B6F-8E21-5C7D9A0B1E2F"); },
       "is not a version-4 UUID"},
      {"missing Authorization", [](SimRequest& r) { r.headers.Del("Authorization"); },
       "missing Authorization"},
      {"empty Authorization (unreadable key on the host)",
       [](SimRequest& r) { r.headers.Set("Authorization", ""); },
       "Authorization is not an HmacSHA256 signature"},
      {"body changed after signing", [](SimRequest& r) { r.body += " "; }, "signature mismatch"},
      {"Event-Type added after signing", [](SimRequest& r) { r.headers.Set("Event-Type", "x"); },
       "signature mismatch"},
  };
  for (const BadCase& c : cases) {
    SimRequest r = MakeRequest("PUT", kApiHost, "/webapi/v1/beacon/osquery", "{\"a\":1}");
    SignLikeHost(r, id);
    c.spoil(r);
    Verdict v = VerifySignedRequest(r, kClientId, id);
    EXPECT_FALSE(v.accepted) << c.name;
    // Reasons are matched as substrings, so cases whose reason embeds a header value need to give
    // only the fixed part of the message.
    EXPECT_NE(v.reason.find(c.reason), std::string::npos) << c.name << ": " << v.reason;
  }
}

TEST(RequestVerifierTest, RejectsSignatureMadeWithAnotherKey) {
  const HostIdentity id = FixedIdentity();
  HostIdentity forged = id;
  forged.hashedKey = Sha256("another key");
  SimRequest r = MakeRequest("GET", kApiHost, "/v1/forward/x");
  // Only the key differs, so every header check passes and the rejection can only come from the
  // signature comparison.
  SignLikeHost(r, forged);
  Verdict v = VerifySignedRequest(r, kClientId, id);
  EXPECT_FALSE(v.accepted);
  EXPECT_EQ(v.reason, "signature mismatch");
}

TEST(RequestVerifierTest, StorageRequestsNeedOnlyTheClientId) {
  SimRequest r = MakeRequest("PUT", "us1.storage.orvane.example", "/bucket/obj", "data");
  // The request has no Client-ID and is rejected; adding that one header is enough, with no
  // Domain-ID, Message-ID or signature.
  EXPECT_EQ(VerifyStorageRequest(r, kClientId).reason, "missing Client-ID");
  r.headers.Set("Client-ID", kClientId);
  EXPECT_TRUE(VerifyStorageRequest(r, kClientId).accepted);
}

TEST(RequestVerifierTest, UuidV4Shape) {
  EXPECT_TRUE(IsUuidV4("3f2b8c1e-9d4a-4b6f-8e21-5c7d9a0b1e2f"));
  EXPECT_TRUE(IsUuidV4("00000000-0000-4000-b000-000000000000"));
  EXPECT_FALSE(IsUuidV4("3f2b8c1e-9d4a-1b6f-8e21-5c7d9a0b1e2f"));  // version 1
  EXPECT_FALSE(IsUuidV4("3f2b8c1e-9d4a-4b6f-ce21-5c7d9a0b1e2f"));  // wrong variant
  EXPECT_FALSE(IsUuidV4("3f2b8c1e9d4a4b6f8e215c7d9a0b1e2f"));
  EXPECT_FALSE(IsUuidV4(""));
}

}  // namespace
}  // namespace platform_sim
