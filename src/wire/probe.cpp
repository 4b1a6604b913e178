// Connection probes and model listings per format. A probe is the smallest
// chat request a format accepts (one "ping", one output token); a model
// list is read into one shape shared by all formats, strictly typed for the
// members it knows and tolerant of everything else.
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/text.hpp"
#include "wire/ops.hpp"

namespace qv::wire {
namespace {

// The OpenAI-compatible and Anthropic probes share this body, since both formats take the same
// three members. The Google probe writes its own.
std::string ProbeBody(std::string_view model) {
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.Key("model");
  w.String(model);
  w.Key("max_tokens");
  w.Int(1);
  w.Key("messages");
  w.BeginArray();
  w.BeginObject();
  w.Key("role");
  w.String("user");
  w.Key("content");
  w.String("ping");
  w.EndObject();
  w.EndArray();
  w.EndObject();
  return body;
}

// ---- flexible Unix times ----

bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Tested before any read, so callers may pass fixed positions without measuring s for each
  // field. On a false return out may be unset or hold a partial number, so it may be read only
  // after true.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Reads "YYYY-MM-DD" at the front of s into days since the Unix epoch.
std::optional<std::int64_t> DatePart(std::string_view s) {
  int y, m, d;
  // The tests run left to right: the length comes before the fixed indexes, and y, m and d are
  // read only once all three calls have succeeded. Text after the tenth character is ignored here,
  // so callers check what follows.
  if (s.size() < 10 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, m) || s[7] != '-' ||
      !Digits(s, 8, 2, d)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  // Digits accepts any two figures, so this is what turns away month 13 or a date such as
  // 2023-02-29.
  if (!ymd.ok()) return std::nullopt;
  // Days count from 1970-01-01 as 0, so 1970-01-02 gives 1 and earlier dates are negative.
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

// "YYYY-MM-DDTHH:MM:SS", an optional fraction, then a zone ("Z" or
// "±HH:MM") when one is required, or nothing when none is allowed.
std::optional<std::int64_t> DateTime(std::string_view s, bool zone) {
  const auto days = DatePart(s);
  int h, mi, sec;
  // A failed date or a short text stops the chain before any index past the end. Seconds end at
  // 59, so a leap second written as 60 is refused.
  if (!days || s.size() < 19 || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) ||
      s[16] != ':' || !Digits(s, 17, 2, sec) || h > 23 || mi > 59 || sec > 59) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    // Moves past the separator and remembers where the fraction starts. Its digits are skipped,
    // not rounded, so 12:00:00.9 counts as 12:00:00, and a separator with no digit after it is
    // refused.
    const std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (zone) {
    if (pos < s.size() && s[pos] == 'Z') {
      ++pos;
    } else {
      int oh, om;
      // The length test comes first because the sign, the colon and both numbers are read at fixed
      // distances from pos.
      if (pos + 6 > s.size() || (s[pos] != '+' && s[pos] != '-') || !Digits(s, pos + 1, 2, oh) ||
          s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
        return std::nullopt;
      }
      // The offset is how far local time runs ahead of UTC, so it is subtracted at the end:
      // 1970-01-01T07:00:00+07:00 is 25200 - 25200 = 0.
      offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
      pos += 6;
    }
  }
  // Any leftover text fails the parse. With zone false this also refuses a text that carries a
  // zone.
  if (pos != s.size()) return std::nullopt;
  return *days * 86400 + h * 3600 + mi * 60 + sec - offset;
}

// Tries an integer, then a date and time with a zone, then one without (taken as UTC), then a bare
// date. Text that fits none of them gives 0 and no error, so an odd time never costs the caller
// its list.
std::int64_t parseFlexTimeString(std::string_view s) {
  s = TrimSpace(s);
  if (s.empty()) return 0;
  // A base-10 integer, with an optional sign.
  std::string_view digits = s;
  // std::from_chars takes a leading minus but not a plus, so the plus is removed by hand.
  if (digits.front() == '+') digits.remove_prefix(1);
  // Without the second test "+-5" would lose its plus and pass as -5.
  if (!digits.empty() && !(s.front() == '+' && digits.front() == '-')) {
    std::int64_t n = 0;
    const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The whole text must be used up. "2024-01-15" stops after 2024 at the dash and so goes on to
    // the date forms, as does an integer too large for 64 bits, which then ends as 0.
    if (ec == std::errc() && p == digits.data() + digits.size()) return n;
  }
  if (auto t = DateTime(s, true)) return *t;
  if (auto t = DateTime(s, false)) return *t;
  // DatePart ignores what follows the date, so the exact length is required here. "2024-01-15" is
  // day 19737, giving 1705276800.
  if (s.size() == 10) {
    if (auto d = DatePart(s)) return *d * 86400;
  }
  return 0;
}

// ---- the shared model-list shape ----

struct ModelListEntry {
  // Holds the members of all formats at once. An empty string or a 0 stands for a member that was
  // absent or null, and the parsers pick among them.
  std::string id, name, display_name, owned_by;
  std::int64_t created = 0, created_at = 0;
  std::int64_t context_window = 0, context_length = 0, max_output_tokens = 0, max_completion_tokens = 0;
  std::int64_t input_token_limit = 0, output_token_limit = 0, top_provider_max_completion_tokens = 0;
};

// Both arrays are kept apart because each parser decides which one it reads.
struct ModelListEnvelope {
  std::vector<ModelListEntry> data, models;
};

const char* KindName(json::Kind k) {
  switch (k) {
    case json::Kind::Bool: return "bool";
    case json::Kind::Number: return "number";
    case json::Kind::String: return "string";
    case json::Kind::Array: return "array";
    case json::Kind::Object: return "object";
    default: return "null";
  }
}

qv::Error Mistyped(json::Value v, std::string_view field, std::string_view want) {
  return qv::Error::New("json: cannot unmarshal " + std::string(KindName(v.kind())) + " into field " +
                        std::string(field) + " of type " + std::string(want));
}

// A missing or null member succeeds and leaves out as it was, so the entry keeps its default. Only
// a value of another type is an error.
Result<void> ReadString(json::Value obj, std::string_view field, std::string& out) {
  const json::Value v = obj.Find(field);
  if (!v || v.IsNull()) return Ok();
  if (!v.IsString()) return Fail(Mistyped(v, field, "string"));
  out = v.GetString();
  return Ok();
}

Result<void> ReadInt(json::Value obj, std::string_view field, std::int64_t& out) {
  const json::Value v = obj.Find(field);
  if (!v || v.IsNull()) return Ok();
  const std::string_view t = v.NumberText();
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (!v.IsNumber() || ec != std::errc() || p != t.data() + t.size()) {
    return Fail(Mistyped(v, field, "int64"));
  }
  return Ok();
}

// A time given as Unix seconds (integer or fraction, truncated), as a text
// of them or as a date, or null.
Result<void> ReadTime(json::Value obj, std::string_view field, std::int64_t& out) {
  const json::Value v = obj.Find(field);
  if (!v || v.IsNull()) return Ok();
  if (v.IsString()) {
    out = parseFlexTimeString(v.GetString());
    return Ok();
  }
  const std::string_view t = v.NumberText();
  if (v.IsNumber()) {
    // Integer text is read directly, since a double cannot hold every 64-bit integer. A fraction
    // such as 1700000000.9 stops at the point and is truncated below to 1700000000.
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    if (ec == std::errc() && p == t.data() + t.size()) return Ok();
    const double d = std::trunc(*v.GetDouble());
    if (std::isfinite(d)) {
      // This is 2^63. Casting a double outside the int64 range is undefined, so such values are
      // clamped. The upper test uses >= because 2^63 is itself one too many, while -2^63 still
      // fits.
      constexpr double kLimit = 9223372036854775808.0;
      out = d >= kLimit ? std::numeric_limits<std::int64_t>::max()
            : d < -kLimit ? std::numeric_limits<std::int64_t>::min()
                          : static_cast<std::int64_t>(d);
      return Ok();
    }
  }
  return Fail(Mistyped(v, field, "int64"));
}

// A null item succeeds and leaves the entry blank. Its empty id then makes each parser skip it.
Result<void> ReadEntry(json::Value v, ModelListEntry& e) {
  if (v.IsNull()) return Ok();
  if (!v.IsObject()) return Fail(Mistyped(v, "entry", "object"));
  for (auto [name, out] : {std::pair<std::string_view, std::string*>{"id", &e.id},
                           {"name", &e.name},
                           {"display_name", &e.display_name},
                           {"owned_by", &e.owned_by}}) {
    if (auto r = ReadString(v, name, *out); !r) return r;
  }
  for (auto [name, out] : {std::pair<std::string_view, std::int64_t*>{"context_window", &e.context_window},
                           {"context_length", &e.context_length},
                           {"max_output_tokens", &e.max_output_tokens},
                           {"max_completion_tokens", &e.max_completion_tokens},
                           {"inputTokenLimit", &e.input_token_limit},
                           {"outputTokenLimit", &e.output_token_limit}}) {
    if (auto r = ReadInt(v, name, *out); !r) return r;
  }
  if (auto r = ReadTime(v, "created", e.created); !r) return r;
  if (auto r = ReadTime(v, "created_at", e.created_at); !r) return r;
  // The nested limit gets a field of its own, so a value at the top level can take precedence over
  // it.
  const json::Value top = v.Find("top_provider");
  if (top && !top.IsNull()) {
    if (!top.IsObject()) return Fail(Mistyped(top, "top_provider", "object"));
    if (auto r = ReadInt(top, "max_completion_tokens", e.top_provider_max_completion_tokens); !r) return r;
  }
  return Ok();
}

Result<void> ReadList(json::Value root, std::string_view field, std::vector<ModelListEntry>& out) {
  const json::Value list = root.Find(field);
  if (!list || list.IsNull()) return Ok();
  if (!list.IsArray()) return Fail(Mistyped(list, field, "array"));
  // Creates one blank entry per item up front, and the loop fills them in order. The first
  // mistyped entry fails the whole list.
  out.resize(list.size());
  std::size_t i = 0;
  for (json::Value item : list.Elements()) {
    if (auto r = ReadEntry(item, out[i++]); !r) return r;
  }
  return Ok();
}

// Each model parser starts here. Both arrays are decoded whichever one the parser uses, so a
// mistyped "models" fails the answer even when "data" is well formed.
Result<ModelListEnvelope> DecodeModelList(std::string_view body) {
  auto fail = [](const qv::Error& cause) { return Fail(Wrap("catalog: respons daftar model tidak valid", cause)); };
  // A broken character in one entry costs that character, not the list.
  auto doc = json::Document::Parse(body, json::Numbers::Exact, json::Utf8::Repair);
  if (!doc) return fail(doc.error());
  const json::Value root = doc->Root();
  if (!root.IsObject() && !root.IsNull()) return fail(Mistyped(root, "list", "object"));
  // The entries own copies of their strings, so env can be returned after doc is gone.
  ModelListEnvelope env;
  if (auto r = ReadList(root, "data", env.data); !r) return fail(r.error());
  if (auto r = ReadList(root, "models", env.models); !r) return fail(r.error());
  return env;
}

// Whitespace alone counts as empty, but the chosen text is returned untrimmed.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (!TrimSpace(t).empty()) return std::string(t);
  }
  return "";
}

