// The kernel tuning routes, on the "/tools" group (admin only):
//   GET  /tools/kernel/inspect?profile=   the report (sitetools::InspectKernel)
//   POST /tools/kernel/apply              {"profile":…, "overrides":{key:value}}
//   POST /tools/kernel/rollback
//   GET  /tools/kernel/script?profile=&format=
// A refusal of apply or rollback answers 400 with its reason; a failed
// settings file or reload 500 with its message.
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/platform/http/context.h"
#include "internal/platform/text/text.h"
#include "internal/sitetools/kernel.h"
#include "internal/web/controllers/admin/tools_routes.h"
#include "internal/web/reply.h"

namespace nabix::admin {
namespace {

using OrderedJSON = nlohmann::ordered_json;
namespace reply = web::reply;

// Inspect and Script share this, so for both a missing, empty or all-blank "profile" selects the
// default profile: "?profile=%20" trims to "" and yields kDefaultKernelProfile. Apply takes its
// profile from the body and gets no such default here.
std::string ProfileQuery(const http::Context& ctx) {
  std::string id = text::TrimSpace(ctx.query("profile"));
  return id.empty() ? std::string(sitetools::kDefaultKernelProfile) : id;
}

// A profile's values are positional: p.values[i] belongs to catalogue[i].key, so both must keep
// the same order and length. The ordered JSON type keeps the keys in catalogue order in the
// answer.
OrderedJSON ProfileJSON(const sitetools::KernelProfile& p) {
  OrderedJSON values = OrderedJSON::object();
  const auto& catalogue = sitetools::KernelCatalogue();
  for (std::size_t i = 0; i < catalogue.size(); ++i) values[catalogue[i].key] = p.values[i];
  OrderedJSON out = {{"id", p.id}, {"name", p.name}, {"description", p.description}};
  // The key is present only when true; clients must read its absence as false.
  if (p.recommended) out["recommended"] = true;
  out["values"] = std::move(values);
  return out;
}

// Joins two sources: the report of this host in r, and the fixed profile list, which is sent whole
// whichever profile was asked for. Each nested brace pair becomes one object member, in the order
// written.
OrderedJSON ReportJSON(const sitetools::KernelReport& r) {
  OrderedJSON profiles = OrderedJSON::array();
  for (const sitetools::KernelProfile& p : sitetools::KernelProfiles())
    profiles.push_back(ProfileJSON(p));
  OrderedJSON params = OrderedJSON::array();
  for (const sitetools::KernelParamItem& item : r.params) {
    params.push_back({{"key", item.key},
                      {"group", item.group},
                      {"label", item.label},
                      {"description", item.description},
                      {"current_value", item.current_value},
                      {"target_value", item.target_value},
                      {"status", item.status}});
  }
  return {{"os", r.os},
          {"arch", r.arch},
          {"kernel_release", r.kernel_release},
          {"hostname", r.hostname},
          {"num_cpu", r.num_cpu},
          {"is_linux", r.is_linux},
          {"is_root", r.is_root},
          {"in_container", r.in_container},
          {"can_apply", r.can_apply},
          {"can_apply_reason", r.can_apply_reason},
          {"bbr_supported", r.bbr_supported},
          {"available_cc", r.available_cc},
          {"rlimit_soft", r.rlimit_soft},
          {"rlimit_hard", r.rlimit_hard},
          {"open_fds", r.open_fds},
          {"tcp_stats",
           {{"established", r.tcp_stats.established},
            {"time_wait", r.tcp_stats.time_wait},
            {"syn_recv", r.tcp_stats.syn_recv},
            {"listen", r.tcp_stats.listen},
            {"total", r.tcp_stats.total}}},
          {"has_backup", r.has_backup},
          {"backup_time", r.backup_time},
          {"active_profile", r.active_profile},
          {"tuned_count", r.tuned_count},
          {"total_count", r.params.size()},
          {"profiles", std::move(profiles)},
          {"params", std::move(params)}};
}

// The body as the apply form; a body that is not that form counts as empty.
sitetools::KernelApplyInput ApplyInput(http::Context& ctx) {
  // Every early return gives a fresh empty form, not the part read so far, so a malformed body
  // never reaches the tuner half filled.
  Result<nlohmann::json> body = ctx.bind_json();
  if (!body.ok() || !body->is_object()) return {};
  sitetools::KernelApplyInput in;
  // A missing or null member leaves the field at its initial value; only a present value of the
  // wrong type voids the form.
  if (auto it = body->find("profile"); it != body->end() && !it->is_null()) {
    if (!it->is_string()) return {};
    in.profile = it->get<std::string>();
  }
  if (auto it = body->find("overrides"); it != body->end() && !it->is_null()) {
    if (!it->is_object()) return {};
    for (const auto& [key, value] : it->items()) {
      // Override values must be JSON strings. With {"profile":"x","overrides":{"a":"1","b":2}} the
      // number 2 discards "a" and the profile too.
      if (!value.is_string()) return {};
      in.overrides[key] = value.get<std::string>();
    }
  }
  return in;
}

// One instance serves all four routes, and the tuner is its only state.
class KernelTools {
 public:
  explicit KernelTools(sitetools::HostEnv env) : tuner_(std::move(env)) {}

