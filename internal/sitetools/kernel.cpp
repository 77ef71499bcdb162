/*
 * Compares the host's kernel settings with fixed profiles, applies a profile, undoes it, or
 * renders it as a shell script. kCatalogue and each profile's values run in parallel by index, and
 * inspection, tuning and the script all rely on that. InspectKernel only reads; Apply and Rollback
 * take mu_ and first ask EvaluateApplyCapability. These two work together through the snapshot
 * file: Apply saves the earlier values there before it changes anything, and Rollback writes them
 * back and removes the file. Paths come from HostEnv, while host name, CPU count, kernel release
 * and limits come from the running system.
 */
#include "internal/sitetools/kernel.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::sitetools {
namespace {

namespace fs = std::filesystem;
using R = KernelRule;

// The order is a contract: entry i here belongs to values[i] of each profile, so adding, removing
// or moving a row means doing the same in all profiles. The last column decides how a current
// value is judged: queue and buffer sizes pass when at least the target, timeouts and probe counts
// when at most the target, switches and names only when equal.
constexpr std::array<KernelSetting, kKernelSettingCount> kCatalogue = {{
    {"net.core.somaxconn", "连接队列与握手", "全连接队列上限",
     "控制 listen() 最大挂起连接数，防止高并发建连溢出丢包", R::kAtLeast},
    {"net.ipv4.tcp_max_syn_backlog", "连接队列与握手", "半连接队列容量",
     "SYN 请求队列长度，提升瞬间大量新连接接入能力", R::kAtLeast},
    {"net.core.netdev_max_backlog", "连接队列与握手", "网卡收包队列",
     "内核从网卡读取数据包的缓冲队列深度", R::kAtLeast},
    {"net.ipv4.tcp_syncookies", "连接队列与握手", "SYN Cookies 防护",
     "半连接队列满时启用 Cookie 防护，抵御 SYN Flood", R::kExact},
    {"net.ipv4.tcp_tw_reuse", "端口复用与 TIME_WAIT", "TIME_WAIT 复用",
     "允许将 TIME_WAIT 套接字安全复用于新的出向连接（安全替代 tw_recycle）", R::kExact},
    {"net.ipv4.ip_local_port_range", "端口复用与 TIME_WAIT", "本地临时端口范围",
     "扩大反代/上游请求可用本地端口数量，避免端口耗尽", R::kPortRange},
    {"net.ipv4.tcp_fin_timeout", "端口复用与 TIME_WAIT", "FIN_WAIT_2 超时",
     "缩短连接关闭等待时间（秒），加速释放套接字资源", R::kAtMost},
    {"net.ipv4.tcp_max_tw_buckets", "端口复用与 TIME_WAIT", "TIME_WAIT 桶上限",
     "控制并发 TIME_WAIT 连接上限，平衡高并发与内存占用", R::kAtLeast},
    {"net.core.default_qdisc", "拥塞控制与吞吐", "默认队列调度器",
     "配合 BBR 建议使用 fq（Fair Queue）降低队头延迟", R::kExact},
    {"net.ipv4.tcp_congestion_control", "拥塞控制与吞吐", "TCP 拥塞控制算法",
     "推荐 bbr，显著提升弱网与高并发场景吞吐和首字节响应", R::kExact},
    {"net.ipv4.tcp_fastopen", "拥塞控制与吞吐", "TCP Fast Open",
     "设为 3 同时启用客户端与服务端 TFO，减少握手往返", R::kExact},
    {"net.ipv4.tcp_keepalive_time", "拥塞控制与吞吐", "Keepalive 空闲时间",
     "缩短空闲连接保活探测触发时间（秒）", R::kAtMost},
    {"net.ipv4.tcp_keepalive_intvl", "拥塞控制与吞吐", "Keepalive 探测间隔",
     "保活探测失败后的重试间隔（秒）", R::kAtMost},
    {"net.ipv4.tcp_keepalive_probes", "拥塞控制与吞吐", "Keepalive 探测次数",
     "判定死连接前的最大探测次数，更快回收死连接", R::kAtMost},
    {"net.core.rmem_max", "拥塞控制与吞吐", "接收缓冲区最大值", "Socket 接收窗口上限（字节）",
     R::kAtLeast},
    {"net.core.wmem_max", "拥塞控制与吞吐", "发送缓冲区最大值", "Socket 发送窗口上限（字节）",
     R::kAtLeast},
    {"net.ipv4.tcp_rmem", "拥塞控制与吞吐", "TCP 读缓冲三元组", "min / default / max 自动调优范围",
     R::kTriple},
    {"net.ipv4.tcp_wmem", "拥塞控制与吞吐", "TCP 写缓冲三元组", "min / default / max 自动调优范围",
     R::kTriple},
    {"fs.file-max", "文件描述符", "系统级最大句柄数",
     "整个系统允许打开的最大文件/Socket 句柄数，防止 too many open files", R::kAtLeast},
}};

// Values are placed by position in kCatalogue: in "balanced" the first, 4096, is
// net.core.somaxconn, the sixth, "1024 65535", is the local port range, and the last, 262144, is
// fs.file-max.
constexpr std::array<KernelProfile, 3> kProfiles = {{
    {"balanced",
     "均衡标准（1-2核小内存）",
     "温和扩大连接队列并启用 BBR 与端口复用，适合入门云服务器",
     false,
     {"4096", "4096", "4096", "1", "1", "1024 65535", "20", "65536", "fq", "bbr", "3", "600", "30",
      "3", "4194304", "4194304", "4096 87380 4194304", "4096 65536 4194304", "262144"}},
    {"high_concurrency",
     "高并发 Web 推荐（2-8核）",
     "面向主力 Web 站点与 API 高并发接入，显著提升建连与短连接回收能力",
     true,
     {"32768", "16384", "16384", "1", "1", "1024 65535", "15", "262144", "fq", "bbr", "3", "600",
      "30", "3", "16777216", "16777216", "4096 87380 16777216", "4096 65536 16777216", "1048576"}},
    {"extreme",
     "极限高吞吐（大内存反代/压测）",
     "最大化连接队列、Socket 缓冲区与系统句柄上限，适合高带宽多核节点",
     false,
     {"65535", "65535", "32768", "1", "1", "1024 65535", "10", "524288", "fq", "bbr", "3", "300",
      "15", "3", "33554432", "33554432", "4096 131072 33554432", "4096 131072 33554432",
      "2097152"}},
}};

// FindKernelProfile falls back to index 1, so reordering the profiles without regard to the
// default ID breaks the build here instead of changing the fallback.
static_assert(kProfiles[1].id == kDefaultKernelProfile);

constexpr std::string_view kReasonNotRoot =
    "当前进程非 root 权限，无法直接写入 /proc/sys 与 /etc/sysctl.d，请下载优化脚本使用 sudo 执行";
constexpr std::string_view kReasonContainer =
    "检测到当前处于容器环境中，多数 /proc/sys "
    "内核参数与宿主机共享或为只读挂载，建议在宿主机执行导出脚本";
constexpr std::string_view kReasonNoSysctlD =
    "未检测到 /etc/sysctl.d 目录，建议使用导出脚本手动部署";

constexpr std::array<std::string_view, 4> kContainerCgroupMarks = {"docker", "kubepods", "lxc",
                                                                   "containerd"};

std::string NotLinuxReason(std::string_view os) {
  return fmt::format(
      "当前运行环境为 {}，无法直接修改 Linux 内核参数，可使用下方「生成/下载优化脚本」在目标 Linux "
      "宿主机执行",
      os);
}

bool IsLinux(const HostEnv& env) { return env.os == "linux"; }

bool IsRoot(const HostEnv& env) { return env.is_root ? env.is_root() : ::geteuid() == 0; }

// A small file's bytes; nothing when it cannot be read.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Read to the end instead of by size, since files under /proc report a size of 0. An empty file
  // gives an empty string, not nullopt.
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // Looks at the name itself, so a dangling link counts as present; ec keeps a failed lookup from
  // throwing.
  return fs::exists(fs::symlink_status(path, ec));
}