// Takes 0 as not given, so the order of the arguments is the order of preference. A negative value
// is returned as it stands.
std::int64_t firstNonZero(std::initializer_list<std::int64_t> values) {
  for (auto v : values) {
    if (v != 0) return v;
  }
  return 0;
}

}  // namespace

// The header helpers get true for a probe, which carries a body, and false for a model listing,
// which has none.
Result<ProbeRequest> buildOpenAICompatibleProbe(const WireFormatInput& in) {
  return ProbeRequest{"POST", JoinURL(in.BaseURL, "/chat/completions"),
                      WithExtraHeaders(bearerHeaders(in.APIKey, true), in.ExtraHeaders), ProbeBody(in.RemoteModelID)};
}

Result<ProbeRequest> buildAnthropicProbe(const WireFormatInput& in) {
  return ProbeRequest{"POST", JoinURL(in.BaseURL, "/v1/messages"),
                      WithExtraHeaders(anthropicHeaders(in.APIKey, true), in.ExtraHeaders),
                      ProbeBody(in.RemoteModelID)};
}

Result<ProbeRequest> buildGoogleProbe(const WireFormatInput& in) {
  // The model goes into the path and not the body, so it is escaped as one segment. Building the
  // URL can fail, and that error is returned before any request exists.
  auto url = googleURL(in.BaseURL, "/v1beta/models/" + escapePathSegment(in.RemoteModelID) + ":generateContent",
                       false);
  if (!url) return Fail(std::move(url.error()));
  return ProbeRequest{
      "POST", std::move(*url), WithExtraHeaders(googleHeaders(in.APIKey, true), in.ExtraHeaders),
      R"({"contents":[{"role":"user","parts":[{"text":"ping"}]}],"generationConfig":{"maxOutputTokens":1}})"};
}

