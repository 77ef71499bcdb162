// Kernel tuning for Linux hosts that serve many connections at once: 19
// network and file-handle settings of the running kernel beside the targets
// of three profiles; applying a profile (the running values and a settings
// file for `sysctl -p`), rolling it back from a snapshot taken before the
// first tuning, and a shell script that does the same work by hand.
// Namespace nabix::sitetools. Every path comes from a HostEnv, so tests run
// all of it over a temporary tree.
//
// What a change may touch, and nothing else:
//   - a catalogue setting's file under <proc>/sys ("net.core.somaxconn" is
//     <proc>/sys/net/core/somaxconn), an existing file only, with a value
//     that passes IsAcceptableSysctlValue;
//   - the settings file <sysctl_d>/99-orvane-concurrency.conf (0644) and the
//     snapshot at HostEnv::snapshot_path (0600, its missing folders 0755);
//   - one command: /sbin/sysctl -p <settings file>, an argument list run
//     without a shell, stopped after 10 seconds.
// When EvaluateApplyCapability says no, apply and rollback touch nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/sitetools/host_env.h"

namespace nabix::sitetools {

inline constexpr std::size_t kKernelSettingCount = 19;
inline constexpr std::string_view kDefaultKernelProfile = "high_concurrency";
inline constexpr std::string_view kKernelConfName = "99-orvane-concurrency.conf";
inline constexpr std::string_view kSysctlProgram = "/sbin/sysctl";
inline constexpr std::chrono::seconds kSysctlLimit{10};

inline constexpr std::string_view kMsgNoKernelSnapshot = "未找到优化前快照，无需回滚";

// How a running value meets a setting's target (KernelParamStatus).
enum class KernelRule { kExact, kAtLeast, kAtMost, kTriple, kPortRange };

// One entry of the catalogue.
struct KernelSetting {
  std::string_view key, group, label, description;
  KernelRule rule;
};

// A tuning profile; `values[i]` is the target of the catalogue's entry i.
struct KernelProfile {
  std::string_view id, name, description;
  bool recommended = false;
  std::array<std::string_view, kKernelSettingCount> values;
};

// The 19 settings, in the order of every list and file.
const std::array<KernelSetting, kKernelSettingCount>& KernelCatalogue();
// "balanced", "high_concurrency" (recommended) and "extreme", in that order.
const std::array<KernelProfile, 3>& KernelProfiles();
// The profile whose id is exactly `id`; "high_concurrency" when none is.
const KernelProfile& FindKernelProfile(std::string_view id);

// White space trimmed at both ends and each run of blanks and tabs inside
// made one blank: "4096\t87380\t16777216" is "4096 87380 16777216". A line
// break inside stays, so that the value rule refuses it.
std::string NormalizeSysctlValue(std::string_view value);
// 1 to 128 bytes of ASCII letters, digits, blanks, "_" and "-".
bool IsAcceptableSysctlValue(std::string_view value);

// How a running value compares with a target, by the setting's rule: equal
// for flags and names (syncookies, tw_reuse, fastopen, default_qdisc,
// congestion_control); at least the target for queues, buffers and handles;
// at most for fin_timeout and the keepalive settings; each of the three
// numbers at least the target's for tcp_rmem and tcp_wmem; a port range
// that holds the target's. "ok" or "needs_tune"; "unsupported" when the
// kernel lacks the setting (`current` empty). A value that is not the
// number(s) the rule needs is "needs_tune"; a key outside the catalogue is
// compared for equality.
std::string_view KernelParamStatus(std::string_view key, const std::optional<std::string>& current,
                                   std::string_view target);

// The capability rule; the first test that fails gives the reason: not
// Linux, not root, in a container, no settings folder.
struct ApplyCapability {
  bool can_apply = false;
  std::string reason;  // empty when can_apply
};
ApplyCapability EvaluateApplyCapability(const HostEnv& env);

// Whether the process runs in a container: <root>/.dockerenv,
// <root>/run/.containerenv, a "container=" entry in <proc>/1/environ, or
// "docker", "kubepods", "lxc" or "containerd" in <proc>/1/cgroup.
bool InContainer(const HostEnv& env);

// The snapshot taken before the first tuning.
struct KernelBackupSnapshot {
  std::string profile;
  std::string created_at;                     // local time, RFC 3339
  std::map<std::string, std::string> values;  // setting key to value
};
// The snapshot file's contents; nothing when it is missing or is not a JSON
// object of that shape.
std::optional<KernelBackupSnapshot> ReadKernelBackup(const HostEnv& env);

struct KernelTCPStats {
  int64_t established = 0, time_wait = 0, syn_recv = 0, listen = 0, total = 0;
};

struct KernelParamItem {
  std::string key, group, label, description;
  std::string current_value;  // normalised; "-" when unsupported or not Linux
  std::string target_value;
  std::string status;  // "ok", "needs_tune", "unsupported" or "unavailable"
};

// The report of InspectKernel. On a host that is not Linux the Linux-only
// facts are false, zero or empty and every row is "-" and "unavailable".
struct KernelReport {
  std::string os, arch, kernel_release, hostname;
  int num_cpu = 0;
  bool is_linux = false, is_root = false, in_container = false, can_apply = false;
  std::string can_apply_reason;
  bool bbr_supported = true;
  std::string available_cc;
  uint64_t rlimit_soft = 0, rlimit_hard = 0;
  int64_t open_fds = 0;
  KernelTCPStats tcp_stats;
  bool has_backup = false;
  std::string backup_time;
  std::string active_profile;
  int tuned_count = 0;
  std::vector<KernelParamItem> params;  // one per catalogue entry, in order
};

// Reads the host as `env` describes it and compares it with the profile
// (FindKernelProfile). Reads only: safe on the real host.
KernelReport InspectKernel(const HostEnv& env, std::string_view profile_id);

struct KernelApplyInput {
  std::string profile;
  std::map<std::string, std::string> overrides;  // setting key to value
};

struct KernelApplyResult {
  int applied_count = 0;
  std::vector<std::string> skipped;  // catalogue keys, in order
  std::string conf_path;
  std::string output;  // the reload's combined output, trimmed
};

// Applies and rolls back, one at a time. One tuner serves the route table;
// its lock keeps an apply from taking its snapshot while another changes
// the kernel.
class KernelTuner {
 public:
  explicit KernelTuner(HostEnv env) : env_(std::move(env)) {}
  KernelTuner(const KernelTuner&) = delete;
  KernelTuner& operator=(const KernelTuner&) = delete;

  // The capability's reason (kind invalid) when it says no. Otherwise: the
  // snapshot when none can be read (its failures ignored); per catalogue
  // key the profile's target, or a non-blank override normalised, written
  // when acceptable, else skipped (as is a failed write); the settings file
  // with the applied entries only ("写入 sysctl 持久化文件失败: <cause>");
  // then sysctl -p on it ("执行 sysctl -p 失败: <cause> (<output>)"). Those
  // two failures have kind internal.
  Result<KernelApplyResult> Apply(const KernelApplyInput& in);

  // The capability's reason, or kMsgNoKernelSnapshot, with kind invalid.
  // Otherwise writes back each catalogue key's snapshot value that passes
  // the value rule, deletes the settings file and the snapshot, and returns
  // how many writes succeeded.
  Result<int> Rollback();

  const HostEnv& env() const { return env_; }

 private:
  const HostEnv env_;
  std::mutex mu_;  // held through each Apply and Rollback
};

// The script for the profile: it writes the same settings file as Apply
// with the profile's own values, loads it and raises the open-file limits.
std::string BuildKernelTuneScript(const KernelProfile& profile);

}  // namespace nabix::sitetools