// The file of a catalogue setting: "net.core.somaxconn" is
// <proc>/sys/net/core/somaxconn.
std::string SettingPath(const HostEnv& env, std::string_view key) {
  // The key becomes a path as it stands, so callers pass catalogue keys or literals. Apply and
  // Rollback walk kCatalogue and only look keys up in the overrides or the snapshot.
  std::string rel(key);
  for (char& c : rel)
    if (c == '.') c = '/';
  return env.proc + "/sys/" + rel;
}

std::optional<std::string> ReadSetting(const HostEnv& env, std::string_view key) {
  std::optional<std::string> raw = ReadSmallFile(SettingPath(env, key));
  if (!raw) return std::nullopt;
  return NormalizeSysctlValue(*raw);
}

// Writes `value` and a line break into an existing setting's file; never
// creates one, never follows a link.
Error WriteSetting(const HostEnv& env, std::string_view key, std::string_view value) {
  const std::string path = SettingPath(env, key);
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errors::Errorf("open {}: {}", path, std::strerror(errno));
  std::string line = std::string(value) + "\n";
  // The kernel takes one write to a setting's file as one value, so the line goes out in a single
  // call and a short write is an error, not something to continue.
  ssize_t n = ::write(fd, line.data(), line.size());
  // Saved because close may overwrite errno before the message is built.
  int write_errno = errno;
  int closed = ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) {
    return errors::Errorf("write {}: {}", path, n < 0 ? std::strerror(write_errno) : "short write");
  }
  if (closed != 0) return errors::Errorf("close {}: {}", path, std::strerror(errno));
  return {};
}

