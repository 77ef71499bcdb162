// The permission-gated host services a sandbox mounts on the CMS object,
// and the text form of logged values. The rest of the host interface (the
// registration functions, Storage, Log, console) is installed by the
// sandbox itself (host_api.cpp), with CMS.Http (host_http.h) and CMS.AI
// (host_ai.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/js/js.h"

namespace nabix::plugin {

struct HostContext;

// A service that adds its members to CMS when the manifest grants its
// permission (or "*"); an empty permission means always.
class HostService {
 public:
  virtual ~HostService() = default;
  virtual void Mount(const HostContext& host, js::ObjectSpec& target) const = 0;
  virtual std::string_view Name() const = 0;
  virtual std::string_view Permission() const = 0;
};

// CMS.DB with Exec, Query and BatchExec on the plugin's own database
// (storage.h). Without a storage manager every member throws "Plugin
// storage manager is unavailable"; a failure throws "CMS.DB.<member>
// failed: <cause>".
class HostDBService final : public HostService {
 public:
  void Mount(const HostContext& host, js::ObjectSpec& target) const override;
  std::string_view Name() const override { return "DB"; }
  std::string_view Permission() const override { return "db"; }
};

// The fixed list of services, in mounting order.
const std::vector<const HostService*>& HostServices();
void MountHostServices(const HostContext& host, js::ObjectSpec& target);

// The values in their default text forms, a space between two neighbours
// only when neither is text: integers in decimal, doubles in the shortest
// form that reads back exactly (exponent form below 1e-4 and from 1e21, as
// "1e+21", "1e-05"), booleans true/false, null "<nil>", lists "[a b]",
// maps "map[a:1 b:2]" in key order. So 'a','b',1,2,'count',5 gives
// "ab1 2count5".
std::string SprintValues(const std::vector<js::HostValue>& values);

}  // namespace nabix::plugin
