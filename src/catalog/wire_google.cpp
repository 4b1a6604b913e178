// The chat operations of the Google generate-content format. The body is
// written from the neutral fields only, and the key travels in the URL's
// query: that URL exists only inside the built request, and every error
// text here shows URLs redacted.
#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "catalog/wire_ops.hpp"
#include "core/text.hpp"

namespace qv::catalog {
namespace {

// Upper case digits, as escapes are written in that form; HexValue reads both cases.
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Bytes that stay as they are in path segments and in query text. Bytes above 0x7F match none of
// the ranges, so UTF-8 text is escaped byte by byte.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// The value 0 to 15 of a hex digit in either case, or -1, which callers test for before using the
// number.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte has to be unsigned: a negative char would index outside kUpperHex. '/' is 0x2F, so it
// comes out as "%2F".
void PercentEncode(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 0xF]);
}

// Form encoding, the inverse of QueryUnescape: a space becomes '+', so a literal '+' has to become
// "%2B" to survive the round trip.
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      PercentEncode(out, c);
    }
  }
  return out;
}

// Decodes one name or value after the query has been split, since a decoded '&' or '=' would
// otherwise be taken for a separator. Gives nothing when a '%' is not followed by two hex digits.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both digits must lie inside the text: "%41" at i = 0 has size 3 and passes, "%4" has size
      // 2 and is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Why text does not form a URL, or none when it does. Mirrors the checks
// of the URL parser the stored base URLs were validated with: control
// characters, a missing scheme before a colon, malformed escapes, an
// unclosed IPv6 host and a port that is not a number.
std::optional<std::string> URLProblem(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F) return "net/url: invalid control character in URL";
  }
  std::string_view rest = url.substr(0, url.find('#'));
  // Runs before the query is cut off, so a bad escape there refuses the URL as well; a fragment is
  // already gone and is not looked at.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') continue;
    if (i + 2 >= rest.size() || HexValue(rest[i + 1]) < 0 || HexValue(rest[i + 2]) < 0) {
      return "invalid URL escape " + Quote(rest.substr(i, std::min<std::size_t>(3, rest.size() - i)));
    }
  }
  rest = rest.substr(0, rest.find('?'));
  std::size_t i = 0;
  bool scheme = false;
  for (; i < rest.size(); ++i) {
    const char c = rest[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter || (i > 0 && other)) continue;
    if (c == ':') {
      if (i == 0) return "missing protocol scheme";
      scheme = true;
    }
    break;
  }
  if (scheme) {
    rest.remove_prefix(i + 1);
  } else if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
    return "first path segment in URL cannot contain colon";
  }
  if (rest.starts_with("//")) {
    std::string_view host = rest.substr(2);
    host = host.substr(0, host.find('/'));
    // Cut at the last '@', so the colon in "user:pw@host" is not taken for the start of a port.
    if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    std::string_view port;
    // An IPv6 address has colons of its own, so a port is looked for after the bracket:
    // "[::1]:8080" leaves ":8080", and the port is "8080".
    if (host.starts_with("[")) {
      const std::size_t close = host.find(']');
      if (close == std::string_view::npos) return "missing ']' in host";
      const std::string_view after = host.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return "invalid port " + Quote(after) + " after host";
        port = after.substr(1);
      }
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
    }
    // Digits are the one demand made here; an empty port, as in "host:", passes.
    for (char c : port) {
      if (c < '0' || c > '9') return "invalid port " + Quote(":" + std::string(port)) + " after host";
    }
  }
  return std::nullopt;
}

// Joins the texts of the parts in order with nothing between them, as they are pieces of one
// answer.
std::string googlePartsText(json::Value parts) {
  std::string out;
  for (json::Value p : parts.Elements()) out.append(stringField(p, "text"));
  return out;
}

// Anything but an object gives an empty Usage. The last value is a fixed 0 because no member is
// read for it.
Usage parseGoogleUsage(json::Value u) {
  if (!u.IsObject()) return {};
  return Usage{intField(u, "promptTokenCount"), intField(u, "candidatesTokenCount"),
               intField(u, "cachedContentTokenCount"), 0};
}

// Maps the two common reasons to the names the OpenAI format uses; others are only lowered, so
// "SAFETY" gives "safety" and an empty reason stays empty.
std::string mapGoogleFinish(std::string_view reason) {
  if (reason == "STOP") return "stop";
  if (reason == "MAX_TOKENS") return "length";
  return ToLowerASCII(reason);
}

// The "status" member as text: a string unchanged, any other present value
// as its JSON text.
std::string StatusText(json::Value error) {
  const json::Value s = error.Find("status");
  if (!s || s.IsString()) return std::string(s.GetString());
  return json::Encode(s);
}

