#include "lib/http/server/cpu_quota.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/http/server/memory_quota.h"

namespace {

namespace fs = std::filesystem;

TEST(CpuQuota, CountsACpuMaxText) {
  const struct {
    const char* text;
    std::optional<std::size_t> want;
  } cases[] = {
      {"max 100000\n", std::nullopt},                         // no limit
      {"100000 100000\n", 1},         {"10000 100000\n", 1},  // 0.1 CPU: at least one worker
      {"150000 100000\n", 2},                                 // rounded up
      {"400000 100000", 4},           {"6400000 100000\n", 64},
      {"50000 50000\n", 1},           {"", std::nullopt},
      {"100000\n", std::nullopt},     {"0 100000\n", std::nullopt},
      {"100000 0\n", std::nullopt},   {"-1 100000\n", std::nullopt},
      {"1.5 1\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(http::cpu_max_count(c.text), c.want) << c.text;
}

class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvel-cgroup.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  void cpu_max(const std::string& dir, const std::string& text, const char* file = "cpu.max") {
    fs::create_directories(root_ / dir);
    std::ofstream(root_ / dir / file) << text;
  }
  std::optional<std::size_t> limit(std::string_view proc_cgroup) {
    return http::cgroup_cpu_limit(root_.string(), proc_cgroup);
  }
  fs::path root_;
};

// The tightest limit on the way from the process's cgroup up to the root holds.
TEST_F(CgroupTree, TakesTheTightestLimitUpTheTree) {
  cpu_max("kubepods/pod1/c1", "max 100000\n");
  cpu_max("kubepods/pod1", "250000 100000\n");
  cpu_max("kubepods", "800000 100000\n");
  EXPECT_EQ(limit("0::/kubepods/pod1/c1\n"), 3u);
  EXPECT_EQ(limit("12:cpu,cpuacct:/x\n0::/kubepods/pod1/c1\n"), 3u);  // hybrid: the v2 line
  EXPECT_EQ(limit("0::/kubepods\n"), 8u);
  cpu_max("kubepods/pod1/c1", "50000 100000\n");
  EXPECT_EQ(limit("0::/kubepods/pod1/c1\n"), 1u);
}

TEST_F(CgroupTree, NoLimitWithoutAFileOrALine) {
  cpu_max("a", "max 100000\n");
  EXPECT_EQ(limit("0::/a\n"), std::nullopt);
  EXPECT_EQ(limit("0::/missing/below\n"), std::nullopt);
  EXPECT_EQ(limit("12:cpu:/a\n"), std::nullopt);  // cgroup v1 only
  EXPECT_EQ(limit(""), std::nullopt);
  EXPECT_EQ(limit("0::/a/../..\n"), std::nullopt);
  cpu_max("", "200000 100000\n");  // the root itself
  EXPECT_EQ(limit("0::/\n"), 2u);
  EXPECT_EQ(limit("0::/a\n"), 2u);
}

// memory.max is read the same way, in bytes.
TEST_F(CgroupTree, MemoryLimitIsTheTightestUpTheTree) {
  for (const char* text : {"max\n", "", "0\n", "-1\n", "1.5G\n"})
    EXPECT_EQ(http::memory_max_bytes(text), std::nullopt) << text;
  cpu_max("pod/c1", "max\n", "memory.max");
  cpu_max("pod", "536870912\n", "memory.max");
  cpu_max("", "1073741824\n", "memory.max");
  EXPECT_EQ(http::cgroup_memory_limit(root_.string(), "0::/pod/c1\n"), 536870912u);
  EXPECT_EQ(http::cgroup_memory_limit(root_.string(), "0::/\n"), 1073741824u);
  EXPECT_EQ(http::cgroup_memory_limit(root_.string(), "12:memory:/pod\n"), std::nullopt);
  // cgroup v1, beside an unlimited v2 line (a hybrid mount), in a container that sees
  // its own cgroup at the mount's root.
  cpu_max("memory", "268435456\n", "memory.limit_in_bytes");
  cpu_max("memory/pod", "9223372036854771712\n", "memory.limit_in_bytes");
  EXPECT_EQ(http::cgroup_memory_limit(root_.string(), "4:memory:/pod/c9\n"), 268435456u);
  EXPECT_EQ(http::cgroup_memory_limit(root_.string(), "5:cpu,memory:/pod\n0::/pod/c1\n"), 268435456u);
  EXPECT_EQ(http::cgroup_memory_limit(root_.string(), "4:cpu:/pod\n"), std::nullopt);
}

}  // namespace
