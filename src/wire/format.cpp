#include "wire/format.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/text.hpp"
#include "wire/ops.hpp"

namespace qv::wire {
namespace {

constexpr std::string_view kOpenAICompatible = "openai-compatible";

using Registry = std::map<std::string, WireFormat, std::less<>>;

void registerWireFormat(Registry& r, WireFormat f) {
  std::string name = f.Name;
  r.insert_or_assign(std::move(name), std::move(f));
}

WireFormat OpenAIOperations(WireFormat f) {
  f.Protocol = ClientProtocol::OpenAI;
  f.BuildProbe = buildOpenAICompatibleProbe;
  f.BuildModels = buildOpenAICompatibleModels;
  f.ParseModels = parseOpenAIModels;
  f.BuildChat = buildOpenAIChat;
  f.ParseChat = parseOpenAIChat;
  f.ParseStream = parseOpenAIStream;
  f.BuildImage = buildOpenAIImage;
  f.ParseImage = parseOpenAIImage;
  return f;
}

Registry Fill() {
  Registry r;
  const std::string openai_description = "POST {base}/chat/completions, kunci lewat Authorization: Bearer.";
  registerWireFormat(r, OpenAIOperations(WireFormat{
                            .Name = "openai",
                            .Label = "OpenAI",
                            .Description = openai_description,
                            .DefaultBaseURL = "https://api.openai.com/v1",
                            .KeyHint = "sk-… — dikirim sebagai Authorization: Bearer",
                            .RemoteModelExample = "gpt-4o-mini",
                            .Icon = "asset:openai.svg",
                            .DefaultExtraHeaders = {},
                        }));
  registerWireFormat(r, OpenAIOperations(WireFormat{
                            .Name = std::string(kOpenAICompatible),
                            .Label = "OpenAI-compatible",
                            .Description = openai_description,
                            .DefaultBaseURL = "",
                            .KeyHint = "Kunci gateway — dikirim sebagai Authorization: Bearer",
                            .RemoteModelExample = "meta-llama/llama-3.1-8b-instruct",
                            .Icon = "lucide:Boxes",
                            .DefaultExtraHeaders = {},
                        }));
  registerWireFormat(r, WireFormat{
                            .Name = "anthropic",
                            .Protocol = ClientProtocol::Anthropic,
                            .Label = "Anthropic",
                            .Description = "POST {base}/v1/messages, kunci lewat x-api-key.",
                            .DefaultBaseURL = "https://api.anthropic.com",
                            .KeyHint = "sk-ant-… — dikirim sebagai x-api-key",
                            .RemoteModelExample = "claude-3-5-haiku-latest",
                            .Icon = "asset:anthropic.svg",
                            .DefaultExtraHeaders = {},
                            .BuildProbe = buildAnthropicProbe,
                            .BuildModels = buildAnthropicModels,
                            .ParseModels = parseAnthropicModels,
                            .BuildChat = buildAnthropicChat,
                            .ParseChat = parseAnthropicChat,
                            .ParseStream = parseAnthropicStream,
                        });
  registerWireFormat(r, WireFormat{
                            .Name = "google",
                            .Protocol = ClientProtocol::Google,
                            .Label = "Google Gemini",
                            .Description = "POST {base}/v1beta/models/{model}:generateContent, "
                                           "kunci lewat header x-goog-api-key.",
                            .DefaultBaseURL = "https://generativelanguage.googleapis.com",
                            .KeyHint = "AIza… — dikirim sebagai header x-goog-api-key",
                            .RemoteModelExample = "gemini-1.5-flash",
                            .Icon = "asset:google.svg",
                            .DefaultExtraHeaders = {},
                            .BuildProbe = buildGoogleProbe,
                            .BuildModels = buildGoogleModels,
                            .ParseModels = parseGoogleModels,
                            .BuildChat = buildGoogleChat,
                            .ParseChat = parseGoogleChat,
                            .ParseStream = parseGoogleStream,
                        });
  return r;
}

// Filled once, on first use; read-only afterwards, so any number of tasks
// read it without a lock.
const Registry& Formats() {
  static const Registry r = Fill();
  return r;
}

}  // namespace

const WireFormat& ResolveWireFormat(std::string_view name) {
  const Registry& r = Formats();
  if (auto it = r.find(name); it != r.end()) return it->second;
  return r.find(kOpenAICompatible)->second;
}

bool IsKnownWireFormat(std::string_view name) { return Formats().contains(name); }

const std::string& WireFormatLabel(std::string_view name) { return ResolveWireFormat(name).Label; }

const std::string& WireFormatIcon(std::string_view name) { return ResolveWireFormat(name).Icon; }

std::vector<WireFormatOption> WireFormatOptions() {
  std::vector<WireFormatOption> out;
  for (const auto& [name, f] : Formats()) {
    out.push_back(WireFormatOption{f.Name, f.Label, f.Description, f.DefaultBaseURL, f.KeyHint,
                                   f.RemoteModelExample, f.Icon, f.DefaultExtraHeaders});
  }
  return out;
}

std::size_t estimateBody(const ChatPayload& p) {
  // Per message and call, room for the keys around the texts; an eighth
  // more for escapes.
  std::size_t n = 512 + p.System.size();
  for (const auto& m : p.Messages) {
    n += 64 + m.Content.size();
    for (const auto& part : m.Parts) n += 64 + part.Text.size() + part.Data.size() + part.URL.size();
    for (const auto& c : m.ToolCalls) n += 96 + c.ID.size() + c.Name.size() + c.Arguments.size();
  }
  if (p.Tools) n += p.Tools->Root().Raw().size();
  n += p.Raw.Root().Find("tools").Raw().size();
  return n + n / 8;
}

void writeSampling(json::Writer& w, const ChatPayload& p, SamplingNames names, double max_temperature) {
  if (p.Temperature) {
    w.Key(names.temperature);
    w.Double(std::min(*p.Temperature, max_temperature));
  }
  if (p.TopP) {
    w.Key(names.top_p);
    w.Double(*p.TopP);
  }
  if (!p.Stop.empty()) {
    w.Key(names.stop);
    w.BeginArray();
    for (const auto& s : p.Stop) w.String(s);
    w.EndArray();
  }
}

std::string JoinURL(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out;
  out.reserve(base.size() + path.size() + 1);
  out.append(base);
  if (path.empty() || path.front() != '/') out.push_back('/');
  out.append(path);
  return out;
}

HeaderMap WithExtraHeaders(HeaderMap own, const HeaderMap& extra) {
  for (const auto& [k, v] : extra) {
    // Header names are case-insensitive: the extra one must not end up
    // beside the builder's, where either might be sent.
    std::erase_if(own, [&](const auto& kv) { return kv.first != k && EqualFoldASCII(kv.first, k); });
    own.insert_or_assign(k, v);
  }
  return own;
}

HeaderMap StripHeaders(HeaderMap headers, const std::vector<std::string>& names) {
  if (headers.empty() || names.empty()) return headers;
  std::unordered_set<std::string> drop;
  for (const auto& n : names) drop.insert(ToLowerASCII(TrimSpace(n)));
  std::erase_if(headers, [&](const auto& kv) { return drop.contains(ToLowerASCII(kv.first)); });
  return headers;
}

std::string StripBodyKeys(std::string_view body, const std::vector<std::string>& names) {
  if (body.empty() || names.empty()) return std::string(body);
  auto doc = json::Document::Parse(body);
  if (!doc || !doc->Root().IsObject()) return std::string(body);
  std::unordered_set<std::string_view> drop;
  for (const auto& n : names) {
    const std::string_view t = TrimSpace(n);
    if (!t.empty() && doc->Root().Find(t)) drop.insert(t);
  }
  if (drop.empty()) return std::string(body);
  std::string out;
  out.reserve(body.size());
  json::Writer w(out);
  w.BeginObject();
  for (auto m : doc->Root().Members()) {
    if (drop.contains(m.key)) continue;
    w.Key(m.key);
    w.RawValue(m.value.Raw());
  }
  w.EndObject();
  return out;
}

std::string RedactURL(std::string_view url) {
  std::string out;
  std::string_view fragment;
  if (auto h = url.find('#'); h != std::string_view::npos) {
    fragment = url.substr(h);
    url = url.substr(0, h);
  }
  std::string_view query;
  bool has_query = false;
  if (auto q = url.find('?'); q != std::string_view::npos) {
    query = url.substr(q + 1);
    url = url.substr(0, q);
    has_query = true;
  }
  // Userinfo sits between "//" and the first "@" before the path.
  if (auto s = url.find("//"); s != std::string_view::npos) {
    const std::size_t host = s + 2;
    const std::size_t path = url.find('/', host);
    const std::size_t at = url.substr(0, path).rfind('@');
    if (at != std::string_view::npos && at >= host) {
      out.append(url.substr(0, host));
      out.append("xxxxx");
      url = url.substr(at);
    }
  }
  out.append(url);
  if (has_query) {
    out.push_back('?');
    bool first = true;
    while (true) {
      const std::size_t amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      if (!first) out.push_back('&');
      first = false;
      out.append(pair.substr(0, pair.find('=')));
      if (!pair.empty()) out.append("=xxxxx");
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  out.append(fragment);
  return out;
}

std::vector<std::string> ParseKeyLines(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  while (true) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = TrimSpace(text.substr(0, nl));
    if (!line.empty() && line.front() != '#' && seen.insert(line).second) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string FormatKeyLines(const std::vector<std::string>& keys) {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(keys[i]);
  }
  return out;
}

std::vector<std::string> StringListFrom(std::string_view stored) {
  auto doc = json::Document::Parse(stored);
  if (!doc || !doc->Root().IsArray()) return {};
  std::vector<std::string> out;
  for (json::Value v : doc->Root().Elements()) {
    // A null item decodes to an empty text, as the stored lists were
    // written by an encoder that allowed it.
    if (!v.IsString() && !v.IsNull()) return {};
    out.emplace_back(v.GetString());
  }
  return out;
}

std::string EncodeStringList(const std::vector<std::string>& list) {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
  return out;
}

HeaderMap StringRecordFrom(std::string_view stored) {
  auto doc = json::Document::Parse(stored);
  if (!doc || !doc->Root().IsObject()) return {};
  HeaderMap out;
  for (auto m : doc->Root().Members()) {
    if (!m.value.IsString() && !m.value.IsNull()) return {};
    out.insert_or_assign(std::string(m.key), std::string(m.value.GetString()));
  }
  return out;
}

std::string EncodeStringRecord(const HeaderMap& record) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  for (const auto& [k, v] : record) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
  return out;
}

std::string FormatHeaderLines(const HeaderMap& headers) {
  std::string out;
  for (const auto& [k, v] : headers) {
    if (!out.empty()) out.push_back('\n');
    out.append(k).append(": ").append(v);
  }
  return out;
}

HeaderMap ParseHeaderJSON(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return {};
  auto doc = json::Document::Parse(text);
  if (!doc || !doc->Root().IsObject()) return {};
  HeaderMap out;
  for (auto m : doc->Root().Members()) {
    const std::string_view name = TrimSpace(m.key);
    if (name.empty()) continue;
    std::string value;
    if (m.value.IsString()) {
      value = m.value.GetString();
    } else if (!m.value.IsNull()) {
      value = json::Encode(m.value);
    }
    out.insert_or_assign(std::string(name), std::move(value));
  }
  return out;
}

std::string FormatHeaderJSON(const HeaderMap& headers) {
  if (headers.empty()) return "";
  std::string out = "{\n";
  std::size_t i = 0;
  for (const auto& [k, v] : headers) {
    out.append("  ");
    json::AppendQuoted(out, k);
    out.append(": ");
    json::AppendQuoted(out, v);
    if (++i < headers.size()) out.push_back(',');
    out.push_back('\n');
  }
  out.push_back('}');
  return out;
}

std::string encodedKey(std::string_view text) {
  std::string out;
  json::AppendQuoted(out, text);
  return out;
}

}  // namespace qv::wire
