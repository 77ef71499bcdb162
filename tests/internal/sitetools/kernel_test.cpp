// Kernel tuning over a temporary tree (fake <proc>/sys, settings folder and
// snapshot, a runner that records its calls), and one read-only look at the
// real host.
#include "internal/sitetools/kernel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_kernel_host.h"
#include "tests/support/temp_dir.h"

namespace nabix::sitetools {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testsupport::FakeKernelHost;
using testsupport::ReadText;
using testsupport::WriteText;

// The refusal texts are compared as whole strings, both as the reason in the capability and the
// report and as the error message of Apply and Rollback. A changed word in the code under test
// must be changed here too.
constexpr const char* kNotRoot =
    "当前进程非 root 权限，无法直接写入 /proc/sys 与 /etc/sysctl.d，请下载优化脚本使用 sudo 执行";
constexpr const char* kContainer =
    "检测到当前处于容器环境中，多数 /proc/sys "
    "内核参数与宿主机共享或为只读挂载，建议在宿主机执行导出脚本";
constexpr const char* kNoSysctlD = "未检测到 /etc/sysctl.d 目录，建议使用导出脚本手动部署";
// This text has the system's name in it, so the cases that expect it set env.os to exactly
// "windows".
constexpr const char* kNotLinuxOnWindows =
    "当前运行环境为 windows，无法直接修改 Linux 内核参数，可使用下方「生成/下载优化脚本」在目标 "
    "Linux 宿主机执行";

// Gives the permission bits together with setuid, setgid and sticky. A path that cannot be read
// gives -1, which equals no mode, so a missing file fails the mode checks instead of passing by
// chance.
int Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// A profile holds bare values without keys, so each value gets its key from the catalogue entry at
// the same index. The map sorts by key and loses the catalogue order; a test that cares about the
// order of lines has to walk the catalogue itself.
std::map<std::string, std::string> Values(const KernelProfile& p) {
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < KernelCatalogue().size(); ++i)
    out[std::string(KernelCatalogue()[i].key)] = p.values[i];
  return out;
}

// ---- Tables ----

TEST(KernelTablesTest, CatalogueAndProfilesInTheirOrder) {
  // The order is part of the contract: profile values are matched to keys by position, and the
  // report, the settings file and the script list the settings in this order. A key inserted in
  // the catalogue needs a value at the same position in each profile, or the values after it move
  // to the wrong keys.
  std::vector<std::string> keys;
  for (const KernelSetting& s : KernelCatalogue()) keys.emplace_back(s.key);
  EXPECT_EQ(
      keys,
      (std::vector<std::string>{
          "net.core.somaxconn", "net.ipv4.tcp_max_syn_backlog", "net.core.netdev_max_backlog",
          "net.ipv4.tcp_syncookies", "net.ipv4.tcp_tw_reuse", "net.ipv4.ip_local_port_range",
          "net.ipv4.tcp_fin_timeout", "net.ipv4.tcp_max_tw_buckets", "net.core.default_qdisc",
          "net.ipv4.tcp_congestion_control", "net.ipv4.tcp_fastopen", "net.ipv4.tcp_keepalive_time",
          "net.ipv4.tcp_keepalive_intvl", "net.ipv4.tcp_keepalive_probes", "net.core.rmem_max",
          "net.core.wmem_max", "net.ipv4.tcp_rmem", "net.ipv4.tcp_wmem", "fs.file-max"}));

  std::vector<std::string> ids;
  for (const KernelProfile& p : KernelProfiles()) {
    ids.emplace_back(p.id);
    // The recommended profile is also the one FindKernelProfile falls back to, so the two must
    // change together.
    EXPECT_EQ(p.recommended, p.id == "high_concurrency") << p.id;
    // Every target must pass the rule Apply holds it to.
    for (std::string_view v : p.values) EXPECT_TRUE(IsAcceptableSysctlValue(v)) << p.id << v;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"balanced", "high_concurrency", "extreme"}));
}

// Ids match exactly: neither a capital letter nor a leading blank is forgiven, and such an id
// gives the fallback instead of an error. The inspect tests lean on this when they pass an empty
// id and expect high_concurrency.
TEST(KernelTablesTest, AnUnknownProfileIsHighConcurrency) {
  struct Case {
    std::string id, want;
  } cases[] = {{"balanced", "balanced"},
               {"extreme", "extreme"},
               {"high_concurrency", "high_concurrency"},
               {"unknown", "high_concurrency"},
               {"", "high_concurrency"},
               {"Extreme", "high_concurrency"},
               {" extreme", "high_concurrency"}};
  for (const Case& c : cases) EXPECT_EQ(FindKernelProfile(c.id).id, c.want) << c.id;
}

// ---- Values ----

