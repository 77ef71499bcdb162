// Search-engine notification over the Google Indexing API, and
// CMS.GoogleIndexing of the host interface.
//
// Every call signs a new RS256 token with the service account's key (OpenSSL:
// the first PEM block whatever its label, PKCS#8, else PKCS#1 RSA), exchanges
// it at the token endpoint for an access token and posts the notification
// with it; nothing is cached. Both requests follow the rules of indexnow.h
// (the sandbox's networks, 10 s each, replies read up to 1 MiB). The key,
// the assertion and the access token never appear in a message or a log.
#pragma once

#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/platform/js/js.h"
#include "internal/plugin/indexnow.h"

namespace nabix::plugin {

struct HostContext;

inline constexpr std::string_view kDefaultNotificationType = "URL_UPDATED";

// Notifies the Indexing API of `url` (type "URL_UPDATED" when empty) with the
// service-account key `key_json` ({client_email, private_key, ...}). Answers
// the API's reply when it is a JSON object, else null. Errors, each the
// system's text: "无效的 Google 服务账号 JSON 凭据: %w", "Google 服务账号
// JSON 缺少 client_email 或 private_key 字段", "无法解析 Google 私钥 PEM
// 数据块", "解析 RSA 私钥失败: %w", "私钥类型不是有效的 RSA 私钥" (a PKCS#8
// key of another type), "JWT 签名生成失败: %w", "请求 Google OAuth2 Token
// 异常: %w", "Google OAuth2 授权拒绝 (HTTP %d): %s", "解析 Google Token 返回
// 失败: %w", "调用 Google Indexing API 失败: %w", "Google Indexing API 返回
// 错误 (HTTP %d): %s".
Result<js::HostValue> PublishGoogleIndexingURL(const SearchNetwork& network,
                                               std::string_view key_json, std::string_view url,
                                               std::string_view type);

// The member of CMS.GoogleIndexing: Publish(keyJSON, url, type?), mounted
// behind the "http" permission (host_api.h), arguments in their string form,
// the type "URL_UPDATED" unless a third argument gives a non-empty text
// (OptionalTextArg, indexnow.h: undefined and null are no type); throws a
// failure's text unchanged. `host` must outlive the runtime.
js::ObjectSpec GoogleIndexingMembers(const HostContext* host);

}  // namespace nabix::plugin
