#include "hollis/registry/registry.h"

#include <gtest/gtest.h>

#include "hollis/registry/uniform_sample.h"

namespace hollis::registry {
namespace {

TEST(UniformSampleTest, OneToHundred) {
  UniformSample s;
  for (int i = 1; i <= 100; ++i) s.Update(i);
  EXPECT_DOUBLE_EQ(s.Mean(), 50.5);
  auto p = s.Percentiles({0.95, 0.99, 0.001, 1.0});
  EXPECT_NEAR(p[0], 95.95, 1e-9);
  EXPECT_NEAR(p[1], 99.99, 1e-9);
  EXPECT_EQ(p[2], 1);
  EXPECT_EQ(p[3], 100);
  UniformSample empty;
  EXPECT_EQ(empty.Percentiles({0.5})[0], 0);
  EXPECT_EQ(empty.Mean(), 0);
}

TEST(UniformSampleTest, ReservoirReplacesByDraw) {
  uint64_t draw = 0;
  UniformSample s([&draw](uint64_t) { return draw; });
  for (int i = 0; i < 1000; ++i) s.Update(1);
  draw = 5;
  s.Update(1000);  // index 5 replaced
  draw = 1000;
  s.Update(-1000);  // outside the reservoir: dropped
  EXPECT_EQ(s.Count(), 1002u);
  EXPECT_DOUBLE_EQ(s.Mean(), (999.0 + 1000.0) / 1000.0);
}

TEST(RegistryTest, KeysAndPayload) {
  Registry r("comp", {{"platform", "linux"}});
  r.IncrCounter("c", 1, "grp", {{"b", "2"}, {"a", "1"}});
  r.IncrCounter("c", 2, "grp", {{"a", "1"}, {"b", "2"}});
  r.SetGauge("g", 5, "grp", {});
  r.SetGauge("g", 3, "grp", {}, GaugeFn::Max);
  r.SetGauge("m", 5, "grp", {});
  r.SetGauge("m", 3, "grp", {}, GaugeFn::Min);
  for (int i = 1; i <= 100; ++i) r.AddSample("h", i, "grp", {});
  EXPECT_EQ(Registry::Key("c", "counter", "grp", {{"b", "2"}, {"a", "1"}}),
            "c/counter/grp/map[a:1 b:2]");
  auto p = r.buildPayload(42);
  EXPECT_EQ(p["version"], 1);
  EXPECT_EQ(p["sent_at"], 42);
  EXPECT_EQ(p["component"], "comp");
  EXPECT_EQ(p["common_tags"]["platform"], "linux");
  std::map<std::string, int64_t> values;
  for (const auto& m : p["metrics"])
    values[m["name"].get<std::string>()] = m["value"].get<int64_t>();
  EXPECT_EQ(values["c"], 3);
  EXPECT_EQ(values["g"], 5);
  EXPECT_EQ(values["m"], 3);
  EXPECT_EQ(values["h_mean"], 51);
  EXPECT_EQ(values["h_p95"], 96);
  EXPECT_EQ(values["h_p99"], 100);
  EXPECT_EQ(p["metrics"][0].begin().key(), "tags");
  // Emptied by the upload.
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.buildPayload(43)["metrics"].size(), 0u);
}

}  // namespace
}  // namespace hollis::registry
