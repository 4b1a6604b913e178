// The chat operations of the Google generate-content format. A client of
// this format reaches an upstream of it with its own body as it came (the
// model and the streaming switch travel in the URL); a body of another
// format is written from the neutral fields, with only the members this
// format defines. The key travels in the URL's query: that URL exists only
// inside the built request, and every error text here shows URLs redacted.
#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "core/text.hpp"
#include "wire/ops.hpp"

namespace qv::wire {
namespace {

namespace urls = boost::urls;

// What the escaping rules the stored URLs were made with leave as they
// are: in a path segment the unreserved characters and $ & + : = @ (while
// / ; , ? are escaped); in a query name or value the unreserved ones only,
// with a space as "+".
constexpr auto kSegmentChars = urls::unreserved_chars + '$' + '&' + '+' + ':' + '=' + '@';

std::string QueryEscape(std::string_view s) {
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  return urls::encode(s, urls::unreserved_chars, opts);
}

// A query name or value decoded, "+" as a space; none when an escape is
// malformed.
std::optional<std::string> QueryUnescape(std::string_view s) {
  auto pct = urls::make_pct_string_view(s);
  if (!pct) return std::nullopt;
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  std::string out;
  out.reserve(pct->decoded_size());
  pct->decode(opts, urls::string_token::assign_to(out));
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Why text does not form a URL, or none when it does. Mirrors the checks
// of the URL parser the stored base URLs were validated with: control
// characters, a missing scheme before a colon, malformed escapes, an
// unclosed IPv6 host and a port that is not a number.
std::optional<std::string> URLProblem(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F) return "net/url: invalid control character in URL";
  }
  // Escapes are checked where that parser checks them: before the query
  // and in the fragment; the query's own are judged when it is read.
  std::string_view rest = url.substr(0, url.find('#'));
  const std::string_view fragment = rest.size() < url.size() ? url.substr(rest.size() + 1) : std::string_view();
  rest = rest.substr(0, rest.find('?'));
  for (const std::string_view part : {rest, fragment}) {
    for (std::size_t i = 0; i < part.size(); ++i) {
      if (part[i] != '%') continue;
      if (i + 2 >= part.size() || HexValue(part[i + 1]) < 0 || HexValue(part[i + 2]) < 0) {
        return "invalid URL escape " + Quote(part.substr(i, std::min<std::size_t>(3, part.size() - i)));
      }
    }
  }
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
    if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    std::string_view port;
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
    for (char c : port) {
      if (c < '0' || c > '9') return "invalid port " + Quote(":" + std::string(port)) + " after host";
    }
  }
  return std::nullopt;
}

// The answer text of parts: thought summaries ("thought": true) are the
// model's reasoning, never part of the answer.
std::string googlePartsText(json::Value parts) {
  std::string out;
  for (json::Value p : parts.Elements()) {
    if (!p.Find("thought").GetBool()) out.append(stringField(p, "text"));
  }
  return out;
}

// The provider bills thinking as output and the prompts of its own tools
// as input, beside the counts of the same names. The cached tokens are a
// part of promptTokenCount.
Usage parseGoogleUsage(json::Value u) {
  if (!u.IsObject()) return {};
  auto sum = [&](std::string_view a, std::string_view b) {
    return std::min(tokenField(u, a) + tokenField(u, b), kMaxTokenCount);
  };
  return Usage{.Input = sum("promptTokenCount", "toolUsePromptTokenCount"),
               .Output = sum("candidatesTokenCount", "thoughtsTokenCount"),
               .CacheRead = tokenField(u, "cachedContentTokenCount"),
               .CacheInInput = true};
}

std::string mapGoogleFinish(std::string_view reason) {
  if (reason == "STOP") return "stop";
  if (reason == "MAX_TOKENS") return "length";
  return ToLowerASCII(reason);
}

