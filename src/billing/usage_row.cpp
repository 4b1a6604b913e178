/*
 * Converts a commit to its usage row and back, and that row to JSON members and back. UsageRowOf
 * then WriteUsageColumns is the way out; GetUsageColumns then TakeUsageRow is the way in. Both
 * JSON directions walk the columns with ForEachWrittenColumn, and the C++ type of each field picks
 * its WriteColumn or ReadColumn overload. The two overloads for a type must therefore agree on its
 * JSON form. No state is kept between calls.
 */
#include "billing/usage_row.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <type_traits>

#include "billing/ledger.hpp"
#include "platform/json/json.hpp"
#include "platform/safeconv/safeconv.hpp"

namespace qv::billing {
namespace {

namespace json = boost::json;

void WriteColumn(qv::json::Writer& w, const std::string& v) { w.String(v); }
void WriteColumn(qv::json::Writer& w, bool v) { w.Bool(v); }
void WriteColumn(qv::json::Writer& w, std::int32_t v) { w.Int(v); }
void WriteColumn(qv::json::Writer& w, const Decimal& v) { w.String(v.String()); }
template <class E>
  requires std::is_enum_v<E>
void WriteColumn(qv::json::Writer& w, E v) {
  w.String(sqlcgen::ToString(v));
}
// The overloads for the inner types must stay declared above this one, because the call on *v does
// not find later ones in this namespace.
template <class T>
void WriteColumn(qv::json::Writer& w, const std::optional<T>& v) {
  if (v) {
    WriteColumn(w, *v);
  } else {
    w.Null();
  }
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
  // Only a number parsed as a signed 64-bit integer passes: 5.0 is a double and is refused, as is
  // a value above the int64 range.
  if (!v.is_int64()) return false;
  out = safeconv::Int32FromInt64(v.get_int64());
  return true;
}
bool ReadColumn(const json::value& v, Decimal& out) {
  // A JSON number is refused here, since the writer gives decimals as text to keep every digit.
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
  // Read into a local first, so a failed read leaves out untouched. Null does not get this far:
  // GetUsageColumns skips it.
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
  // An unmeasured time stays empty in the row instead of becoming 0.
  if (in.TtfbMs) r.TtfbMs = Int32(*in.TtfbMs);
  if (in.DurationMs) r.DurationMs = Int32(*in.DurationMs);
  r.ErrorMessage = in.ErrorMessage;
  return r;
}

// Overwrites these fields even where row holds only defaults; other fields of in, such as
// NoCharge, keep their values. A count that UsageRowOf saturated comes back saturated.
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

void WriteUsageColumns(const sqlcgen::UsageLog& row, qv::json::Writer& w, std::initializer_list<std::string_view> skip) {
  sqlcgen::ForEachWrittenColumn(row, [&](std::string_view column, const auto& field) {
    if (skip.size() != 0 && std::find(skip.begin(), skip.end(), column) != skip.end()) return;
    w.Key(column);
    WriteColumn(w, field);
  });
}

bool GetUsageColumns(const json::object& o, sqlcgen::UsageLog& row) {
  bool ok = true;
  sqlcgen::ForEachWrittenColumn(row, [&](std::string_view column, auto& field) {
    const json::value* v = o.if_contains(column);
    // The walk has no early exit, so once ok is false the remaining columns are passed over here.
    // Columns read before the failure stay in row, which is then only partly filled.
    if (!ok || v == nullptr || v->is_null()) return;
    ok = ReadColumn(*v, field);
  });
  return ok;
}

}  // namespace qv::billing