// Creates the missing folders of `dir`, each with mode 0755.
Error MakeFolders(const fs::path& dir) {
  // Ends the recursion for a relative path: for "data" the parent is empty, which succeeds, and
  // then "data" itself is made.
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (Error err = MakeFolders(dir.parent_path()); err) return err;
  // EEXIST is accepted because another process may create the folder after the check above. The
  // chmod that follows is needed since the umask cuts the mode given to mkdir.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return errors::Errorf("mkdir {}: {}", dir.string(), std::strerror(errno));
  }
  ::chmod(dir.c_str(), 0755);
  return {};
}

// Writes `content` as the whole file with exactly `mode`, not following a
// link at its name.
Error WriteWholeFile(const std::string& path, std::string_view content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return errors::Errorf("open {}: {}", path, std::strerror(errno));
  Error err;
  // The mode given to open is cut by the umask and ignored for a file that already exists, so it
  // is set again on the descriptor.
  if (::fchmod(fd, mode) != 0) err = errors::Errorf("chmod {}: {}", path, std::strerror(errno));
  std::size_t done = 0;
  // A regular file may take the content in parts; done marks where the next write resumes. The
  // first error stops the loop, and a later close error does not replace it.
  while (!err && done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = errors::Errorf("write {}: {}", path, std::strerror(errno));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && !err) err = errors::Errorf("close {}: {}", path, std::strerror(errno));
  return err;
}

std::optional<int64_t> Number(std::string_view s) { return text::Atoi(s); }

bool MeetsRule(KernelRule rule, const std::string& current, std::string_view target) {
  switch (rule) {
    case R::kExact:
      // Compares text, so both sides need the spacing that NormalizeSysctlValue gives.
      return current == target;
    case R::kAtLeast:
    case R::kAtMost: {
      std::optional<int64_t> cur = Number(current), want = Number(target);
      // Text that is not a number fails the rule. With a target of 15, an at-most setting passes
      // at 10 and fails at 60.
      if (!cur || !want) return false;
      return rule == R::kAtLeast ? *cur >= *want : *cur <= *want;
    }
    case R::kTriple:
    case R::kPortRange: {
      std::vector<std::string> cur = text::Fields(current), want = text::Fields(target);
      const std::size_t n = rule == R::kTriple ? 3 : 2;
      // A value with too few or too many fields does not meet the rule, which also keeps the
      // indexes below in range.
      if (cur.size() != n || want.size() != n) return false;
      std::vector<int64_t> c, w;
      for (std::size_t i = 0; i < n; ++i) {
        std::optional<int64_t> a = Number(cur[i]), b = Number(want[i]);
        if (!a || !b) return false;
        c.push_back(*a);
        w.push_back(*b);
      }
      // The current range must contain the target: for "1024 65535", "1000 65535" passes and
      // "32768 60999" fails, as it starts too high. In a triple each of the three numbers must
      // reach its own target.
      if (rule == R::kPortRange) return c[0] <= w[0] && c[1] >= w[1];
      return c[0] >= w[0] && c[1] >= w[1] && c[2] >= w[2];
    }
  }
  return false;
}