// How an answer ended: its candidate's finish reason ("STOP" after function
// calls means the model is waiting for their results, which the other
// formats call "tool_calls"), or, for a prompt the provider refused to
// answer, the reason it was blocked.
std::string GoogleFinish(json::Value root, json::Value candidate, bool tool_calls) {
  const std::string_view reason = stringField(candidate, "finishReason");
  if (reason == "STOP" && tool_calls) return "tool_calls";
  if (!reason.empty()) return mapGoogleFinish(reason);
  return mapGoogleFinish(stringField(root.Find("promptFeedback"), "blockReason"));
}

// The call of a "functionCall" part, with the part's thought signature.
ToolCall FunctionCall(json::Value part) {
  const json::Value fc = part.Find("functionCall");
  const json::Value args = fc.Find("args");
  return ToolCall{std::string(stringField(fc, "id")), std::string(stringField(fc, "name")),
                  args && !args.IsNull() ? json::Encode(args) : "{}",
                  std::string(stringField(part, "thoughtSignature"))};
}

// The "status" member as text: a string unchanged, any other present value
// as its JSON text.
std::string StatusText(json::Value error) {
  const json::Value s = error.Find("status");
  if (!s || s.IsString()) return std::string(s.GetString());
  return json::Encode(s);
}

void TextPart(json::Writer& w, std::string_view text) {
  w.BeginObject();
  w.Key("text");
  w.String(text);
  w.EndObject();
}

void TextParts(json::Writer& w, std::string_view text) {
  w.Key("parts");
  w.BeginArray();
  TextPart(w, text);
  w.EndArray();
}

// A user turn's parts (checkParts let only text and images through): data
// inline, a URL as file data.
void MediaParts(json::Writer& w, const ChatMessage& m) {
  w.Key("parts");
  w.BeginArray();
  for (const auto& part : m.Parts) {
    if (part.Type == ContentPart::Kind::Text) {
      TextPart(w, part.Text);
      continue;
    }
    w.BeginObject();
    if (part.URL.empty()) {
      w.Key("inlineData");
      w.BeginObject();
      w.Key("mimeType");
      w.String(part.MediaType);
      w.Key("data");
      w.String(part.Data);
    } else {
      w.Key("fileData");
      w.BeginObject();
      if (!part.MediaType.empty()) {
        w.Key("mimeType");
        w.String(part.MediaType);
      }
      w.Key("fileUri");
      w.String(part.URL);
    }
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
}

// The thought signature the provider accepts for function calls it did
// not make itself.
constexpr std::string_view kForeignSignature = "skip_thought_signature_validator";

using CallNames = std::vector<std::pair<std::string_view, std::string_view>>;  // id, name

// The format pairs a result with its call by the function's name.
void FunctionResponse(json::Writer& w, const ChatMessage& m, const CallNames& calls) {
  std::string_view name = m.Name;
  for (const auto& [id, n] : calls) {
    if (id == m.ToolCallID) name = n;
  }
  w.BeginObject();
  w.Key("functionResponse");
  w.BeginObject();
  w.Key("name");
  w.String(name);
  w.Key("response");
  writeObjectOrWrapped(w, m.Content, "output");
  w.EndObject();
  w.EndObject();
}

bool Instruction(const ChatMessage& m) { return m.Role == "system" || m.Role == "developer"; }

void Contents(json::Writer& w, const std::vector<ChatMessage>& messages) {
  CallNames calls;
  w.Key("contents");
  w.BeginArray();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const ChatMessage& m = messages[i];
    // Instructions among the turns go to the system instruction, the
    // format's only place for them.
    if (Instruction(m)) continue;
    w.BeginObject();
    w.Key("role");
    if (m.Role == "tool") {
      // The results of one turn's calls go together, one part each, as the
      // format counts them against the calls of the turn before.
      w.String("user");
      w.Key("parts");
      w.BeginArray();
      FunctionResponse(w, m, calls);
      while (i + 1 < messages.size() && messages[i + 1].Role == "tool") FunctionResponse(w, messages[++i], calls);
      w.EndArray();
    } else if (m.Role == "assistant") {
      w.String("model");
      w.Key("parts");
      w.BeginArray();
      // A turn of calls alone has no text part: the format refuses empty
      // text.
      if (!m.Content.empty() || m.ToolCalls.empty()) TextPart(w, m.Content);
      // Thinking models refuse a history of calls without the signature
      // they gave the first call of each turn. Calls that came from another
      // format (or lost it) carry the value the provider documents for
      // history it did not make.
      const bool signed_turn =
          std::any_of(m.ToolCalls.begin(), m.ToolCalls.end(), [](const ToolCall& c) { return !c.Signature.empty(); });
      for (std::size_t k = 0; k < m.ToolCalls.size(); ++k) {
        const ToolCall& c = m.ToolCalls[k];
        calls.emplace_back(c.ID, c.Name);
        w.BeginObject();
        w.Key("functionCall");
        w.BeginObject();
        w.Key("name");
        w.String(c.Name);
        w.Key("args");
        writeObjectOrWrapped(w, c.Arguments, "");
        w.EndObject();
        if (!c.Signature.empty() || (k == 0 && !signed_turn)) {
          w.Key("thoughtSignature");
          w.String(c.Signature.empty() ? kForeignSignature : c.Signature);
        }
        w.EndObject();
      }
      w.EndArray();
    } else {
      w.String("user");
      if (m.Parts.empty()) {
        TextParts(w, m.Content);
      } else {
        MediaParts(w, m);
      }
    }
    w.EndObject();
  }
  w.EndArray();
}

