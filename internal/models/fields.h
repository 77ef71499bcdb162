// The field list of every record in models.h: one entry per member, in
// declaration order, with its name (the column and the JSON key), how the
// database stores it and how the JSON form shows it. This list is the one
// place a record's fields are named: the table descriptors of
// internal/database/schema.h and the JSON forms (ToJSON in models.h) derive
// from it, and a record's template type can too, reaching the same members
// through `Field::member`.
//
//   template <typename T>
//   void Each(const T& rec) {
//     for (const Field<T>& f : FieldsOf<T>()) {
//       std::visit([&](auto m) { Use(f.name, rec.*m); }, f.member);
//     }
//   }
//
// Lists are built once, on first use, and are immutable afterwards; they may
// be read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/models/models.h"

namespace nabix::models {

// Every record type, in the order the migration creates their tables.
// clang-format off
#define NABIX_MODELS_RECORDS(X) \
  X(User) \
  X(Post) \
  X(PostRevision) \
  X(Term) \
  X(Option) \
  X(WebhookEndpoint) \
  X(Media) \
  X(RepoFile) \
  X(RepoFileDownload) \
  X(RepoIPBan) \
  X(CustomAPI) \
  X(AIUsageLog) \
  X(CloudAccount) \
  X(BoundSite) \
  X(TrialClaim) \
  X(QuotaLedger) \
  X(AIGatewayLog) \
  X(CloudProduct) \
  X(CloudOrder) \
  X(RedirectRule) \
  X(NotFoundLog) \
  X(SiteRootFile)
// clang-format on

enum class IndexKind { kNone, kIndex, kUnique };  // an index "idx_<table>_<column>"
enum class AutoTime { kNone, kCreate, kUpdate };  // set by the mapper on write

// How a field shows in the record's JSON form.
enum class InJSON {
  kAlways,
  // Left out when empty: empty text or raw JSON, 0, false, an absent
  // optional. A time that is not optional always shows.
  kOmitEmpty,
  kNever,  // secrets that never leave the server
};

struct FieldOptions {
  // The column.
  bool not_null = false;
  const char* default_sql = nullptr;  // an SQL literal ("'editor'", "0"); null for none
  IndexKind index = IndexKind::kNone;
  AutoTime auto_time = AutoTime::kNone;
  bool primary_key = false;
  bool auto_increment = false;
  // The JSON form.
  InJSON json = InJSON::kAlways;
};

// A pointer to a member of T, of one of the types records hold.
template <typename T>
using MemberOf = std::variant<int64_t T::*, std::optional<int64_t> T::*, bool T::*,
                              std::string T::*, Time T::*, std::optional<Time> T::*, JSONText T::*,
                              JSONB T::*, std::optional<std::vector<Term>> T::*>;

template <typename T>
struct Field {
  std::string_view name;  // the column and the JSON key
  MemberOf<T> member;
  FieldOptions options;
  // False for a member kept only in memory and JSON (a post's terms and
  // permalink): it has no column.
  bool stored = true;
};

// The field list of T, defined for every record of NABIX_MODELS_RECORDS.
template <typename T>
const std::vector<Field<T>>& FieldsOf();

#define NABIX_MODELS_DECLARE_FIELDS(R) \
  template <>                          \
  const std::vector<Field<R>>& FieldsOf<R>();
NABIX_MODELS_RECORDS(NABIX_MODELS_DECLARE_FIELDS)
#undef NABIX_MODELS_DECLARE_FIELDS

}  // namespace nabix::models