Result<ModelsRequest> buildOpenAICompatibleModels(const WireFormatInput& in) {
  return ModelsRequest{"GET", JoinURL(in.BaseURL, "/models"),
                       WithExtraHeaders(bearerHeaders(in.APIKey, false), in.ExtraHeaders)};
}

Result<ModelsRequest> buildAnthropicModels(const WireFormatInput& in) {
  return ModelsRequest{"GET", JoinURL(in.BaseURL, "/v1/models"),
                       WithExtraHeaders(anthropicHeaders(in.APIKey, false), in.ExtraHeaders)};
}

Result<ModelsRequest> buildGoogleModels(const WireFormatInput& in) {
  auto url = googleURL(in.BaseURL, "/v1beta/models", false);
  if (!url) return Fail(std::move(url.error()));
  return ModelsRequest{"GET", std::move(*url), WithExtraHeaders(googleHeaders(in.APIKey, false), in.ExtraHeaders)};
}

Result<std::vector<RemoteModel>> parseOpenAIModels(std::string_view body) {
  auto env = DecodeModelList(body);
  if (!env) return Fail(std::move(env.error()));
  // "models" is used only when "data" is missing or empty. If both are empty the result is an
  // empty list, not an error.
  const auto& entries = env->data.empty() ? env->models : env->data;
  std::vector<RemoteModel> out;
  for (const auto& e : entries) {
    std::string id = firstNonEmpty({e.id, e.name});
    if (id.empty()) continue;
    // With context_window absent and context_length 8192, the context size becomes 8192. The
    // values are positional, so their order must follow RemoteModel's fields.
    out.push_back(RemoteModel{
        std::move(id), e.owned_by, e.display_name,
        firstNonZero({e.context_window, e.context_length, e.input_token_limit}),
        firstNonZero({e.max_output_tokens, e.max_completion_tokens, e.output_token_limit,
                      e.top_provider_max_completion_tokens}),
        firstNonZero({e.created, e.created_at})});
  }
  return out;
}