KernelTCPStats ReadTCPStats(const HostEnv& env) {
  KernelTCPStats stats;
  for (const char* name : {"/net/tcp", "/net/tcp6"}) {
    std::optional<std::string> table = ReadSmallFile(env.proc + name);
    // A host without IPv6 has no tcp6 table; the other table still counts.
    if (!table) continue;
    std::istringstream lines(*table);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::vector<std::string> cols = text::Fields(line);
      if (cols.size() < 4) continue;
      ++stats.total;
      // The fourth column is the connection state in hex, upper-cased so that "0a" matches too.
      // States without a counter of their own still add to total.
      const std::string st = text::ToUpper(cols[3]);
      if (st == "01") ++stats.established;
      if (st == "06") ++stats.time_wait;
      if (st == "03") ++stats.syn_recv;
      if (st == "0A") ++stats.listen;
    }
  }
  return stats;
}

int64_t CountOpenFds(const HostEnv& env) {
  std::error_code ec;
  int64_t n = 0;
  // On the real /proc the count includes the descriptor this iteration holds open. An error ends
  // the loop with the count so far, 0 when the folder cannot be opened.
  for (fs::directory_iterator it(env.proc + "/self/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

int LogicalCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs the calling thread may run on, which can be fewer than the machine has. The
  // online count is the fallback when the call fails, and 1 when that is unknown too.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

std::string HostName() {
  char buf[256] = {};
  // The last byte of the zeroed buffer is held back, because a name that is cut may come without a
  // terminator.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string KernelRelease() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return u.release;
}

bool HasWord(std::string_view list, std::string_view word) {
  // Matches whole words: "bbr" is found in "reno cubic bbr" but not in "reno bbr2".
  for (const std::string& w : text::Fields(list))
    if (w == word) return true;
  return false;
}

std::string SnapshotText(const KernelBackupSnapshot& snap) {
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  // Walking the catalogue gives the file a fixed key order and drops keys outside it; settings
  // that could not be read are left out.
  for (const KernelSetting& s : kCatalogue) {
    auto it = snap.values.find(std::string(s.key));
    if (it != snap.values.end()) values[it->first] = it->second;
  }
  nlohmann::ordered_json doc = {
      {"profile", snap.profile}, {"created_at", snap.created_at}, {"values", values}};
  // The replace handler swaps invalid UTF-8 for a substitute character; the default one would
  // throw.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string ConfPath(const HostEnv& env) {
  return env.sysctl_d + "/" + std::string(kKernelConfName);
}

}  // namespace

const std::array<KernelSetting, kKernelSettingCount>& KernelCatalogue() { return kCatalogue; }

const std::array<KernelProfile, 3>& KernelProfiles() { return kProfiles; }

// An unknown or empty ID gives the default profile, not an error, so callers that report a profile
// use the returned ID. The reference stays valid for the life of the program.
const KernelProfile& FindKernelProfile(std::string_view id) {
  for (const KernelProfile& p : kProfiles)
    if (p.id == id) return p;
  return kProfiles[1];
}

// Makes values comparable as text: the kernel's "4096\t87380\t4194304\n" becomes "4096 87380
// 4194304". Only spaces and tabs are folded; a line break inside the value stays, and
// IsAcceptableSysctlValue then refuses it.
std::string NormalizeSysctlValue(std::string_view value) {
  const std::string trimmed = text::TrimSpace(value);
  std::string out;
  out.reserve(trimmed.size());
  for (char c : trimmed) {
    const bool blank = c == ' ' || c == '\t';
    if (blank && !out.empty() && out.back() == ' ') continue;
    out.push_back(blank ? ' ' : c);
  }
  return out;
}

// Apply and Rollback check this before a value reaches the kernel or the configuration file. Line
// breaks, "=" and "#" are refused, so a value cannot spill out of its own "key = value" line:
// "fq_codel" passes, "1\n2" does not.
bool IsAcceptableSysctlValue(std::string_view value) {
  if (value.empty() || value.size() > 128) return false;
  for (char c : value) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == ' ' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// No current value means the setting's file could not be read, which gives "unsupported" whatever
// the target. A key outside the catalogue is compared for equality.
std::string_view KernelParamStatus(std::string_view key, const std::optional<std::string>& current,
                                   std::string_view target) {
  if (!current) return "unsupported";
  KernelRule rule = R::kExact;
  for (const KernelSetting& s : kCatalogue)
    if (s.key == key) rule = s.rule;
  return MeetsRule(rule, *current, target) ? "ok" : "needs_tune";
}

bool InContainer(const HostEnv& env) {
  if (Exists(env.root + "/.dockerenv") || Exists(env.root + "/run/.containerenv")) return true;
  if (std::optional<std::string> environ = ReadSmallFile(env.proc + "/1/environ")) {
    std::string_view rest = *environ;
    // The entries are separated by NUL bytes and checked one by one, so the mark counts only at
    // the start of an entry and not inside another variable's value. The last entry may lack its
    // NUL, which ends the loop.
    while (!rest.empty()) {
      std::size_t end = rest.find('\0');
      std::string_view entry = rest.substr(0, end);
      if (entry.starts_with("container=")) return true;
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  if (std::optional<std::string> cgroup = ReadSmallFile(env.proc + "/1/cgroup")) {
    // A mark counts anywhere in the text, so both "/docker/<id>" and "/kubepods.slice/..." match.
    for (std::string_view mark : kContainerCgroupMarks)
      if (cgroup->find(mark) != std::string::npos) return true;
  }
  return false;
}

// The first failed check gives the reason, so the order decides what the user reads: the wrong
// system comes before missing rights, then the container, then the missing folder. The same answer
// fills the report and gates Apply and Rollback.
ApplyCapability EvaluateApplyCapability(const HostEnv& env) {
  if (!IsLinux(env)) return {false, NotLinuxReason(env.os)};
  if (!IsRoot(env)) return {false, std::string(kReasonNotRoot)};
  if (InContainer(env)) return {false, std::string(kReasonContainer)};
  std::error_code ec;
  if (!fs::is_directory(env.sysctl_d, ec)) return {false, std::string(kReasonNoSysctlD)};
  return {true, ""};
}

// The snapshot counts as a whole or not at all: text that is not a JSON object, or a field of the
// wrong type, gives nullopt just like a missing file, and Apply then takes a new one. A field that
// is absent or null just stays empty.
std::optional<KernelBackupSnapshot> ReadKernelBackup(const HostEnv& env) {
  std::optional<std::string> raw = ReadSmallFile(env.snapshot_path);
  if (!raw) return std::nullopt;
  Result<nlohmann::json> doc = json::Parse(*raw);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  KernelBackupSnapshot snap;
  const std::array<std::pair<const char*, std::string*>, 2> texts = {
      {{"profile", &snap.profile}, {"created_at", &snap.created_at}}};
  for (auto [key, out] : texts) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  if (auto it = doc->find("values"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    for (const auto& [key, value] : it->items()) {
      if (!value.is_string()) return std::nullopt;
      snap.values[key] = value.get<std::string>();
    }
  }
  return snap;
}

// Has no error result: what cannot be read keeps its default in the report. An unknown profile_id
// shows up as the default profile's ID in active_profile.
KernelReport InspectKernel(const HostEnv& env, std::string_view profile_id) {
  const KernelProfile& profile = FindKernelProfile(profile_id);
  const ApplyCapability capability = EvaluateApplyCapability(env);
  KernelReport r;
  r.os = env.os;
  r.arch = BuildArch();
  r.hostname = HostName();
  r.num_cpu = LogicalCPUs();
  r.is_linux = IsLinux(env);
  r.can_apply = capability.can_apply;
  r.can_apply_reason = capability.reason;
  r.active_profile = std::string(profile.id);
  if (r.is_linux) {
    r.kernel_release = KernelRelease();
    r.is_root = IsRoot(env);
    r.in_container = InContainer(env);
    r.available_cc = ReadSetting(env, "net.ipv4.tcp_available_congestion_control").value_or("");
    r.bbr_supported = HasWord(r.available_cc, "bbr");
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
      r.rlimit_soft = static_cast<uint64_t>(lim.rlim_cur);
      r.rlimit_hard = static_cast<uint64_t>(lim.rlim_max);
    }
    r.open_fds = CountOpenFds(env);
    r.tcp_stats = ReadTCPStats(env);
  }
  for (std::size_t i = 0; i < kCatalogue.size(); ++i) {
    const KernelSetting& s = kCatalogue[i];
    KernelParamItem item{.key = std::string(s.key),
                         .group = std::string(s.group),
                         .label = std::string(s.label),
                         .description = std::string(s.description),
                         .current_value = "-",
                         .target_value = std::string(profile.values[i]),
                         .status = "unavailable"};
    // Off Linux the item keeps "-" and "unavailable". On Linux a setting that cannot be read keeps
    // "-" but becomes "unsupported", and only "ok" adds to tuned_count.
    if (r.is_linux) {
      std::optional<std::string> current = ReadSetting(env, s.key);
      item.status = std::string(KernelParamStatus(s.key, current, item.target_value));
      if (current) item.current_value = *current;
      if (item.status == "ok") ++r.tuned_count;
    }
    r.params.push_back(std::move(item));
  }
  if (std::optional<KernelBackupSnapshot> snap = ReadKernelBackup(env)) {
    r.has_backup = true;
    r.backup_time = snap->created_at;
  }
  return r;
}

// Works in a fixed order: check, snapshot, live values, configuration file, then sysctl -p on that
// file. The lock keeps another Apply or a Rollback on this object from mixing with these steps.
Result<KernelApplyResult> KernelTuner::Apply(const KernelApplyInput& in) {
  std::lock_guard lock(mu_);
  const ApplyCapability capability = EvaluateApplyCapability(env_);
  if (!capability.can_apply) return errors::New(errors::Kind::kInvalid, capability.reason);
  const KernelProfile& profile = FindKernelProfile(in.profile);

  // An existing snapshot is kept, so it holds the values from before the first Apply: if somaxconn
  // goes from 128 to 4096 and then to 32768, Rollback returns to 128. It has to be taken before
  // the loop below changes the values.
  if (!ReadKernelBackup(env_)) {
    KernelBackupSnapshot snap{.profile = std::string(profile.id),
                              .created_at = timefmt::FormatRFC3339(timefmt::Now())};
    for (const KernelSetting& s : kCatalogue)
      if (std::optional<std::string> v = ReadSetting(env_, s.key))
        snap.values[std::string(s.key)] = *v;
    // A snapshot that cannot be written does not stop the tuning.
    if (!MakeFolders(fs::path(env_.snapshot_path).parent_path())) {
      (void)WriteWholeFile(env_.snapshot_path, SnapshotText(snap), 0600);
    }
  }

  KernelApplyResult result;
  result.conf_path = ConfPath(env_);
  std::string conf = fmt::format("# Managed by orvane\n# Profile: {} ({})\n\n", profile.id,
                                 timefmt::FormatRFC3339(timefmt::Now()));
  for (std::size_t i = 0; i < kCatalogue.size(); ++i) {
    const std::string key(kCatalogue[i].key);
    std::string target(profile.values[i]);
    // A blank override counts as none and leaves the profile's value in place.
    if (auto it = in.overrides.find(key);
        it != in.overrides.end() && !text::TrimSpace(it->second).empty()) {
      target = NormalizeSysctlValue(it->second);
    }
    // An unacceptable value is not written at all, as the test stops there; otherwise an Error
    // from WriteSetting counts as true. Skipped keys stay out of conf, so the sysctl -p run below
    // does not trip over a setting this kernel lacks.
    if (!IsAcceptableSysctlValue(target) || WriteSetting(env_, key, target)) {
      result.skipped.push_back(key);
      continue;
    }
    ++result.applied_count;
    conf += key + " = " + target + "\n";
  }

  // A failure here or in sysctl leaves the live values already written in force; a snapshot, if
  // there is one, stays for Rollback.
  if (Error err = WriteWholeFile(result.conf_path, conf, 0644); err) {
    return errors::New(errors::Kind::kInternal, "写入 sysctl 持久化文件失败: " + err.message());
  }
  const std::vector<std::string> args = {"-p", result.conf_path};
  CommandResult ran = env_.run ? env_.run(std::string(kSysctlProgram), args, kSysctlLimit)
                               : RunCommand(std::string(kSysctlProgram), args, kSysctlLimit);
  result.output = text::TrimSpace(ran.output);
  // Set for a non-zero exit, a failed start and a run past the limit alike, so the program's
  // output goes into the message too.
  if (ran.error) {
    return errors::New(errors::Kind::kInternal, fmt::format("执行 sysctl -p 失败: {} ({})",
                                                            ran.error.message(), result.output));
  }
  return result;
}

Result<int> KernelTuner::Rollback() {
  std::lock_guard lock(mu_);
  const ApplyCapability capability = EvaluateApplyCapability(env_);
  if (!capability.can_apply) return errors::New(errors::Kind::kInvalid, capability.reason);
  std::optional<KernelBackupSnapshot> snap = ReadKernelBackup(env_);
  if (!snap) return errors::New(errors::Kind::kInvalid, std::string(kMsgNoKernelSnapshot));
  int restored = 0;
  // Driven by the catalogue, so other keys in the snapshot are ignored. Settings without a saved
  // value keep the current one, and a failed write only leaves the count lower.
  for (const KernelSetting& s : kCatalogue) {
    auto it = snap->values.find(std::string(s.key));
    if (it == snap->values.end() || !IsAcceptableSysctlValue(it->second)) continue;
    if (!WriteSetting(env_, s.key, it->second)) ++restored;
  }
  std::error_code ec;
  // Without the configuration file the tuned values do not return at the next boot; without the
  // snapshot the next Apply records fresh values. ec lets either file be missing already.
  fs::remove(ConfPath(env_), ec);
  fs::remove(env_.snapshot_path, ec);
  return restored;
}

// Builds text only and touches nothing on this host, so it works on any system. The paths are
// fixed because the script runs on another machine, where HostEnv does not apply.
std::string BuildKernelTuneScript(const KernelProfile& profile) {
  std::string s;
  s += "#!/usr/bin/env bash\n";
  s += "# orvane Linux 高并发内核优化脚本\n";
  s += fmt::format("# 预设档位: {} - {}\n", profile.id, profile.name);
  // From here a failing command ends the script, which is why steps that may fail carry their own
  // "||".
  s += "set -euo pipefail\n\n";
  s += "if [ \"$(id -u)\" -ne 0 ]; then\n  echo \"请使用 root 或 sudo 运行此脚本\" >&2\n  exit "
       "1\nfi\n\n";
  s += "CONF_FILE=\"/etc/sysctl.d/99-orvane-concurrency.conf\"\n";
  // The date is taken when the script runs. The name ends in digits and not in .conf, so sysctl
  // --system does not load the backup.
  s += "BACKUP_FILE=\"/etc/sysctl.d/99-orvane-concurrency.bak.$(date +%Y%m%d%H%M%S)\"\n\n";
  s += "if [ -f \"$CONF_FILE\" ]; then\n  cp \"$CONF_FILE\" \"$BACKUP_FILE\"\n"
       "  echo \"已备份原有配置至 $BACKUP_FILE\"\nfi\n\n";
  // The quoted 'EOF' turns off shell expansion, so the lines land in the file exactly as built
  // here.
  s += "cat <<'EOF' > \"$CONF_FILE\"\n";
  s += "# Managed by orvane\n";
  s += fmt::format("# Profile: {}\n\n", profile.id);
  for (std::size_t i = 0; i < kCatalogue.size(); ++i) {
    s += fmt::format("# {}\n{} = {}\n", kCatalogue[i].label, kCatalogue[i].key, profile.values[i]);
  }
  s += "EOF\n\n";
  s += "# 尝试加载 tcp_bbr 模块（若内核支持）\n";
  // Loaded before the settings, since a kernel with bbr as a module may refuse it as congestion
  // control until then; "|| true" lets a kernel without the module go on.
  s += "modprobe tcp_bbr 2>/dev/null || true\n\n";
  s += "# 立即应用内核参数\n";
  // sysctl -p returns an error when a key is refused; the script then loads all system
  // configuration and ends only if that fails too.
  s += "sysctl -p \"$CONF_FILE\" || sysctl --system\n\n";
  s += "# 提升进程级文件描述符上限（需新开会话或重启服务生效）\n";
  s += "cat <<'EOF' > /etc/security/limits.d/99-orvane.conf\n";
  // Root has lines of its own because the "*" entry does not cover it.
  s += "* soft nofile 65535\n* hard nofile 65535\nroot soft nofile 65535\nroot hard nofile 65535\n";
  s += "EOF\n\n";
  s += "echo \"✅ orvane 高并发内核优化已应用！\"\n";
  s += "echo \"提示：若通过 systemd 托管 orvane，请在 service 文件 [Service] 下添加 "
       "LimitNOFILE=65535 后执行 systemctl daemon-reload && systemctl restart orvane\"\n";
  return s;
}

}  // namespace nabix::sitetools