  void Inspect(http::Context& ctx) {
    // Uses the tuner's own environment, so the report describes the same host that Apply and
    // Rollback work on.
    reply::OK(ctx, ReportJSON(sitetools::InspectKernel(tuner_.env(), ProfileQuery(ctx))));
  }

  void Apply(http::Context& ctx) {
    Result<sitetools::KernelApplyResult> done = tuner_.Apply(ApplyInput(ctx));
    // The result holds a value only on success, so the error branch must return before done is
    // dereferenced.
    if (!done.ok()) {
      return reply::Message(ctx, reply::StatusFor(done.error()), done.error().message());
    }
    reply::OK(ctx, {{"applied_count", done->applied_count},
                    {"skipped", done->skipped},
                    {"conf_path", done->conf_path},
                    {"output", done->output}});
  }

  void Rollback(http::Context& ctx) {
    Result<int> restored = tuner_.Rollback();
    if (!restored.ok()) {
      return reply::Message(ctx, reply::StatusFor(restored.error()), restored.error().message());
    }
    reply::OK(ctx, {{"restored_count", *restored}});
  }

  void Script(http::Context& ctx) {
    const sitetools::KernelProfile& profile = sitetools::FindKernelProfile(ProfileQuery(ctx));
    std::string script = sitetools::BuildKernelTuneScript(profile);
    // Only the exact text "json" selects the JSON answer; an absent or other format, "JSON"
    // included, sends the script as a download.
    if (ctx.query("format") == "json") {
      return reply::OK(ctx, {{"profile", profile.id}, {"script", std::move(script)}});
    }
    ctx.set_status(200);
    // The file name takes the id of the profile found, not the raw query text, so the header
    // carries only a known profile's id.
    ctx.set_header("Content-Disposition",
                   "attachment; filename=\"orvane-kernel-" + std::string(profile.id) + ".sh\"");
    ctx.set_content_type("text/x-shellscript; charset=utf-8");
    ctx.write(script);
  }

 private:
  sitetools::KernelTuner tuner_;
};

}  // namespace

void RegisterKernelTools(http::Routes& tools, const ToolsServices& services) {
  // The host environment is copied into the tuner, so services.host is needed only during this
  // call; null selects the real host.
  auto c = std::make_shared<KernelTools>(services.host != nullptr ? *services.host
                                                                  : sitetools::HostEnv::Real());
  // Each handler captures its own copy of the shared pointer, which keeps the KernelTools object
  // alive after this function returns, until the last handler is gone. Capturing c by reference
  // would leave the handlers dangling.
  auto bind = [c](void (KernelTools::*handler)(http::Context&)) {
    return http::Handler([c, handler](http::Context& ctx) { ((*c).*handler)(ctx); });
  };
  tools.get("/kernel/inspect", bind(&KernelTools::Inspect));
  tools.post("/kernel/apply", bind(&KernelTools::Apply));
  tools.post("/kernel/rollback", bind(&KernelTools::Rollback));
  tools.get("/kernel/script", bind(&KernelTools::Script));
}

}  // namespace nabix::admin