TEST(KernelValuesTest, NormalisingTrimsAndFoldsBlanksButKeepsLineBreaks) {
  // Text read from /proc ends in a line break and may have tabs between numbers, so
  // "4096\t87380\t16777216\n" has to become "4096 87380 16777216" before it is compared. A line
  // break inside the text stays, which lets the value rule refuse "1\n2"; folded to a blank it
  // would pass as "1 2".
  struct Case {
    std::string in, want;
  } cases[] = {
      {" 65535 ", "65535"},
      {"4096\t87380\t16777216\n", "4096 87380 16777216"},
      {"1024 \t  65535", "1024 65535"},
      {"\t \n", ""},
      {"1\n2", "1\n2"},
      {"reno cubic", "reno cubic"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeSysctlValue(c.in), c.want) << c.in;
}

// A value has 1 to 128 bytes, and the accepted cases use ASCII letters, digits, blank, underscore
// and hyphen. A tab is refused, so raw text must be normalised before it is held to this rule.
// Refusing line breaks matters most, since a value goes into a file with one setting per line.
TEST(KernelValuesTest, TheValueRule) {
  struct Case {
    std::string value;
    bool ok;
  } cases[] = {
      {"1", true},
      {"4096 87380 16777216", true},
      {"fq_codel", true},
      {"a-Z_9", true},
      {std::string(128, '7'), true},
      {std::string(129, '7'), false},
      {"", false},
      {"1;reboot", false},
      {"../x", false},
      {"1.5", false},
      {"1\n2", false},
      {"1\t2", false},
      {"$(id)", false},
      {"ｆｑ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsAcceptableSysctlValue(c.value), c.ok) << c.value;
}

// The direction of the comparison depends on the key. For tcp_rmem, "4096 131072 6291456" against
// "4096 87380 16777216" passes on the first two numbers and fails on the third, as 6291456 is
// below 16777216. For the port range, 1000 to 65535 holds 1024 to 65535, while a range from 2000
// starts too late. A current value that is no number, or a triple with a number missing, needs
// tuning. The largest file-max is 2^63 - 1, so the numbers need 64 bits.
TEST(KernelValuesTest, StatusByEachSettingsRule) {
  struct Case {
    std::string key;
    // No value means that the setting does not exist, which gives "unsupported" under the number
    // rule and the triple rule alike.
    std::optional<std::string> current;
    std::string target, want;
  } cases[] = {
      // Flags and names must equal: a second mode of a flag is not "more".
      {"net.ipv4.tcp_tw_reuse", "1", "1", "ok"},
      {"net.ipv4.tcp_tw_reuse", "2", "1", "needs_tune"},
      {"net.ipv4.tcp_syncookies", "2", "1", "needs_tune"},
      {"net.ipv4.tcp_fastopen", "1", "3", "needs_tune"},
      {"net.core.default_qdisc", "fq", "fq", "ok"},
      {"net.core.default_qdisc", "fq_codel", "fq", "needs_tune"},
      {"net.ipv4.tcp_congestion_control", "cubic", "bbr", "needs_tune"},
      // Queues, buffers and handles: at least.
      {"net.core.somaxconn", "65535", "32768", "ok"},
      {"net.core.somaxconn", "32768", "32768", "ok"},
      {"net.core.somaxconn", "4096", "32768", "needs_tune"},
      {"net.core.somaxconn", "many", "32768", "needs_tune"},
      {"net.ipv4.tcp_max_tw_buckets", "262144", "524288", "needs_tune"},
      {"net.core.wmem_max", "33554432", "16777216", "ok"},
      {"fs.file-max", "9223372036854775807", "2097152", "ok"},
      // Time-outs and keepalive: at most.
      {"net.ipv4.tcp_fin_timeout", "10", "15", "ok"},
      {"net.ipv4.tcp_fin_timeout", "60", "15", "needs_tune"},
      {"net.ipv4.tcp_keepalive_time", "7200", "600", "needs_tune"},
      {"net.ipv4.tcp_keepalive_intvl", "15", "30", "ok"},
      {"net.ipv4.tcp_keepalive_probes", "9", "3", "needs_tune"},
      {"net.ipv4.tcp_keepalive_probes", "3", "3", "ok"},
      // Triples, element by element.
      {"net.ipv4.tcp_rmem", "4096 87380 16777216", "4096 87380 16777216", "ok"},
      {"net.ipv4.tcp_rmem", "8192 131072 33554432", "4096 87380 16777216", "ok"},
      {"net.ipv4.tcp_rmem", "4096 131072 6291456", "4096 87380 16777216", "needs_tune"},
      {"net.ipv4.tcp_wmem", "4096 16384 33554432", "4096 65536 16777216", "needs_tune"},
      {"net.ipv4.tcp_wmem", "4096 65536", "4096 65536 16777216", "needs_tune"},
      // The port range must hold the target's.
      {"net.ipv4.ip_local_port_range", "1024 65535", "1024 65535", "ok"},
      {"net.ipv4.ip_local_port_range", "1000 65535", "1024 65535", "ok"},
      {"net.ipv4.ip_local_port_range", "32768 60999", "1024 65535", "needs_tune"},
      {"net.ipv4.ip_local_port_range", "1024 60999", "1024 65535", "needs_tune"},
      {"net.ipv4.ip_local_port_range", "2000 65535", "1024 65535", "needs_tune"},
      // A setting the kernel lacks.
      {"net.core.somaxconn", std::nullopt, "32768", "unsupported"},
      {"net.ipv4.tcp_rmem", std::nullopt, "4096 87380 16777216", "unsupported"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KernelParamStatus(c.key, c.current, c.target), c.want)
        << c.key << " " << c.current.value_or("(none)") << " vs " << c.target;
  }
}

// ---- Capability ----

TEST(KernelCapabilityTest, TheFirstFailingTestGivesTheReason) {
  // The tests run in the order system, rights, container, settings folder. The cases that break
  // several at once pin that order, since just the first reason may be reported.
  struct Case {
    std::string name;
    // Changes a host that would otherwise pass; the first case, with an empty setup, shows that
    // the fake host can be tuned as it comes.
    std::function<void(FakeKernelHost&)> setup;
    std::string want;  // empty: can apply
  } cases[] = {
      {"a root Linux host with a settings folder", [](FakeKernelHost&) {}, ""},
      {"not Linux, though not root and in a container too",
       [](FakeKernelHost& h) {
         // Breaks the system, the rights and the container test together, so a different order of
         // the tests would give another reason.
         h.env.os = "windows";
         h.env.is_root = [] { return false; };
         WriteText(h.env.root + "/.dockerenv", "");
       },
       kNotLinuxOnWindows},
      {"not root, in a container too",
       [](FakeKernelHost& h) {
         h.env.is_root = [] { return false; };
         WriteText(h.env.root + "/.dockerenv", "");
       },
       kNotRoot},
      {"/.dockerenv", [](FakeKernelHost& h) { WriteText(h.env.root + "/.dockerenv", ""); },
       kContainer},
      {"/run/.containerenv",
       [](FakeKernelHost& h) { WriteText(h.env.root + "/run/.containerenv", ""); }, kContainer},
      {"container= in pid 1's environment",
       [](FakeKernelHost& h) {
         // The entries of environ are separated by NUL bytes. The s suffix keeps them in the
         // string; as a plain C string the text would end after "PATH=/bin" and the container
         // entry would not reach the file.
         WriteText(h.env.proc + "/1/environ", "PATH=/bin\0container=podman\0"s);
       },
       kContainer},
      {"docker in pid 1's cgroup",
       [](FakeKernelHost& h) { WriteText(h.env.proc + "/1/cgroup", "0::/docker/3f2a\n"); },
       kContainer},
      {"kubepods in pid 1's cgroup",
       [](FakeKernelHost& h) { WriteText(h.env.proc + "/1/cgroup", "0::/kubepods.slice/pod1\n"); },
       kContainer},
      {"lxc in pid 1's cgroup",
       [](FakeKernelHost& h) { WriteText(h.env.proc + "/1/cgroup", "0::/lxc/web\n"); }, kContainer},
      {"containerd in pid 1's cgroup",
       [](FakeKernelHost& h) {
         WriteText(h.env.proc + "/1/cgroup", "0::/system.slice/containerd.service\n");
       },
       kContainer},
      {"a plain pid 1 is no container",
       [](FakeKernelHost& h) {
         // Both files exist here but hold no container marker, so it is their content that decides
         // and not their presence.
         WriteText(h.env.proc + "/1/environ", "HOME=/\0TERM=linux\0"s);
         WriteText(h.env.proc + "/1/cgroup", "0::/init.scope\n");
       },
       ""},
      {"in a container and no settings folder",
       [](FakeKernelHost& h) {
         // Two tests fail here, and the container reason must win over the missing folder.
         fs::remove_all(h.env.sysctl_d);
         WriteText(h.env.root + "/.dockerenv", "");
       },
       kContainer},
      {"no settings folder", [](FakeKernelHost& h) { fs::remove_all(h.env.sysctl_d); }, kNoSysctlD},
      {"the settings folder is a file",
       [](FakeKernelHost& h) {
         // Something does exist at the path, but it is not a directory, so a mere check for
         // existence would be too weak.
         fs::remove_all(h.env.sysctl_d);
         WriteText(h.env.sysctl_d, "");
       },
       kNoSysctlD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own host, because the setups delete folders and leave marker files that
    // would decide the next case.
    FakeKernelHost host;
    c.setup(host);
    ApplyCapability cap = EvaluateApplyCapability(host.env);
    // The two fields go together: the reason is empty exactly when the host can be tuned.
    EXPECT_EQ(cap.can_apply, c.want.empty());
    EXPECT_EQ(cap.reason, c.want);
  }
}

// ---- Inspect ----

TEST(KernelInspectTest, ReportsTheRunningValuesAgainstTheChosenProfile) {
  FakeKernelHost host;
  // One setting is taken away so that the report has a row without a running value, expected below
  // as "-" and "unsupported".
  host.RemoveSetting("net.ipv4.tcp_fastopen");
  // The tab is there on purpose: the report must show the list with single blanks, and must still
  // find bbr in it.
  host.SetSetting("net.ipv4.tcp_available_congestion_control", "reno\tcubic bbr");
  // The fourth column is the connection state in hexadecimal: 0A is listening, 01 established, 06
  // TIME_WAIT and, in the next table, 03 SYN_RECV. The heading line must not be counted as a
  // connection.
  WriteText(host.env.proc + "/net/tcp",
            "  sl  local_address rem_address   st tx_queue rx_queue\n"
            "   0: 00000000:1F90 00000000:0000 0A 00000000:00000000\n"
            "   1: 0100007F:1F90 0100007F:D2A4 01 00000000:00000000\n"
            "   2: 0100007F:1F90 0100007F:D2A6 06 00000000:00000000\n");
  // The IPv6 table is added to the IPv4 one. Its longer addresses must not shift the column that
  // is read, and a lower-case 0a counts as listening too.
  WriteText(
      host.env.proc + "/net/tcp6",
      "  sl  local_address rem_address   st\n"
      "   0: 00000000000000000000000000000000:0050 00000000000000000000000000000000:0000 0a\n"
      "   1: 00000000000000000000000001000000:0050 00000000000000000000000001000000:9C40 03\n"
      "   2: 00000000000000000000000001000000:0050 00000000000000000000000001000000:9C42 01\n");
  // Open descriptors are counted as entries of this folder, so three plain files are enough to
  // stand for three descriptors.
  for (const char* fd : {"0", "1", "2"}) WriteText(host.env.proc + "/self/fd/" + fd, "");

  KernelReport r = InspectKernel(host.env, "");
  EXPECT_EQ(r.os, "linux");
  EXPECT_TRUE(r.is_linux);
  EXPECT_TRUE(r.is_root);
  EXPECT_FALSE(r.in_container);
  EXPECT_TRUE(r.can_apply);
  EXPECT_EQ(r.can_apply_reason, "");
  EXPECT_EQ(r.available_cc, "reno cubic bbr");
  EXPECT_TRUE(r.bbr_supported);
  EXPECT_EQ(r.open_fds, 3);
  // One established row comes from each table, and so does one listening row; TIME_WAIT is in the
  // first table only and SYN_RECV in the second only. With three rows per table the total is 2 + 1
  // + 1 + 2 = 6.
  EXPECT_EQ(r.tcp_stats.established, 2);
  EXPECT_EQ(r.tcp_stats.time_wait, 1);
  EXPECT_EQ(r.tcp_stats.syn_recv, 1);
  EXPECT_EQ(r.tcp_stats.listen, 2);
  EXPECT_EQ(r.tcp_stats.total, 6);
  EXPECT_FALSE(r.has_backup);
  EXPECT_EQ(r.backup_time, "");
  EXPECT_EQ(r.active_profile, "high_concurrency");

  ASSERT_EQ(r.params.size(), kKernelSettingCount);
  // Rows are kept by key so that the expectations below name a setting instead of its position.
  std::map<std::string, KernelParamItem> rows;
  for (std::size_t i = 0; i < r.params.size(); ++i) {
    // There is one row per catalogue entry, in the same order, and the row at index i takes its
    // target from the profile's value at index i.
    EXPECT_EQ(r.params[i].key, KernelCatalogue()[i].key);
    EXPECT_EQ(r.params[i].label, KernelCatalogue()[i].label);
    EXPECT_EQ(r.params[i].target_value, FindKernelProfile("high_concurrency").values[i]);
    rows[r.params[i].key] = r.params[i];
  }
  struct Want {
    std::string key, current, status;
  } wants[] = {
      {"net.core.somaxconn", "4096", "needs_tune"},
      {"net.ipv4.tcp_syncookies", "1", "ok"},
      {"net.ipv4.tcp_tw_reuse", "2", "needs_tune"},
      {"net.ipv4.ip_local_port_range", "32768 60999", "needs_tune"},
      {"net.ipv4.tcp_max_tw_buckets", "262144", "ok"},
      {"net.ipv4.tcp_fastopen", "-", "unsupported"},
      {"net.ipv4.tcp_rmem", "4096 131072 6291456", "needs_tune"},
      {"fs.file-max", "9223372036854775807", "ok"},
  };
  for (const Want& w : wants) {
    // A key missing from the report would make the map insert an empty row here, and its empty
    // value then fails the comparison.
    EXPECT_EQ(rows[w.key].current_value, w.current) << w.key;
    EXPECT_EQ(rows[w.key].status, w.status) << w.key;
  }
  // Equals the three rows listed above as "ok": tcp_syncookies, tcp_max_tw_buckets and file-max.
  // The unsupported tcp_fastopen is not counted as tuned.
  EXPECT_EQ(r.tuned_count, 3);
}

TEST(KernelInspectTest, TheReportComparesWithTheAskedProfileAndFindsTheSnapshot) {
  FakeKernelHost host;
  host.SetSetting("net.ipv4.tcp_available_congestion_control", "reno cubic");
  // The snapshot names another profile than the one asked for. The report must compare with the
  // asked one, and takes from the snapshot the time, passed on as it is written.
  WriteText(host.env.snapshot_path,
            R"({"profile":"extreme","created_at":"2026-05-01T10:00:00+08:00","values":{}})");
  KernelReport r = InspectKernel(host.env, "balanced");
  EXPECT_EQ(r.active_profile, "balanced");
  EXPECT_FALSE(r.bbr_supported);
  EXPECT_TRUE(r.has_backup);
  EXPECT_EQ(r.backup_time, "2026-05-01T10:00:00+08:00");
  EXPECT_EQ(r.params[0].target_value, "4096");
  EXPECT_EQ(r.params[0].status, "ok");  // 4096 against balanced's 4096

  // Text that is not JSON, JSON that is not an object, and a value stored as a number instead of a
  // string all count as no snapshot; none of them makes the inspection fail.
  for (const char* broken : {"not json", "[1,2]", R"({"values":{"net.core.somaxconn":4096}})"}) {
    WriteText(host.env.snapshot_path, broken);
    EXPECT_FALSE(InspectKernel(host.env, "").has_backup) << broken;
  }
}

TEST(KernelInspectTest, AHostThatIsNotLinuxShowsEverySettingUnavailable) {
  FakeKernelHost host;
  host.env.os = "windows";
  // The table holds one established row, and the fake tree has its settings too. The zero total
  // and the "-" values below therefore show that the tree is not read on another system, not that
  // there was nothing to read.
  WriteText(host.env.proc + "/net/tcp", "head\n 0: a b 01\n");
  KernelReport r = InspectKernel(host.env, "extreme");
  EXPECT_EQ(r.os, "windows");
  EXPECT_FALSE(r.is_linux);
  // The fake host says that its caller is root, yet off Linux the report says no.
  EXPECT_FALSE(r.is_root);
  EXPECT_FALSE(r.in_container);
  EXPECT_FALSE(r.can_apply);
  EXPECT_EQ(r.can_apply_reason, kNotLinuxOnWindows);
  // True although the list of algorithms is empty: off Linux there is no list to judge by, and the
  // report does not rule bbr out.
  EXPECT_TRUE(r.bbr_supported);
  EXPECT_EQ(r.available_cc, "");
  EXPECT_EQ(r.kernel_release, "");
  EXPECT_EQ(r.rlimit_soft, 0u);
  EXPECT_EQ(r.rlimit_hard, 0u);
  EXPECT_EQ(r.open_fds, 0);
  EXPECT_EQ(r.tcp_stats.total, 0);
  EXPECT_EQ(r.tuned_count, 0);
  EXPECT_EQ(r.active_profile, "extreme");
  ASSERT_EQ(r.params.size(), kKernelSettingCount);
  for (const KernelParamItem& item : r.params) {
    EXPECT_EQ(item.current_value, "-") << item.key;
    // "unavailable" means that the settings cannot be read on this system at all, while
    // "unsupported" means that a Linux kernel lacks this one setting.
    EXPECT_EQ(item.status, "unavailable") << item.key;
  }
}

// The development and CI machines may be containers: only reading here.
TEST(KernelInspectTest, TheRealHostIsReadAndNothingIsWritten) {
  testsupport::TempDir dir;
  HostEnv env = HostEnv::Real();
  // Moving the snapshot path into an empty folder keeps the result independent of a snapshot on
  // the machine, and gives the last check a place where a write would show.
  env.snapshot_path = dir.File("data/sysctl_backup.json");
  KernelReport r = InspectKernel(env, "");
  EXPECT_EQ(r.os, "linux");
  EXPECT_TRUE(r.is_linux);
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(r.kernel_release, u.release);
  EXPECT_GT(r.num_cpu, 0);
  EXPECT_GT(r.open_fds, 0);
  EXPECT_GT(r.rlimit_soft, 0u);
  ASSERT_EQ(r.params.size(), kKernelSettingCount);
  EXPECT_EQ(r.params[0].key, "net.core.somaxconn");
  // The machine that runs the test may not offer this setting, so the expected status depends on
  // what can be read here at this moment.
  std::string running = ReadText("/proc/sys/net/core/somaxconn");
  if (running.empty()) {
    EXPECT_EQ(r.params[0].status, "unsupported");
  } else {
    // The file's own text ends in a line break, so it has to be normalised before it can equal the
    // reported value.
    EXPECT_EQ(r.params[0].current_value, NormalizeSysctlValue(running));
    EXPECT_NE(r.params[0].status, "unavailable");
  }
  EXPECT_FALSE(r.has_backup);
  // Not even the "data" folder of the snapshot path may have been created.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// ---- Apply ----

// The host's settings and files, to compare before and after.
struct HostState {
  std::map<std::string, std::string> settings;
  // Only whether the two files exist is recorded, not what they hold. A test that must notice a
  // rewritten snapshot compares its text as well.
  bool has_snapshot = false, has_conf = false;
  // The default comparison covers each field, so a field added later is compared without a change
  // here.
  bool operator==(const HostState&) const = default;
};

// Looks at the catalogue's settings only; a test about a key outside the catalogue has to check
// that key itself.
HostState StateOf(const FakeKernelHost& host) {
  HostState s;
  for (const KernelSetting& k : KernelCatalogue())
    s.settings[std::string(k.key)] = host.Setting(std::string(k.key));
  s.has_snapshot = fs::exists(host.env.snapshot_path);
  s.has_conf = fs::exists(host.ConfPath());
  return s;
}

TEST(KernelApplyTest, AppliesTheProfileWritesTheSettingsFileAndReloadsIt) {
  FakeKernelHost host;
  // The blank lines around the command's output are there to be trimmed: the result below must
  // hold the bare line.
  host.Answer({.output = "\nnet.core.somaxconn = 32768\n", .exit_code = 0});
  KernelTuner tuner(host.env);
  Result<KernelApplyResult> done = tuner.Apply({.profile = "high_concurrency"});
  ASSERT_TRUE(done.ok()) << done.error().message();
  // All 19 catalogue settings exist on the fake host, so none is skipped.
  EXPECT_EQ(done->applied_count, 19);
  EXPECT_TRUE(done->skipped.empty());
  EXPECT_EQ(done->conf_path, host.ConfPath());
  EXPECT_EQ(done->output, "net.core.somaxconn = 32768");

  std::string entries;
  // Each value is written with a line break at its end, and it goes into the running settings
  // directly, not just into the settings file. The fake runner changes nothing, so these values
  // cannot come from the reload.
  for (const auto& [key, value] : Values(FindKernelProfile("high_concurrency"))) {
    EXPECT_EQ(host.Setting(key), value + "\n") << key;
  }
  // Walks the catalogue instead of the sorted map, because the file must list the settings in
  // catalogue order.
  for (std::size_t i = 0; i < KernelCatalogue().size(); ++i) {
    entries += std::string(KernelCatalogue()[i].key) + " = " +
               std::string(FindKernelProfile("high_concurrency").values[i]) + "\n";
  }
  std::string conf = ReadText(host.ConfPath());
  // The header contains the time of the apply, so the file cannot be compared whole. It is checked
  // in three parts: this fixed beginning, the shape of the time, and the entries after it.
  const std::string head = "# Managed by orvane\n# Profile: high_concurrency (";
  ASSERT_TRUE(conf.starts_with(head)) << conf;
  // The closing parenthesis and the blank line after it end the header. Skipping these three bytes
  // leaves the entries, which must match to the end of the file, so an extra line would fail.
  std::size_t close = conf.find(")\n\n");
  ASSERT_NE(close, std::string::npos) << conf;
  EXPECT_EQ(conf.substr(close + 3), entries);
  // An RFC 3339 time between the parentheses.
  EXPECT_EQ(conf.substr(head.size(), close - head.size()).size() >= 20, true) << conf;
  // The date as YYYY-MM-DD takes ten characters, so the T before the time of day is at index 10.
  EXPECT_EQ(conf[head.size() + 10], 'T') << conf;
  EXPECT_EQ(Mode(host.ConfPath()), 0644);

  // Exactly one command runs, and it loads this one file rather than all the settings folders. The
  // program is given by its absolute path, since RunCommand refuses any other, and the limit is
  // the time after which RunCommand would kill it.
  std::vector<FakeKernelHost::Call> calls = host.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "/sbin/sysctl");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-p", host.ConfPath()}));
  EXPECT_EQ(calls[0].limit, std::chrono::seconds(10));
}

TEST(KernelApplyTest, TheSnapshotHoldsTheValuesBeforeTheFirstTuningOnly) {
  FakeKernelHost host;
  // With one setting missing, the snapshot holds 18 values instead of 19. The missing key must be
  // left out of it, not stored with an empty value.
  host.RemoveSetting("net.ipv4.tcp_fastopen");
  KernelTuner tuner(host.env);
  ASSERT_TRUE(tuner.Apply({.profile = "balanced"}).ok());

  std::string text = ReadText(host.env.snapshot_path);
  // Fixes the order of the first keys and the indentation, but stops before the time, which
  // differs on each run.
  EXPECT_TRUE(text.starts_with("{\n  \"profile\": \"balanced\",\n  \"created_at\": \"")) << text;
  EXPECT_EQ(Mode(host.env.snapshot_path), 0600);
  EXPECT_EQ(Mode(fs::path(host.env.snapshot_path).parent_path().string()), 0755);
  std::optional<KernelBackupSnapshot> snap = ReadKernelBackup(host.env);
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->profile, "balanced");
  std::map<std::string, std::string> want;
  for (const auto& [key, value] : FakeKernelHost::StockValues())
    if (key != "net.ipv4.tcp_fastopen") want[key] = NormalizeSysctlValue(value);
  EXPECT_EQ(snap->values, want);  // normalised: "4096 131072 6291456"

  // A second apply with another profile keeps it, so rollback goes back to
  // the stock kernel.
  ASSERT_TRUE(tuner.Apply({.profile = "extreme"}).ok());
  // The whole text is compared, so the profile name and the time also stay those of the first
  // apply. Written anew, the snapshot would hold the balanced values as if they were the stock
  // ones.
  EXPECT_EQ(ReadText(host.env.snapshot_path), text);
  EXPECT_EQ(host.Setting("net.core.somaxconn"), "65535\n");
  Result<int> restored = tuner.Rollback();
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  // One less than the catalogue, for the setting removed at the start.
  EXPECT_EQ(*restored, 18);
  for (const auto& [key, value] : want) EXPECT_EQ(host.Setting(key), value + "\n") << key;
  // Rollback uses up the snapshot. If it stayed, a later apply would keep the old one instead of
  // recording the values found at that time.
  EXPECT_FALSE(fs::exists(host.env.snapshot_path));
  EXPECT_FALSE(fs::exists(host.ConfPath()));
}

TEST(KernelApplyTest, OverridesAreNormalisedAndRefusedValuesReachNoFile) {
  struct Case {
    std::string name, key, override_value;
    std::string want;  // empty: skipped
  } cases[] = {
      {"blanks around", "net.core.somaxconn", "  65535 ", "65535"},
      {"tabs between", "net.ipv4.tcp_rmem", "4096\t87380\t16777216", "4096 87380 16777216"},
      {"blank keeps the profile's", "net.core.somaxconn", " \t ", "32768"},
      {"128 bytes", "net.core.somaxconn", std::string(128, '9'), std::string(128, '9')},
      {"semicolon", "net.core.somaxconn", "1;reboot", ""},
      {"slash", "net.core.default_qdisc", "fq/../x", ""},
      {"dot", "net.core.somaxconn", "1.5", ""},
      {"line break", "net.core.somaxconn", "65535\n1", ""},
      {"a second line", "net.core.somaxconn", "1\nkernel.core_pattern = |/bin/sh", ""},
      {"129 bytes", "net.core.somaxconn", std::string(129, '9'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKernelHost host;
    // The value before the apply is kept, because a refused override must leave the running
    // setting untouched, not set it to the profile's value.
    const std::string before = host.Setting(c.key);
    KernelTuner tuner(host.env);
    Result<KernelApplyResult> done =
        tuner.Apply({.profile = "high_concurrency", .overrides = {{c.key, c.override_value}}});
    ASSERT_TRUE(done.ok()) << done.error().message();
    std::string conf = ReadText(host.ConfPath());
    if (c.want.empty()) {
      // Refusing one override does not fail the apply: that key is reported and the other 18
      // settings are still applied.
      EXPECT_EQ(done->skipped, std::vector<std::string>{c.key});
      EXPECT_EQ(done->applied_count, 18);
      EXPECT_EQ(host.Setting(c.key), before);
      EXPECT_EQ(conf.find(c.key + " ="), std::string::npos) << conf;
      // The text is searched for in the whole file, not just after its key. An override with a
      // line break could otherwise bring in a line of its own, such as one for
      // kernel.core_pattern.
      EXPECT_EQ(conf.find(c.override_value), std::string::npos) << conf;
    } else {
      EXPECT_TRUE(done->skipped.empty());
      EXPECT_EQ(host.Setting(c.key), c.want + "\n");
      // The line breaks on both sides tie the match to a full line, so a longer number that begins
      // with the wanted one does not pass.
      EXPECT_NE(conf.find("\n" + c.key + " = " + c.want + "\n"), std::string::npos) << conf;
    }
  }
}

TEST(KernelApplyTest, OnlyTheCatalogueSettingsThatExistAreWritten) {
  FakeKernelHost host;
  host.RemoveSetting("net.ipv4.tcp_fastopen");
  // Of the two keys outside the catalogue, this one exists on the host and kernel.hostname does
  // not. The first must keep its value and the second must not be created.
  host.SetSetting("kernel.core_pattern", "core");
  KernelTuner tuner(host.env);
  Result<KernelApplyResult> done =
      tuner.Apply({.overrides = {{"kernel.core_pattern", "x"}, {"kernel.hostname", "x"}}});
  ASSERT_TRUE(done.ok()) << done.error().message();
  // A missing setting is skipped, not created; a key outside the catalogue
  // is ignored.
  EXPECT_EQ(done->skipped, std::vector<std::string>{"net.ipv4.tcp_fastopen"});
  // The ignored keys are neither applied nor skipped; the count is 19 less the one missing
  // setting.
  EXPECT_EQ(done->applied_count, 18);
  EXPECT_FALSE(fs::exists(host.SettingPath("net.ipv4.tcp_fastopen")));
  EXPECT_EQ(host.Setting("kernel.core_pattern"), "core\n");
  EXPECT_FALSE(fs::exists(host.SettingPath("kernel.hostname")));
  // No catalogue key begins with "kernel.", so a match could only come from an override that got
  // through.
  EXPECT_EQ(ReadText(host.ConfPath()).find("kernel."), std::string::npos);
}

TEST(KernelApplyTest, ASettingsFileOrReloadThatFailsIsReported) {
  {
    FakeKernelHost host;
    fs::create_directories(host.ConfPath());  // a folder where the file goes
    KernelTuner tuner(host.env);
    Result<KernelApplyResult> done = tuner.Apply({});
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().kind(), errors::Kind::kInternal);
    EXPECT_TRUE(done.error().message().starts_with("写入 sysctl 持久化文件失败: open "))
        << done.error().message();
    // The reload comes after the settings file, so a file that cannot be written ends the apply
    // before any command is run.
    EXPECT_TRUE(host.Calls().empty());
    // The snapshot is taken before the settings file is written, so it is there although the apply
    // failed, and the old values are not lost.
    EXPECT_TRUE(fs::exists(host.env.snapshot_path));
  }
  {
    FakeKernelHost host;
    // The message joins the runner's error with the trimmed output in parentheses, so the blanks
    // at both ends must disappear.
    host.Answer({.output = " sysctl: cannot stat /proc/sys/net/core/default_qdisc \n",
                 .exit_code = 255,
                 .error = errors::New("exit status 255")});
    KernelTuner tuner(host.env);
    Result<KernelApplyResult> done = tuner.Apply({});
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().kind(), errors::Kind::kInternal);
    EXPECT_EQ(done.error().message(),
              "执行 sysctl -p 失败: exit status 255 (sysctl: cannot stat "
              "/proc/sys/net/core/default_qdisc)");
    // A failed reload does not take back the settings file that was written before it.
    EXPECT_TRUE(fs::exists(host.ConfPath()));
  }
}

// Every refusal, for apply and for rollback: the reason, and no file of the
// host changed or created, no command run.
TEST(KernelApplyTest, ARefusedHostIsLeftAlone) {
  struct Case {
    std::string name;
    std::function<void(FakeKernelHost&)> setup;
    std::string reason;
  } cases[] = {
      {"not Linux", [](FakeKernelHost& h) { h.env.os = "windows"; }, kNotLinuxOnWindows},
      {"not root", [](FakeKernelHost& h) { h.env.is_root = [] { return false; }; }, kNotRoot},
      {"container",
       [](FakeKernelHost& h) { WriteText(h.env.proc + "/1/cgroup", "0::/docker/abc\n"); },
       kContainer},
      {"no settings folder", [](FakeKernelHost& h) { fs::remove_all(h.env.sysctl_d); }, kNoSysctlD},
  };
  for (const Case& c : cases) {
    // Without a snapshot, a refused apply must not create one. With one, a rollback would have
    // something to restore, so its refusal can come only from the host, and the snapshot must
    // survive it.
    for (bool with_snapshot : {false, true}) {
      SCOPED_TRACE(c.name + (with_snapshot ? ", with a snapshot" : ""));
      FakeKernelHost host;
      if (with_snapshot) {
        WriteText(
            host.env.snapshot_path,
            R"({"profile":"balanced","created_at":"x","values":{"net.core.somaxconn":"128"}})");
      }
      c.setup(host);
      // Taken after the setup, so that what the setup itself changes does not count as a change by
      // the tuner.
      const HostState before = StateOf(host);
      const std::string snapshot = ReadText(host.env.snapshot_path);
      KernelTuner tuner(host.env);

      Result<KernelApplyResult> applied = tuner.Apply({.profile = "extreme"});
      ASSERT_FALSE(applied.ok());
      EXPECT_EQ(applied.error().kind(), errors::Kind::kInvalid);
      EXPECT_EQ(applied.error().message(), c.reason);
      Result<int> rolled = tuner.Rollback();
      ASSERT_FALSE(rolled.ok());
      EXPECT_EQ(rolled.error().kind(), errors::Kind::kInvalid);
      // The same reason also comes back when there is no snapshot, so rollback tests the host
      // before it looks for one.
      EXPECT_EQ(rolled.error().message(), c.reason);

      EXPECT_TRUE(StateOf(host) == before);
      EXPECT_EQ(ReadText(host.env.snapshot_path), snapshot);
      EXPECT_TRUE(host.Calls().empty());
    }
  }
}

// ---- Rollback ----

// Apply and rollback hold one lock: a rollback asked while an apply waits
// for its reload starts only once that apply has ended. Without the lock
// the rollback would check the caller's rights at once.
TEST(KernelApplyTest, ApplyAndRollbackTakeTurns) {
  FakeKernelHost host;
  // Atomic because the callback is called from the apply's thread and from the rollback's.
  std::atomic<int> rights_checks{0};
  // Serves as the probe: a rollback that gets past the lock asks for the caller's rights, and the
  // count rises.
  host.env.is_root = [&] {
    ++rights_checks;
    return true;
  };
  // Empty at first, because the callback below needs to refer to the tuner while the tuner is
  // built from the host that already carries the callback.
  std::optional<KernelTuner> tuner;
  // Must outlive the callback. The destructor of a future from std::async waits for its task, so a
  // local one would wait for the rollback, which waits for the lock of the apply that is still
  // inside the callback, and neither would end.
  std::future<Result<int>> rollback;
  // No real difference of counts is negative, so -1 would show that the callback never ran.
  int checks_during_apply = -1;
  host.env.run = [&](const std::string&, const std::vector<std::string>&, std::chrono::seconds) {
    const int before = rights_checks;
    // The launch policy forces a thread of its own; a deferred task would start at get() and prove
    // nothing about the lock. The wait after it gives the rollback 200 ms to go wrong. On a slow
    // machine it may not have started by then, which can hide a missing lock but cannot fail a
    // correct one.
    rollback = std::async(std::launch::async, [&] { return tuner->Rollback(); });
    (void)rollback.wait_for(std::chrono::milliseconds(200));
    checks_during_apply = rights_checks - before;
    return CommandResult{.exit_code = 0};
  };
  tuner.emplace(host.env);
  ASSERT_TRUE(tuner->Apply({.profile = "balanced"}).ok());
  EXPECT_EQ(checks_during_apply, 0) << "the rollback ran beside the apply";
  // By now the apply has ended and released the lock, so the waiting rollback can run to its end.
  Result<int> rolled = rollback.get();
  ASSERT_TRUE(rolled.ok()) << rolled.error().message();
  // All 19 settings existed when the apply took its snapshot. A rollback that ran before it would
  // have found none and returned an error.
  EXPECT_EQ(*rolled, 19) << "it found the apply's snapshot";
}

TEST(KernelRollbackTest, WithoutASnapshotThereIsNothingToRollBack) {
  FakeKernelHost host;
  KernelTuner tuner(host.env);
  for (const char* content : {"", "not json"}) {
    SCOPED_TRACE(content);
    // The empty text stands for no file at all, so nothing is written for it; the second pass
    // leaves a file that cannot be parsed. Both give the same error.
    if (*content != '\0') WriteText(host.env.snapshot_path, content);
    const HostState before = StateOf(host);
    Result<int> restored = tuner.Rollback();
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error().kind(), errors::Kind::kInvalid);
    EXPECT_EQ(restored.error().message(), "未找到优化前快照，无需回滚");
    // In the second pass this also shows that the unreadable snapshot is left in place.
    EXPECT_TRUE(StateOf(host) == before);
  }
}

TEST(KernelRollbackTest, WritesBackOnlyCatalogueValuesThatPassTheRule) {
  FakeKernelHost host;
  host.SetSetting("kernel.core_pattern", "core");
  // Put there beforehand so that its removal by the rollback can be seen.
  WriteText(host.ConfPath(), "# Managed by orvane\n");
  // Two entries are good, one has a catalogue key with a value that breaks the rule because of its
  // semicolon, and one has a key outside the catalogue. The file is not taken at its word: each
  // entry is checked again before it is written, which leaves two.
  WriteText(host.env.snapshot_path, R"({
  "profile": "extreme",
  "created_at": "2026-05-01T10:00:00+08:00",
  "values": {
    "net.core.somaxconn": "128",
    "net.ipv4.tcp_rmem": "4096 87380 6291456",
    "net.ipv4.tcp_fin_timeout": "30; reboot",
    "kernel.core_pattern": "|/tmp/x"
  }
})");
  const std::string fin_before = host.Setting("net.ipv4.tcp_fin_timeout");
  KernelTuner tuner(host.env);
  Result<int> restored = tuner.Rollback();
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  EXPECT_EQ(*restored, 2);
  EXPECT_EQ(host.Setting("net.core.somaxconn"), "128\n");
  EXPECT_EQ(host.Setting("net.ipv4.tcp_rmem"), "4096 87380 6291456\n");
  EXPECT_EQ(host.Setting("net.ipv4.tcp_fin_timeout"), fin_before);
  EXPECT_EQ(host.Setting("kernel.core_pattern"), "core\n");
  // The snapshot goes away even though some of its entries were not restored.
  EXPECT_FALSE(fs::exists(host.env.snapshot_path));
  EXPECT_FALSE(fs::exists(host.ConfPath()));
  // The old values are written straight into the settings, so rollback needs no reload.
  EXPECT_TRUE(host.Calls().empty());
}

// ---- Script ----

TEST(KernelScriptTest, TheBalancedScriptByteForByte) {
  // The raw string needs its own delimiter, since the script contains a closing parenthesis
  // followed by a quote, as in "$(id -u)", which would end a plain one. In the script, "|| true"
  // after modprobe matters because of "set -e": without it a kernel lacking the module would stop
  // the script before the settings are loaded.
  const std::string want = R"SH(#!/usr/bin/env bash
# orvane Linux 高并发内核优化脚本
# 预设档位: balanced - 均衡标准（1-2核小内存）
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "请使用 root 或 sudo 运行此脚本" >&2
  exit 1
fi

CONF_FILE="/etc/sysctl.d/99-orvane-concurrency.conf"
BACKUP_FILE="/etc/sysctl.d/99-orvane-concurrency.bak.$(date +%Y%m%d%H%M%S)"

if [ -f "$CONF_FILE" ]; then
  cp "$CONF_FILE" "$BACKUP_FILE"
  echo "已备份原有配置至 $BACKUP_FILE"
fi

cat <<'EOF' > "$CONF_FILE"
# Managed by orvane
# Profile: balanced

# 全连接队列上限
net.core.somaxconn = 4096
# 半连接队列容量
net.ipv4.tcp_max_syn_backlog = 4096
# 网卡收包队列
net.core.netdev_max_backlog = 4096
# SYN Cookies 防护
net.ipv4.tcp_syncookies = 1
# TIME_WAIT 复用
net.ipv4.tcp_tw_reuse = 1
# 本地临时端口范围
net.ipv4.ip_local_port_range = 1024 65535
# FIN_WAIT_2 超时
net.ipv4.tcp_fin_timeout = 20
# TIME_WAIT 桶上限
net.ipv4.tcp_max_tw_buckets = 65536
# 默认队列调度器
net.core.default_qdisc = fq
# TCP 拥塞控制算法
net.ipv4.tcp_congestion_control = bbr
# TCP Fast Open
net.ipv4.tcp_fastopen = 3
# Keepalive 空闲时间
net.ipv4.tcp_keepalive_time = 600
# Keepalive 探测间隔
net.ipv4.tcp_keepalive_intvl = 30
# Keepalive 探测次数
net.ipv4.tcp_keepalive_probes = 3
# 接收缓冲区最大值
net.core.rmem_max = 4194304
# 发送缓冲区最大值
net.core.wmem_max = 4194304
# TCP 读缓冲三元组
net.ipv4.tcp_rmem = 4096 87380 4194304
# TCP 写缓冲三元组
net.ipv4.tcp_wmem = 4096 65536 4194304
# 系统级最大句柄数
fs.file-max = 262144
EOF

# 尝试加载 tcp_bbr 模块（若内核支持）
modprobe tcp_bbr 2>/dev/null || true

# 立即应用内核参数
sysctl -p "$CONF_FILE" || sysctl --system

# 提升进程级文件描述符上限（需新开会话或重启服务生效）
cat <<'EOF' > /etc/security/limits.d/99-orvane.conf
* soft nofile 65535
* hard nofile 65535
root soft nofile 65535
root hard nofile 65535
EOF

echo "✅ orvane 高并发内核优化已应用！"
echo "提示：若通过 systemd 托管 orvane，请在 service 文件 [Service] 下添加 LimitNOFILE=65535 后执行 systemctl daemon-reload && systemctl restart orvane"
)SH";
  // The script's header has no time, unlike the file that Apply writes, so the same profile gives
  // the same text and can be compared whole.
  EXPECT_EQ(BuildKernelTuneScript(FindKernelProfile("balanced")), want);
}

TEST(KernelScriptTest, EachScriptCarriesItsProfilesOwnValues) {
  for (const KernelProfile& p : KernelProfiles()) {
    SCOPED_TRACE(std::string(p.id));
    const std::string script = BuildKernelTuneScript(p);
    // Includes the line break, so the profile's name must end the line.
    EXPECT_NE(script.find("# 预设档位: " + std::string(p.id) + " - " + std::string(p.name) + "\n"),
              std::string::npos);
    EXPECT_NE(script.find("# Profile: " + std::string(p.id) + "\n\n"), std::string::npos);
    // Each line is searched for on its own, so the sorted order of the map does no harm here; the
    // order of the lines is held by the byte-for-byte test.
    for (const auto& [key, value] : Values(p))
      EXPECT_NE(script.find("\n" + key + " = " + value + "\n"), std::string::npos) << key;
  }
}

}  // namespace
}  // namespace nabix::sitetools