// Thinking as the format asks it: a budget of tokens (0 off, -1 the
// model's own choice) or a level, and whether thoughts are included. False
// when nothing is to be written.
bool HasThinking(const ThinkingAsk& t) { return t.Want != ThinkingAsk::Kind::Default || !t.Effort.empty() || t.Show; }

void ThinkingConfig(json::Writer& w, const ThinkingAsk& t) {
  if (!HasThinking(t)) return;
  w.Key("thinkingConfig");
  w.BeginObject();
  if (!t.Effort.empty()) {
    w.Key("thinkingLevel");
    w.String(googleThinkingLevel(t.Effort));
  } else if (t.Want != ThinkingAsk::Kind::Default) {
    w.Key("thinkingBudget");
    w.Int(t.Want == ThinkingAsk::Kind::Budget ? t.Budget : t.Want == ThinkingAsk::Kind::Auto ? -1 : 0);
  }
  if (t.Show) {
    w.Key("includeThoughts");
    w.Bool(*t.Show);
  }
  w.EndObject();
}

}  // namespace

std::string escapePathSegment(std::string_view s) { return urls::encode(s, kSegmentChars); }

HeaderMap googleHeaders(std::string_view key, bool json_body) {
  HeaderMap h;
  if (json_body) h.emplace("Content-Type", "application/json");
  h.emplace("x-goog-api-key", std::string(key));
  return h;
}

Result<std::string> googleURL(std::string_view base, std::string_view path, bool sse) {
  // A query or fragment of the base stays behind the path; joining the path
  // after it would send the request to the base's own path.
  std::string_view base_query;
  if (auto q = base.find_first_of("?#"); q != std::string_view::npos) {
    base_query = base.substr(q);
    base = base.substr(0, q);
  }
  std::string joined = JoinURL(base, path);
  joined.append(base_query);
  if (auto problem = URLProblem(joined)) {
    return Fail(qv::Error::New("catalog: Base URL tidak valid: parse " + Quote(RedactURL(joined)) + ": " +
                               *problem));
  }
  std::string_view url = joined;
  std::string_view fragment;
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
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k || !v || *k == "key" || (sse && *k == "alt")) continue;
    params.emplace_back(std::move(*k), std::move(*v));
  }
  if (sse) params.emplace_back("alt", "sse");
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out(url);
  if (!params.empty()) out.push_back('?');
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out.push_back('&');
    out.append(QueryEscape(params[i].first)).append("=").append(QueryEscape(params[i].second));
  }
  out.append(fragment);
  return out;
}

