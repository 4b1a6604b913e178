#include "billing/usage_row.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <type_traits>

#include "billing/ledger.hpp"
#include "platform/safeconv/safeconv.hpp"

namespace qv::billing {
namespace {

namespace json = boost::json;

json::value ColumnValue(const std::string& v) { return json::string(v); }
json::value ColumnValue(bool v) { return v; }
json::value ColumnValue(std::int32_t v) { return v; }
json::value ColumnValue(const Decimal& v) { return json::string(v.String()); }
template <class E>
  requires std::is_enum_v<E>
json::value ColumnValue(E v) {
  return json::string(sqlcgen::ToString(v));
}
template <class T>
json::value ColumnValue(const std::optional<T>& v) {
  if (!v) return nullptr;
  return ColumnValue(*v);
}

bool ReadColumn(const json::value& v, std::string& out) {
  if (!v.is_string()) return false;
  out = std::string(v.get_string());
  return true;
}
bool ReadColumn(const json::value& v, bool& out) {
  if (!v.is_bool()) return false;
  out = v.get_bool();
  return true;
}
bool ReadColumn(const json::value& v, std::int32_t& out) {
  if (!v.is_int64()) return false;
  out = safeconv::Int32FromInt64(v.get_int64());
  return true;
}
bool ReadColumn(const json::value& v, Decimal& out) {
  if (!v.is_string()) return false;
  auto d = Decimal::Parse(v.get_string());
  if (!d) return false;
  out = std::move(*d);
  return true;
}
template <class E>
  requires std::is_enum_v<E>
bool ReadColumn(const json::value& v, E& out) {
  return v.is_string() && sqlcgen::FromString(v.get_string(), out);
}
template <class T>
bool ReadColumn(const json::value& v, std::optional<T>& out) {
  T inner{};
  if (!ReadColumn(v, inner)) return false;
  out = std::move(inner);
  return true;
}

}  // namespace

sqlcgen::UsageLog UsageRowOf(const CommitInput& in) {
  using safeconv::Int32;
  sqlcgen::UsageLog r;
  r.RequestID = in.RequestID;
  r.UserID = in.UserID;
  r.OrganizationID = in.OrgID;
  r.ApiKeyID = in.APIKeyID;
  r.ModelID = in.ModelID;
  r.AiAccountID = in.AiAccountID;
  r.UserProviderKeyID = in.ProviderKeyID;
  r.Streamed = in.Streamed;
  r.Outcome = in.Outcome;
  r.UsageSource = in.UsageSource;
  r.CommitTrigger = in.CommitTrigger;
  r.BillingMode = in.BillingMode;
  r.TokensIn = Int32(in.TokensIn);
  r.TokensOut = Int32(in.TokensOut);
  r.CacheReadTokens = Int32(in.CacheReadTokens);
  r.CacheWriteTokens = Int32(in.CacheWriteTokens);
  r.Images = Int32(in.Images);
  r.FailoverAttempts = Int32(in.FailoverAttempts);
  if (in.TtfbMs) r.TtfbMs = Int32(*in.TtfbMs);
  if (in.DurationMs) r.DurationMs = Int32(*in.DurationMs);
  r.ErrorMessage = in.ErrorMessage;
  return r;
}

void TakeUsageRow(sqlcgen::UsageLog&& row, CommitInput& in) {
  in.RequestID = std::move(row.RequestID);
  in.UserID = std::move(row.UserID);
  in.OrgID = std::move(row.OrganizationID);
  in.APIKeyID = std::move(row.ApiKeyID);
  in.ModelID = std::move(row.ModelID);
  in.AiAccountID = std::move(row.AiAccountID);
  in.ProviderKeyID = std::move(row.UserProviderKeyID);
  in.Streamed = row.Streamed;
  in.Outcome = row.Outcome;
  in.UsageSource = row.UsageSource;
  in.CommitTrigger = row.CommitTrigger;
  in.BillingMode = row.BillingMode;
  in.TokensIn = row.TokensIn;
  in.TokensOut = row.TokensOut;
  in.CacheReadTokens = row.CacheReadTokens;
  in.CacheWriteTokens = row.CacheWriteTokens;
  in.Images = row.Images;
  in.FailoverAttempts = row.FailoverAttempts;
  in.TtfbMs = row.TtfbMs;
  in.DurationMs = row.DurationMs;
  in.ErrorMessage = std::move(row.ErrorMessage);
}

void PutUsageColumns(const sqlcgen::UsageLog& row, json::object& o, std::initializer_list<std::string_view> skip) {
  sqlcgen::ForEachWrittenColumn(row, [&](std::string_view column, const auto& field) {
    if (std::find(skip.begin(), skip.end(), column) != skip.end()) return;
    o[column] = ColumnValue(field);
  });
}

bool GetUsageColumns(const json::object& o, sqlcgen::UsageLog& row) {
  bool ok = true;
  sqlcgen::ForEachWrittenColumn(row, [&](std::string_view column, auto& field) {
    const json::value* v = o.if_contains(column);
    if (!ok || v == nullptr || v->is_null()) return;
    ok = ReadColumn(*v, field);
  });
  return ok;
}

}  // namespace qv::billing