// Writes a member, not a whole value, so the caller must have an object open. For "hi" it adds
// "parts":[{"text":"hi"}].
void TextParts(json::Writer& w, std::string_view text) {
  w.Key("parts");
  w.BeginArray();
  w.BeginObject();
  w.Key("text");
  w.String(text);
  w.EndObject();
  w.EndArray();
}

}  // namespace

// '/', '?' and '#' are escaped, so an id cannot end its segment: "a/b" gives "a%2Fb". '%' is
// escaped too, so the id must come in unescaped form; "a%2Fb" would become "a%252Fb".
std::string escapePathSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '$': case '&': case '+': case ',': case ';': case '=': case ':': case '@':
        out.push_back(static_cast<char>(c));
        continue;
      default:
        if (Unreserved(c)) {
          out.push_back(static_cast<char>(c));
        } else {
          PercentEncode(out, c);
        }
    }
  }
  return out;
}

// Joins and checks the URL first, then takes its query apart and writes it anew. With key "K" and
// sse set, an existing query "b=2&key=old" becomes "alt=sse&b=2&key=K".
Result<std::string> googleURL(std::string_view base, std::string_view path, std::string_view key, bool sse) {
  // A query or fragment of the base stays behind the path; joining the path
  // after it would send the request to the base's own path.
  std::string_view base_query;
  if (auto q = base.find_first_of("?#"); q != std::string_view::npos) {
    base_query = base.substr(q);
    base = base.substr(0, q);
  }
  std::string joined = JoinURL(base, path);
  joined.append(base_query);
  // Checked before the key is added, so the key passed in has not yet become part of the text an
  // error is made from.
  if (auto problem = URLProblem(joined)) {
    return Fail(qv::Error::New("catalog: Base URL tidak valid: parse " + Quote(RedactURL(joined)) + ": " +
                               *problem));
  }
  // url, fragment and query are views into joined, which must stay unchanged until out is
  // complete.
  std::string_view url = joined;
  std::string_view fragment;
  // The fragment is cut first, because a '?' after '#' belongs to the fragment and does not start
  // a query.
  if (auto h = url.find('#'); h != std::string_view::npos) {
    fragment = url.substr(h);
    url = url.substr(0, h);
  }
  std::string_view query;
  if (auto q = url.find('?'); q != std::string_view::npos) {
    query = url.substr(q + 1);
    url = url.substr(0, q);
  }
  // The existing parameters, decoded; pairs that do not decode are dropped.
  std::vector<std::pair<std::string, std::string>> params;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A pair holding a ';' is dropped whole rather than split: "a=1;b=2" leaves nothing.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    // A name without '=' gets an empty value, so "flag" is written back as "flag=".
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // Names are compared after decoding, so "k%65y" is also replaced. Without sse, an "alt" of the
    // base is kept.
    if (!k || !v || *k == "key" || (sse && *k == "alt")) continue;
    params.emplace_back(std::move(*k), std::move(*v));
  }
  params.emplace_back("key", std::string(key));
  if (sse) params.emplace_back("alt", "sse");
  // Stable, so repeated names keep their order: "b=2&a=1&b=1" becomes a=1, b=2, b=1, with the
  // added key sorted in by name.
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out(url);
  out.push_back('?');
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out.push_back('&');
    out.append(QueryEscape(params[i].first)).append("=").append(QueryEscape(params[i].second));
  }
  out.append(fragment);
  return out;
}