namespace {

// The body of a client of this format: its own members as they came, with
// the gateway's output limit in "generationConfig" (added, or lowered in
// place); each member is written once, as the gateway read it.
void GoogleClientBody(std::string& out, const ChatPayload& p) {
  out.reserve(p.Raw.Root().Raw().size() + 64);
  json::Writer w(out);
  w.BeginObject();
  bool has_config = false;
  const auto limit = [&] {
    w.Key("maxOutputTokens");
    w.Int(p.MaxTokens);
  };
  for (auto m : p.Raw.Root().Members()) {
    w.Key(m.key);
    if (m.key != "generationConfig" || p.MaxTokens <= 0) {
      w.RawValue(m.value.Raw());
      continue;
    }
    // One that is not an object (null) holds nothing to keep.
    has_config = true;
    bool has_limit = false;
    w.BeginObject();
    for (auto c : m.value.Members()) {
      if (c.key == "maxOutputTokens" && !c.value.IsNull()) {
        has_limit = true;
        w.Key(c.key);
        writeLimitValue(w, c.value, p.MaxTokens);
        continue;
      }
      if (c.key == "maxOutputTokens") continue;
      w.Key(c.key);
      w.RawValue(c.value.Raw());
    }
    if (!has_limit) limit();
    w.EndObject();
  }
  if (!has_config && p.MaxTokens > 0) {
    w.Key("generationConfig");
    w.BeginObject();
    limit();
    w.EndObject();
  }
  w.EndObject();
}

}  // namespace

Result<UpstreamRequest> buildGoogleChat(const WireFormatInput& in, const ChatPayload& p) {
  const std::string path = "/v1beta/models/" + escapePathSegment(in.RemoteModelID) +
                           (p.Stream ? ":streamGenerateContent" : ":generateContent");
  auto url = googleURL(in.BaseURL, path, p.Stream);
  if (!url) return Fail(std::move(url.error()));
  UpstreamRequest req{"POST", std::move(*url), {}, {}};
  req.Headers = WithExtraHeaders(googleHeaders(in.APIKey, true), in.ExtraHeaders);
  if (p.Protocol == ClientProtocol::Google) {
    GoogleClientBody(req.Body, p);
    return req;
  }
  if (auto r = checkParts(p); !r) return Fail(std::move(r.error()));
  auto options = readOptions(p, ClientProtocol::Google, in.Reasoning);
  if (!options) return Fail(std::move(options.error()));
  const AnswerOptions& o = *options;
  req.Body.reserve(estimateBody(p));
  json::Writer w(req.Body);
  w.BeginObject();
  Contents(w, p.Messages);
  std::string later;  // instructions given among the turns (an Anthropic caller's)
  for (const ChatMessage& m : p.Messages) {
    if (!Instruction(m)) continue;
    if (!later.empty()) later += "\n\n";
    later += m.Content;
  }
  if (!p.System.empty() || !later.empty()) {
    w.Key("systemInstruction");
    w.BeginObject();
    if (later.empty()) {
      TextParts(w, p.System);
    } else {
      TextParts(w, p.System.empty() ? later : p.System + "\n\n" + later);
    }
    w.EndObject();
  }
  const bool numbers = o.TopK.IsNumber() || o.Seed.IsNumber() || o.FrequencyPenalty.IsNumber() ||
                       o.PresencePenalty.IsNumber();
  if (p.MaxTokens > 0 || p.Temperature || p.TopP || !p.Stop.empty() || numbers ||
      o.Output != AnswerOptions::Format::Text || HasThinking(o.Thinking)) {
    w.Key("generationConfig");
    w.BeginObject();
    if (p.MaxTokens > 0) {
      w.Key("maxOutputTokens");
      w.Int(p.MaxTokens);
    }
    writeSampling(w, p, {"temperature", "topP", "stopSequences"});
    writeNumber(w, "topK", o.TopK);
    writeNumber(w, "seed", o.Seed);
    writeNumber(w, "frequencyPenalty", o.FrequencyPenalty);
    writeNumber(w, "presencePenalty", o.PresencePenalty);
    if (o.Output != AnswerOptions::Format::Text) {
      w.Key("responseMimeType");
      w.String("application/json");
    }
    if (o.Output == AnswerOptions::Format::Schema) {
      w.Key("responseJsonSchema");
      writeSchema(w, o);
    }
    ThinkingConfig(w, o.Thinking);
    w.EndObject();
  }
  if (auto r = writeTools(w, p, ClientProtocol::Google); !r) return Fail(std::move(r.error()));
  w.EndObject();
  if (w.error()) return Fail(Wrap("catalog: gagal menyusun body google", *w.error()));
  return req;
}

