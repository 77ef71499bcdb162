// A Linux host in a temporary tree for the kernel tuning tests: the 19
// settings under <proc>/sys with a stock kernel's values (written as the
// kernel writes them, tabs and a final line break), an empty settings
// folder, no snapshot, root rights, no container marks, and a command runner
// that records each call and answers with `answer`.
//
//   testsupport::FakeKernelHost host;
//   sitetools::KernelTuner tuner(host.env);
//   host.Setting("net.core.somaxconn");  // "4096\n"
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/sitetools/host_env.h"
#include "tests/support/temp_dir.h"

namespace nabix::testsupport {

class FakeKernelHost {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    std::chrono::seconds limit{0};
  };

  // A stock kernel's values, before any tuning.
  static const std::map<std::string, std::string>& StockValues() {
    static const std::map<std::string, std::string> values = {
        {"net.core.somaxconn", "4096"},
        {"net.ipv4.tcp_max_syn_backlog", "1024"},
        {"net.core.netdev_max_backlog", "1000"},
        {"net.ipv4.tcp_syncookies", "1"},
        {"net.ipv4.tcp_tw_reuse", "2"},
        {"net.ipv4.ip_local_port_range", "32768\t60999"},
        {"net.ipv4.tcp_fin_timeout", "60"},
        {"net.ipv4.tcp_max_tw_buckets", "262144"},
        {"net.core.default_qdisc", "fq_codel"},
        {"net.ipv4.tcp_congestion_control", "cubic"},
        {"net.ipv4.tcp_fastopen", "1"},
        {"net.ipv4.tcp_keepalive_time", "7200"},
        {"net.ipv4.tcp_keepalive_intvl", "75"},
        {"net.ipv4.tcp_keepalive_probes", "9"},
        {"net.core.rmem_max", "212992"},
        {"net.core.wmem_max", "212992"},
        {"net.ipv4.tcp_rmem", "4096\t131072\t6291456"},
        {"net.ipv4.tcp_wmem", "4096\t16384\t4194304"},
        {"fs.file-max", "9223372036854775807"},
    };
    return values;
  }

  FakeKernelHost() : state_(std::make_shared<State>()) {
    env.os = "linux";
    env.root = dir.File("root");
    env.proc = dir.File("proc");
    env.sysctl_d = dir.File("etc/sysctl.d");
    env.snapshot_path = dir.File("data/sysctl_backup.json");
    env.is_root = [] { return true; };
    env.run = [state = state_](const std::string& program, const std::vector<std::string>& args,
                               std::chrono::seconds limit) {
      std::lock_guard lock(state->mu);
      state->calls.push_back({program, args, limit});
      return state->answer;
    };
    std::filesystem::create_directories(env.root);
    std::filesystem::create_directories(env.sysctl_d);
    for (const auto& [key, value] : StockValues()) SetSetting(key, value);
    SetSetting("net.ipv4.tcp_available_congestion_control", "reno cubic");
  }

  // The file of a setting.
  std::string SettingPath(std::string key) const {
    for (char& c : key)
      if (c == '.') c = '/';
    return env.proc + "/sys/" + key;
  }
  // Writes a running value as the kernel shows it (with a line break).
  void SetSetting(const std::string& key, const std::string& value) const {
    WriteText(SettingPath(key), value + "\n");
  }
  // A setting's file as it is now.
  std::string Setting(const std::string& key) const { return ReadText(SettingPath(key)); }
  void RemoveSetting(const std::string& key) const { std::filesystem::remove(SettingPath(key)); }

  std::string ConfPath() const { return env.sysctl_d + "/99-orvane-concurrency.conf"; }

  // What the runner answers from now on.
  void Answer(sitetools::CommandResult answer) const {
    std::lock_guard lock(state_->mu);
    state_->answer = std::move(answer);
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(state_->mu);
    return state_->calls;
  }

  TempDir dir;
  sitetools::HostEnv env;

 private:
  struct State {
    std::mutex mu;
    std::vector<Call> calls;                          // guarded by mu
    sitetools::CommandResult answer{.exit_code = 0};  // guarded by mu
  };
  std::shared_ptr<State> state_;
};

}  // namespace nabix::testsupport