// The URL is settled first, so a bad base fails before a body is written. The body then goes
// straight into req.Body through the writer.
Result<UpstreamRequest> buildGoogleChat(const WireFormatInput& in, const ChatPayload& p) {
  const std::string path = "/v1beta/models/" + escapePathSegment(in.RemoteModelID) +
                           (p.Stream ? ":streamGenerateContent" : ":generateContent");
  auto url = googleURL(in.BaseURL, path, in.APIKey, p.Stream);
  if (!url) return Fail(std::move(url.error()));
  UpstreamRequest req{"POST", std::move(*url), {}, {}};
  json::Writer w(req.Body);
  w.BeginObject();
  w.Key("contents");
  w.BeginArray();
  for (const auto& m : p.Messages) {
    w.BeginObject();
    w.Key("role");
    // The format knows the roles "user" and "model", so each role other than "assistant" is sent
    // as "user".
    w.String(m.Role == "assistant" ? "model" : "user");
    TextParts(w, m.Content);
    w.EndObject();
  }
  w.EndArray();
  if (!p.System.empty()) {
    w.Key("systemInstruction");
    w.BeginObject();
    TextParts(w, p.System);
    w.EndObject();
  }
  // Left out when nothing is set, so the upstream's defaults apply. A new setting has to be added
  // to this condition as well as to the block, or it is lost when it is the only one.
  if (p.MaxTokens > 0 || p.Temperature || p.TopP || !p.Stop.empty()) {
    w.Key("generationConfig");
    w.BeginObject();
    if (p.MaxTokens > 0) {
      w.Key("maxOutputTokens");
      w.Int(p.MaxTokens);
    }
    // Tests presence, not value: a temperature of 0 is sent, whereas a MaxTokens of 0 counts as
    // unset.
    if (p.Temperature) {
      w.Key("temperature");
      w.Double(*p.Temperature);
    }
    if (p.TopP) {
      w.Key("topP");
      w.Double(*p.TopP);
    }
    if (!p.Stop.empty()) {
      w.Key("stopSequences");
      w.BeginArray();
      for (const auto& s : p.Stop) w.String(s);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndObject();
  // Writer errors are looked at once, after the last write and before the request is handed on.
  if (w.error()) return Fail(Wrap("catalog: gagal menyusun body google", *w.error()));
  req.Headers = WithExtraHeaders(HeaderMap{{"Content-Type", "application/json"}}, in.ExtraHeaders);
  return req;
}

Result<ChatResult> parseGoogleChat(std::string_view body) {
  auto doc = AsMap(body);
  if (!doc) return Fail("catalog: respons google bukan JSON objek");
  ChatResult r;
  // The document moves into the result before root is taken, so the values below are read from the
  // document the result keeps.
  r.Raw = std::move(*doc);
  const json::Value root = r.Raw.Root();
  if (const json::Value e = root.Find("error")) {
    if (!e.IsObject()) return Fail("catalog: google error");
    // Clamped before the cast, so an oversized code cannot wrap: with a 32-bit int, 3000000000
    // becomes 2147483647.
    const auto code = std::clamp<std::int64_t>(intField(e, "code"), std::numeric_limits<int>::min(),
                                               std::numeric_limits<int>::max());
    return Fail(MakeUpstreamError(
        UpstreamError{static_cast<int>(code), StatusText(e), std::string(stringField(e, "message"))}));
  }
  // Only the first candidate is read. If it is not an object, the call still succeeds, with empty
  // text and finish reason and whatever usage was reported.
  const json::Value cand = root.Find("candidates")[0];
  if (cand.IsObject()) {
    r.FinishReason = mapGoogleFinish(stringField(cand, "finishReason"));
    const json::Value content = cand.Find("content");
    if (content.IsObject()) r.Text = googlePartsText(content.Find("parts"));
  }
  r.Usage = parseGoogleUsage(root.Find("usageMetadata"));
  return r;
}

// Gives at most one event per chunk, tried in the order error, text, usage, finish; the first that
// applies is returned. A chunk that does not parse, or is not an object, is skipped and does not
// end the stream.
Result<std::optional<StreamEvent>> parseGoogleStream(std::string_view, std::string_view data) {
  // Kept per thread and refilled by each call, so values read from it must be copied into the
  // event and not outlive the call.
  thread_local json::Document doc;
  if (!doc.Reset(data, json::Numbers::Float) || !doc.Root().IsObject()) return std::nullopt;
  const json::Value root = doc.Root();
  if (const json::Value e = root.Find("error"); e.IsObject()) {
    return Fail(MakeUpstreamError(UpstreamError{0, StatusText(e), std::string(stringField(e, "message"))}));
  }
  const json::Value cand = root.Find("candidates")[0];
  if (const json::Value content = cand.Find("content"); content.IsObject()) {
    if (std::string text = googlePartsText(content.Find("parts")); !text.empty()) {
      StreamEvent ev = streamEvent("text");
      ev.Text = std::move(text);
      return ev;
    }
  }
  const std::string_view reason = stringField(cand, "finishReason");
  if (const json::Value u = root.Find("usageMetadata")) {
    const Usage usage = parseGoogleUsage(u);
    // Zero counts make no event and fall through, so a finish reason in the same chunk is still
    // reported below.
    if (usage.Input > 0 || usage.Output > 0) {
      // Counts that arrive with a finish reason share one "finish" event; without one the kind is
      // "usage" and FinishReason stays empty.
      StreamEvent ev = streamEvent(reason.empty() ? "usage" : "finish");
      ev.FinishReason = mapGoogleFinish(reason);
      ev.Usage = usage;
      return ev;
    }
  }
  if (!reason.empty()) {
    StreamEvent ev = streamEvent("finish");
    ev.FinishReason = mapGoogleFinish(reason);
    return ev;
  }
  return std::nullopt;
}

}  // namespace qv::catalog