Result<ChatResult> parseGoogleChat(std::string_view body) {
  auto doc = AsMap(body);
  if (!doc) return Fail("catalog: respons google bukan JSON objek");
  ChatResult r;
  r.Raw = std::move(*doc);
  const json::Value root = r.Raw.Root();
  if (const json::Value e = root.Find("error")) {
    if (!e.IsObject()) return Fail("catalog: google error");
    const auto code = std::clamp<std::int64_t>(intField(e, "code"), std::numeric_limits<int>::min(),
                                               std::numeric_limits<int>::max());
    return Fail(MakeUpstreamError(
        UpstreamError{static_cast<int>(code), StatusText(e), std::string(stringField(e, "message"))}));
  }
  const json::Value cand = root.Find("candidates")[0];
  for (json::Value part : cand.Find("content").Find("parts").Elements()) {
    if (part.Find("functionCall").IsObject()) r.ToolCalls.push_back(FunctionCall(part));
    if (part.Find("thought").GetBool()) {
      r.Reasoning.append(stringField(part, "text"));
    } else if (!part.Find("functionCall").IsObject() && !stringField(part, "thoughtSignature").empty()) {
      r.TextSignature = stringField(part, "thoughtSignature");
    }
  }
  r.Text = googlePartsText(cand.Find("content").Find("parts"));
  r.FinishReason = GoogleFinish(root, cand, !r.ToolCalls.empty());
  r.Usage = parseGoogleUsage(root.Find("usageMetadata"));
  return r;
}

// Each block is a whole answer object holding the next piece: its parts
// (answer text, thought text, whole function calls), and in the last block
// usually the finish reason and usage beside the last text. Everything a
// block holds comes out, in that order.
Result<void> parseGoogleStream(StreamState& state, std::string_view, std::string_view data,
                               std::vector<StreamEvent>& out) {
  const json::Document* doc = streamDocument(data);
  if (doc == nullptr) return Ok();
  const json::Value root = doc->Root();
  if (const json::Value e = root.Find("error"); e.IsObject()) {
    return Fail(MakeUpstreamError(UpstreamError{0, StatusText(e), std::string(stringField(e, "message"))}));
  }
  const json::Value cand = root.Find("candidates")[0];
  // Neighbouring parts of one kind come out as one event; a text part's
  // thought signature ends its run, and goes out with it.
  std::string run;
  std::string_view run_kind;
  std::string_view run_signature;
  auto flush = [&] {
    if (run_signature.empty()) {
      emitText(out, run_kind, run);
    } else {
      StreamEvent ev = streamEvent(run_kind);
      ev.Text = run;
      ev.Signature = run_signature;
      out.push_back(std::move(ev));
    }
    run.clear();
    run_signature = {};
  };
  for (json::Value part : cand.Find("content").Find("parts").Elements()) {
    // A signature may come on a part of its own, without text.
    const std::string_view signature =
        part.Find("functionCall").IsObject() ? std::string_view() : stringField(part, "thoughtSignature");
    if (const json::Value text = part.Find("text"); text.IsString() || !signature.empty()) {
      const std::string_view kind = part.Find("thought").GetBool() ? "reasoning" : "text";
      if (kind != run_kind) flush();
      run_kind = kind;
      run.append(text.GetString());
      if (kind == "text" && !signature.empty()) {
        run_signature = signature;
        flush();
      }
    }
    if (part.Find("functionCall").IsObject()) {
      flush();
      ToolCall call = FunctionCall(part);
      const auto key = -1 - static_cast<std::int64_t>(state.ToolCalls.size());
      const std::size_t pos = state.AddTool(key, call);
      emitToolPiece(out, pos, call.ID, call.Name, call.Arguments);
    }
  }
  flush();
  emitEnd(state, out, GoogleFinish(root, cand, !state.ToolCalls.empty()), parseGoogleUsage(root.Find("usageMetadata")));
  return Ok();
}

}  // namespace qv::wire
