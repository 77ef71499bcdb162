// Search-engine notification over IndexNow, and CMS.IndexNow of the host
// interface. The Google Indexing client (google_indexing.h) shares the
// endpoints and the sender below.
//
// The clients keep no state: every call builds its requests from its
// arguments. Each request goes through a client with the sandbox's rules
// (PluginHTTPOptions with the SearchNetwork's networks: special-purpose
// ranges refused unless listed) and kSearchTimeout overall; a reply is read up to
// kMaxSearchReplyBytes and the rest dropped. Nothing is logged, retried or
// recorded. The guard's clock keeps running during a call, so a member
// called from a 100 ms hook fails with the time-out once it returns.
//
// POST (PublishIndexNowURLs): the body {"host","key","keyLocation","urlList"}
// in that order, to the shared endpoint and then to Bing's; 200 or 202
// answers, 400, 403, 422 and 429 stop at once, a transport failure or any
// other status goes on to the next, and the last noted error is answered.
// GET (PublishIndexNowURLGET): Bing's first, then the shared one, with
// "?url=&key=&keyLocation=" (query escapes); no status stops it early.
// Every request carries User-Agent "Nabix-TARNEL/3.2"; messages are the
// system's Chinese texts.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/js/js.h"
#include "internal/platform/netaddr/netaddr.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::plugin {

struct HostContext;

inline constexpr timefmt::Duration kSearchTimeout = std::chrono::seconds(10);
inline constexpr size_t kMaxSearchReplyBytes = size_t{1} << 20;
inline constexpr std::string_view kIndexNowUserAgent = "Nabix-TARNEL/3.2";
// Claims of Google's signed token; fixed, whatever the endpoints in use.
inline constexpr std::string_view kGoogleTokenAudience = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kGoogleIndexingScope = "https://www.googleapis.com/auth/indexing";

// The four request URLs.
struct SearchEndpoints {
  std::string indexnow = "https://api.indexnow.org/indexnow";
  std::string bing = "https://www.bing.com/indexnow";
  std::string token = "https://oauth2.googleapis.com/token";
  std::string indexing = "https://indexing.googleapis.com/v3/urlNotifications:publish";
};

// The endpoints requests go to now (the fixed ones unless a test replaced
// them). Thread-safe.
SearchEndpoints SearchEndpointsInUse();
// Test hook: replaces the request URLs for the whole process (tests and
// plugin_probe --endpoint); never called by the server. Thread-safe.
void SetSearchEndpointsForTesting(SearchEndpoints endpoints);

// How the clients reach the network: the special-purpose networks they may
// still reach (the sandbox's) and the limit of each request (tests shorten
// it).
struct SearchNetwork {
  netaddr::RangeSet allowed_networks;
  timefmt::Duration timeout = kSearchTimeout;
  // Done: the request is abandoned (the calling script's run has ended).
  ctx::Context cancel;
};

struct SearchReply {
  int status = 0;
  std::string body;  // at most kMaxSearchReplyBytes
};
// Sends `request` under the rules above. An error only when no answer came
// (its text the client's, naming the URL); a transfer that breaks off after
// the headers answers what was read.
Result<SearchReply> SendSearchRequest(const SearchNetwork& network,
                                      const httpclient::Request& request);

// One successful submission; the script sees it with these field names in
// PublishBoth's map (Raw left out when empty).
struct IndexNowResult {
  bool success = true;
  int status_code = 0;   // 200 or 202
  std::string endpoint;  // POST: the endpoint; GET: the whole request URL
  std::string message;   // for people
  std::string host;      // the bare host
  std::string key;
  std::vector<std::string> urls;  // as sent, normalised
  std::string raw;                // the reply body, trimmed
};

// The absolute form of `url` for `host`: trimmed; without a lower-case
// "http://" or "https://" it becomes "https://<host>/<url without one
// leading '/'>"; the path is decoded once more and written in the standard
// encoding, query and fragment as they were. "/a b" gives
// "https://<host>/a%20b", ".../x%2520y" gives ".../x%20y"; empty gives
// empty, and text that does not parse comes back as it was made absolute.
std::string NormalizeIndexNowURL(std::string_view url, std::string_view host);

// POST of `urls` (see the file comment). An empty `key_location` means
// "https://<host>/<key>.txt". Errors: "IndexNow 提交失败: host 不能为空",
// "... key 不能为空", "... urlList 不能为空" (checked before normalising; a
// list that normalises to nothing is still sent), then the endpoints' texts.
Result<IndexNowResult> PublishIndexNowURLs(const SearchNetwork& network, std::string_view host,
                                           std::string_view key,
                                           const std::vector<std::string>& urls,
                                           std::string_view key_location = "");

// GET of one URL (see the file comment). Errors: "IndexNow GET 提交失败:
// host 不能为空", "... key 不能为空", "... url 规范化后为空", then the error
// noted for the second request.
Result<IndexNowResult> PublishIndexNowURLGET(const SearchNetwork& network, std::string_view host,
                                             std::string_view key, std::string_view url,
                                             std::string_view key_location = "");

// GET, then POST of the one URL, both always. The map holds "url" (as
// given), "method_1_get" and "method_2_post", each {success, result (the
// record with field names, or null), error (text, "" on success)}. The
// error only when both failed: "IndexNow 两种提交方式均失败: GET(<get>);
// POST(<post>)".
std::pair<js::MapPtr, Error> PublishIndexNowBoth(const SearchNetwork& network,
                                                 std::string_view host, std::string_view key,
                                                 std::string_view url,
                                                 std::string_view key_location = "");

// An optional text argument of the search members: "" when the call gives
// no argument `i` or gives undefined or null there, else its string form.
// The members treat "" as absent.
Result<std::string> OptionalTextArg(const js::Args& args, size_t i);

// The members of CMS.IndexNow: Publish(host, key, urls, keyLocation?),
// PublishGet(host, key, url, keyLocation?), PublishBoth(...), mounted behind
// the "http" permission (host_api.h). Each takes its arguments in their
// string form ("undefined" when missing) except Publish's urls (an array
// gives its non-empty text elements, a non-empty text one URL, anything else
// none) and the key location (OptionalTextArg: the default location unless a
// non-empty text is given), and throws a failure's text unchanged. Publish
// and PublishGet answer {success, status_code, endpoint, message, host,
// urls}; PublishBoth its map. `host` must outlive the runtime.
js::ObjectSpec IndexNowMembers(const HostContext* host);

}  // namespace nabix::plugin
