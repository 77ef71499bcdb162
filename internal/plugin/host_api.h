// The host interface a backend script sees: the CMS object, which the
// sandbox builds before the script runs (Sandbox::InjectHostAPI, with
// console), and the text form of logged values.
//
// Permissions: each member of CMS is declared once, in host_api.cpp's table
// of CMS members, with the permission word it needs (manifest.h) and what a
// plugin whose manifest grants neither that word nor "*" gets instead.
// MountCMSMembers is the one gate that reads those declarations; the members
// themselves check no permission. A refused member is either left out (CMS.DB
// is then not defined at all) or mounted with the same names, every function
// throwing its refusal when called, before it reads an argument: "Permission
// denied: '<word>' permission required" for storage and http (CMS.Storage,
// CMS.Http, CMS.GoogleIndexing, CMS.IndexNow), the same followed by " in
// plugin.json" for events (CMS.RegisterBatchHook), ai (CMS.AI) and media
// (CMS.Media); CMS.AI.IsEnabled answers false instead. A sandbox's manifest
// never changes, so a refusal settled at mount holds for every call.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/js/js.h"

namespace nabix::plugin {

struct HostContext;

// Adds every member of CMS to `cms`, in the order a script enumerates them,
// each real or refused as its permission and `host`'s manifest decide.
// `host` (with its manifest) must outlive the runtime the members are
// installed in.
void MountCMSMembers(const HostContext& host, js::ObjectSpec& cms);

// CMS.DB's members, Exec, Query and BatchExec, on the plugin's own database
// (storage.h). Without a storage manager every member throws "Plugin
// storage manager is unavailable"; a failure throws "CMS.DB.<member>
// failed: <cause>".
js::ObjectSpec DBMembers(const HostContext* host);

// The values in their default text forms, a space between two neighbours
// only when neither is text: integers in decimal, doubles in the shortest
// form that reads back exactly (exponent form below 1e-4 and from 1e21, as
// "1e+21", "1e-05"), booleans true/false, null "<nil>", lists "[a b]",
// maps "map[a:1 b:2]" in key order. So 'a','b',1,2,'count',5 gives
// "ab1 2count5".
std::string SprintValues(const std::vector<js::HostValue>& values);

}  // namespace nabix::plugin