Result<std::vector<RemoteModel>> parseAnthropicModels(std::string_view body) {
  auto env = DecodeModelList(body);
  if (!env) return Fail(std::move(env.error()));
  std::vector<RemoteModel> out;
  for (const auto& e : env->data) {
    // Unlike the other two parsers, this one does not fall back to the name.
    if (e.id.empty()) continue;
    // The limits are passed as 0, and created_at is preferred over created, the reverse of the
    // OpenAI order.
    out.push_back(RemoteModel{e.id, "", e.display_name, 0, 0, firstNonZero({e.created_at, e.created})});
  }
  return out;
}

Result<std::vector<RemoteModel>> parseGoogleModels(std::string_view body) {
  auto env = DecodeModelList(body);
  if (!env) return Fail(std::move(env.error()));
  std::vector<RemoteModel> out;
  for (const auto& e : env->models) {
    std::string id = firstNonEmpty({e.name, e.id});
    // "models/abc" becomes "abc", the form buildGoogleProbe needs because it adds the prefix
    // itself. The empty test follows the cut, so a bare "models/" is dropped too.
    if (id.starts_with("models/")) id.erase(0, 7);
    if (id.empty()) continue;
    out.push_back(RemoteModel{std::move(id), "", e.display_name, e.input_token_limit, e.output_token_limit, 0});
  }
  return out;
}

}  // namespace qv::wire
