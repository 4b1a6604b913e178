// Tool declarations and tool choice across formats. A client's tools reach
// an upstream of its own format as they were sent; for another format they
// are read into one neutral list and written in the target's shape. What the
// target has no counterpart for (a provider's own server tools, a choice it
// cannot express) is refused, never dropped: a model silently answering
// without the tools it was given is worse than a clear 400.
#include <algorithm>
#include <string>

#include "core/text.hpp"
#include "wire/ops.hpp"

namespace qv::wire {
namespace {

// One declared function in neutral form, filled by the Read*Tools functions and consumed by the
// Write* ones. The name and description are views, so the text they were read from must outlive
// the spec.
struct ToolSpec {
  std::string_view name;
  std::string_view description;
  json::Value parameters;      // absent when the client gave none
  bool google_schema = false;  // Google's schema dialect (upper-case type names)
};

// Unset means the client expressed no choice. It is kept apart from Auto so that a writer can
// leave the field out instead of stating a default the client never sent.
enum class Mode { Unset, Auto, None, Required, Function };

// The neutral tool choice. An empty `parallel` means the client said nothing on the matter, which
// the writers treat differently from an explicit true or false.
struct Choice {
  Mode mode = Mode::Unset;
  std::string_view name;          // for Mode::Function
  std::optional<bool> parallel;  // false: at most one call per turn
};

// What ReadClientTools hands to the writers. `tools` and `choice` are set for every request;
// `specs` and `read` are filled only when the client and the target speak different formats.
struct ClientTools {
  json::Value tools;   // the client's declarations as sent
  json::Value choice;  // its tool choice as sent ("toolConfig" of a Google body)
  std::vector<ToolSpec> specs;
  Choice read;
};

// Takes the refused feature as the subject of the message, so callers pass a noun phrase and not a
// whole sentence.
qv::Error Unsupported(std::string what) { return MakeUntranslatable(what + " tidak didukung oleh model ini"); }

// A separately held `Tools` document takes precedence over the body's own field, except for Google
// clients, whose declarations are read from the raw body in every case.
json::Value ToolsValue(const ChatPayload& p) {
  if (p.Tools && p.Protocol != ClientProtocol::Google) return p.Tools->Root();
  return p.Raw.Root().Find("tools");
}

// The same precedence as in ToolsValue, but Google keeps its choice under another key, so that
// protocol is settled first.
json::Value ChoiceValue(const ChatPayload& p) {
  if (p.Protocol == ClientProtocol::Google) return p.Raw.Root().Find("toolConfig");
  if (p.ToolChoice) return p.ToolChoice->Root();
  return p.Raw.Root().Find("tool_choice");
}

// Stops at the first entry it cannot carry over, so one foreign tool refuses the whole request. An
// entry with an empty type is refused too, unlike in ReadAnthropicTools, where an empty type marks
// an ordinary tool.
Result<void> ReadOpenAITools(json::Value tools, std::vector<ToolSpec>& out) {
  for (json::Value item : tools.Elements()) {
    const std::string_view type = stringField(item, "type");
    if (type != "function") return Fail(Unsupported("tool bertipe " + Quote(type)));
    const json::Value fn = item.Find("function");
    const std::string_view name = stringField(fn, "name");
    if (name.empty()) return Fail(MakeUntranslatable("field `tools[].function.name` wajib diisi"));
    // "strict" has no counterpart elsewhere; the schema itself still binds.
    out.push_back(ToolSpec{name, stringField(fn, "description"), fn.Find("parameters"), false});
  }
  return Ok();
}

// Matches the exact name against every call of every message. ReadAnthropicTools uses it to keep a
// deferred tool declared once the conversation has used it.
bool CalledInHistory(const std::vector<ChatMessage>& messages, std::string_view name) {
  for (const ChatMessage& m : messages) {
    for (const ToolCall& c : m.ToolCalls) {
      if (c.Name == name) return true;
    }
  }
  return false;
}

// The type, name and caller checks run before the deferral test, so a deferred tool that fails one
// of them still refuses the request instead of being skipped quietly.
Result<void> ReadAnthropicTools(json::Value tools, const std::vector<ChatMessage>& history, std::vector<ToolSpec>& out) {
  for (json::Value item : tools.Elements()) {
    const std::string_view type = stringField(item, "type");
    // Typed tools are the provider's own (web search, code execution, ...).
    if (!type.empty() && type != "custom") return Fail(Unsupported("tool bertipe " + Quote(type)));
    const std::string_view name = stringField(item, "name");
    if (name.empty()) return Fail(MakeUntranslatable("field `tools[].name` wajib diisi"));
    // A tool only code may call has no counterpart where the model calls
    // every tool itself.
    if (const json::Value callers = item.Find("allowed_callers"); callers && !callers.IsNull()) {
      // One "direct" entry is enough: a list of "direct" and something else passes, while a list
      // without it, or an empty one, leaves this false and is refused.
      bool direct = false;
      for (json::Value c : callers.Elements()) direct = direct || c.GetString() == "direct";
      if (!direct) return Fail(Unsupported("tool dengan allowed_callers tanpa \"direct\""));
    }
    // A deferred tool stays out of the model's sight until a tool search of
    // the provider's loads it, which no other format does: it is not
    // declared, unless the history already calls it.
    if (item.Find("defer_loading").GetBool() && !CalledInHistory(history, name)) continue;
    out.push_back(ToolSpec{name, stringField(item, "description"), item.Find("input_schema"), false});
  }
  return Ok();
}

// A single entry of the array can carry several kinds of tool as members, so each member is
// checked by its key. A null member counts as not given.
Result<void> ReadGoogleTools(json::Value tools, std::vector<ToolSpec>& out) {
  for (json::Value item : tools.Elements()) {
    for (auto m : item.Members()) {
      if (m.value.IsNull()) continue;
      // Search grounding, code execution and the like run at the provider.
      if (m.key != "functionDeclarations") return Fail(Unsupported("tool " + Quote(m.key)));
      for (json::Value decl : m.value.Elements()) {
        const std::string_view name = stringField(decl, "name");
        if (name.empty()) return Fail(MakeUntranslatable("field `functionDeclarations[].name` wajib diisi"));
        // A declaration may carry its schema in either of two fields. `parametersJsonSchema` is
        // already JSON Schema and wins when both are present; `parameters` is flagged so that
        // WriteParameters converts its type names.
        const json::Value json_schema = decl.Find("parametersJsonSchema");
        if (json_schema && !json_schema.IsNull()) {
          out.push_back(ToolSpec{name, stringField(decl, "description"), json_schema, false});
        } else {
          out.push_back(ToolSpec{name, stringField(decl, "description"), decl.Find("parameters"), true});
        }
      }
    }
  }
  return Ok();
}

// Accepts the string forms and the object form that names one function.
Result<Choice> ReadOpenAIChoice(json::Value v, json::Value parallel) {
  Choice c;
  // Read before the early return below, so that a body with `parallel_tool_calls` false and no
  // `tool_choice` still keeps its limit, with the mode left Unset.
  if (parallel.IsBool()) c.parallel = parallel.GetBool();
  if (!v || v.IsNull()) return c;
  if (v.IsString()) {
    const std::string_view s = v.GetString();
    if (s == "auto") {
      c.mode = Mode::Auto;
    } else if (s == "none") {
      c.mode = Mode::None;
    } else if (s == "required") {
      c.mode = Mode::Required;
    } else {
      return Fail(Unsupported("tool_choice " + Quote(s)));
    }
    return c;
  }
  const std::string_view type = stringField(v, "type");
  const std::string_view name = stringField(v.Find("function"), "name");
  if (type != "function" || name.empty()) return Fail(Unsupported("tool_choice bertipe " + Quote(type)));
  c.mode = Mode::Function;
  c.name = name;
  return c;
}

// "any" becomes Required, the neutral word for a turn that must call some tool. A "tool" choice
// without a name matches no branch and is refused.
Result<Choice> ReadAnthropicChoice(json::Value v) {
  Choice c;
  if (!v || v.IsNull()) return c;
  const std::string_view type = stringField(v, "type");
  if (type == "auto") {
    c.mode = Mode::Auto;
  } else if (type == "any") {
    c.mode = Mode::Required;
  } else if (type == "none") {
    c.mode = Mode::None;
  } else if (type == "tool" && !stringField(v, "name").empty()) {
    c.mode = Mode::Function;
    c.name = stringField(v, "name");
  } else {
    return Fail(Unsupported("tool_choice bertipe " + Quote(type)));
  }
  // Only the restriction is recorded. When the flag is false or absent, `parallel` stays empty, so
  // no explicit permission is written for the target.
  if (v.Find("disable_parallel_tool_use").GetBool()) c.parallel = false;
  return c;
}

// Needs the finished spec list, because whether a list of allowed names restricts anything depends
// on what was declared. An empty or unspecified mode stays Unset.
Result<Choice> ReadGoogleChoice(json::Value config, const std::vector<ToolSpec>& specs) {
  Choice c;
  const json::Value fc = config.Find("functionCallingConfig");
  if (!fc.IsObject()) return c;
  const std::string_view mode = stringField(fc, "mode");
  if (mode == "AUTO") {
    c.mode = Mode::Auto;
  } else if (mode == "ANY") {
    c.mode = Mode::Required;
  } else if (mode == "NONE") {
    c.mode = Mode::None;
  } else if (!mode.empty() && mode != "MODE_UNSPECIFIED") {
    return Fail(Unsupported("mode " + Quote(mode)));
  }
  std::vector<std::string_view> allowed;
  for (json::Value n : fc.Find("allowedFunctionNames").Elements()) allowed.push_back(n.GetString());
  if (allowed.empty()) return c;
  // ANY with one name is the same as naming that function. With a, b and c declared, ANY and [a]
  // becomes Function a, ANY and [a, b, c] stays Required, and ANY and [a, b] is refused below,
  // since the neutral choice cannot hold a subset.
  if (c.mode == Mode::Required && allowed.size() == 1) {
    c.mode = Mode::Function;
    c.name = allowed[0];
    return c;
  }
  // A list naming every declared function restricts nothing.
  for (const auto& s : specs) {
    if (std::find(allowed.begin(), allowed.end(), s.name) == allowed.end()) {
      return Fail(Unsupported("allowedFunctionNames"));
    }
  }
  return c;
}

// Collects the raw values first and returns them unread when the formats match, so the checks of
// the Read* functions apply only to requests that need translating.
Result<ClientTools> ReadClientTools(const ChatPayload& p, bool same_format) {
  ClientTools t;
  t.tools = ToolsValue(p);
  t.choice = ChoiceValue(p);
  if (same_format) return t;
  // An absent or null field is accepted as no tools; any other value that is not an array is an
  // error.
  if (!t.tools.IsNull() && t.tools && !t.tools.IsArray()) return Fail(MakeUntranslatable("field `tools` harus array"));
  Result<void> r;
  switch (p.Protocol) {
    case ClientProtocol::OpenAI: r = ReadOpenAITools(t.tools, t.specs); break;
    case ClientProtocol::Anthropic: r = ReadAnthropicTools(t.tools, p.Messages, t.specs); break;
    case ClientProtocol::Google: r = ReadGoogleTools(t.tools, t.specs); break;
  }
  if (!r) return Fail(std::move(r.error()));
  // The choice is read after the tools because ReadGoogleChoice compares its allowed names with
  // `specs`.
  Result<Choice> c;
  switch (p.Protocol) {
    case ClientProtocol::OpenAI: c = ReadOpenAIChoice(t.choice, p.Raw.Root().Find("parallel_tool_calls")); break;
    case ClientProtocol::Anthropic: c = ReadAnthropicChoice(t.choice); break;
    case ClientProtocol::Google: c = ReadGoogleChoice(t.choice, t.specs); break;
  }
  if (!c) return Fail(std::move(c.error()));
  t.read = *c;
  return t;
}

// Call only when HasParameters holds. Schemas from OpenAI and Anthropic clients, and Google's
// `parametersJsonSchema`, go out unchanged; only Google's own dialect is rewritten.
void WriteParameters(json::Writer& w, const ToolSpec& s) {
  if (s.google_schema) {
    writeJSONSchema(w, s.parameters);
  } else {
    w.Write(s.parameters);
  }
}

// An absent schema and an explicit null both count as none.
bool HasParameters(const ToolSpec& s) { return s.parameters && !s.parameters.IsNull(); }

// Writes into an object the caller has already opened, and leaves out an empty description instead
// of sending an empty string.
void NameAndDescription(json::Writer& w, const ToolSpec& s) {
  w.Key("name");
  w.String(s.name);
  if (!s.description.empty()) {
    w.Key("description");
    w.String(s.description);
  }
}

// Works from the neutral list. With no specs it writes nothing at all, so a tool choice or a
// parallel setting is not sent without tools to apply to.
void WriteOpenAI(json::Writer& w, const ClientTools& t) {
  if (t.specs.empty()) return;
  w.Key("tools");
  w.BeginArray();
  for (const auto& s : t.specs) {
    w.BeginObject();
    w.Key("type");
    w.String("function");
    w.Key("function");
    w.BeginObject();
    NameAndDescription(w, s);
    if (HasParameters(s)) {
      w.Key("parameters");
      WriteParameters(w, s);
    }
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  const Choice& c = t.read;
  switch (c.mode) {
    case Mode::Unset: break;
    case Mode::Auto:
    case Mode::None:
    case Mode::Required:
      w.Key("tool_choice");
      w.String(c.mode == Mode::Auto ? "auto" : c.mode == Mode::None ? "none" : "required");
      break;
    case Mode::Function:
      w.Key("tool_choice");
      w.BeginObject();
      w.Key("type");
      w.String("function");
      w.Key("function");
      w.BeginObject();
      w.Key("name");
      w.String(c.name);
      w.EndObject();
      w.EndObject();
      break;
  }
  // Written whenever the client took a position, true as well as false.
  if (c.parallel) {
    w.Key("parallel_tool_calls");
    w.Bool(*c.parallel);
  }
}

// Besides the client's tools, this declares a stub for each tool that the history calls but the
// request does not declare, so that no earlier call refers to an unknown name.
Result<void> WriteAnthropic(json::Writer& w, const ClientTools& t, const ChatPayload& p, bool same_format) {
  // The names the body declares, and those the history calls without a
  // declaration.
  std::vector<std::string_view> declared;
  // `specs` is empty when the formats match, so the names have to come from the raw declarations.
  if (same_format) {
    for (json::Value item : t.tools.Elements()) declared.push_back(stringField(item, "name"));
  } else {
    for (const auto& s : t.specs) declared.push_back(s.name);
  }
  std::vector<std::string_view> missing;
  for (const auto& m : p.Messages) {
    for (const auto& c : m.ToolCalls) {
      const std::string_view n = c.Name;
      // The second search removes duplicates: with b declared and a history calling a, b, a, only
      // one stub for a is added.
      if (std::find(declared.begin(), declared.end(), n) == declared.end() &&
          std::find(missing.begin(), missing.end(), n) == missing.end()) {
        missing.push_back(n);
      }
    }
  }
  // Tells the client's own declarations from stubs; the stubs alone must not make tools callable
  // this turn.
  const bool own = same_format ? t.tools.size() > 0 : !t.specs.empty();
  if (!own && missing.empty()) return Ok();
  w.Key("tools");
  w.BeginArray();
  if (same_format) {
    // Copied as raw text, so typed tools and fields this code does not know reach the upstream as
    // they were sent.
    for (json::Value item : t.tools.Elements()) w.RawValue(item.Raw());
  } else {
    for (const auto& s : t.specs) {
      w.BeginObject();
      NameAndDescription(w, s);
      w.Key("input_schema");
      if (HasParameters(s)) {
        WriteParameters(w, s);
      } else {
        // `input_schema` is written for every tool, so a function declared without parameters gets
        // an object schema with no properties.
        w.RawValue(R"({"type":"object","properties":{}})");
      }
      w.EndObject();
    }
  }
  for (const auto n : missing) {
    w.BeginObject();
    w.Key("name");
    w.String(n);
    w.Key("input_schema");
    // The real schema is unknown here, so the stub accepts any object.
    w.RawValue(R"({"type":"object"})");
    w.EndObject();
  }
  w.EndArray();
  if (!own) {
    // The history holds calls, but the client offers no tools this turn.
    w.Key("tool_choice");
    w.RawValue(R"({"type":"none"})");
    return Ok();
  }
  if (same_format) {
    if (t.choice && !t.choice.IsNull()) {
      w.Key("tool_choice");
      w.RawValue(t.choice.Raw());
    }
    return Ok();
  }
  const Choice& c = t.read;
  // True only for an explicit false; an empty `parallel` and an explicit true both give no limit.
  const bool single = c.parallel && !*c.parallel;
  if (c.mode == Mode::Unset && !single) return Ok();
  w.Key("tool_choice");
  w.BeginObject();
  w.Key("type");
  switch (c.mode) {
    // Unset gets this far only when parallel calls are disabled. The flag has to sit inside a
    // choice object, so "auto" is written to carry it.
    case Mode::Unset:
    case Mode::Auto: w.String("auto"); break;
    case Mode::None: w.String("none"); break;
    case Mode::Required: w.String("any"); break;
    case Mode::Function:
      w.String("tool");
      w.Key("name");
      w.String(c.name);
      break;
  }
  // With "none" no call can be made, so a limit on their number would mean nothing.
  if (single && c.mode != Mode::None) {
    w.Key("disable_parallel_tool_use");
    w.Bool(true);
  }
  w.EndObject();
  return Ok();
}

// For the same format both fields are copied raw and independently, so a `toolConfig` is sent even
// without `tools`.
Result<void> WriteGoogle(json::Writer& w, const ClientTools& t, bool same_format) {
  if (same_format) {
    if (t.tools && !t.tools.IsNull()) {
      w.Key("tools");
      w.RawValue(t.tools.Raw());
    }
    if (t.choice && !t.choice.IsNull()) {
      w.Key("toolConfig");
      w.RawValue(t.choice.Raw());
    }
    return Ok();
  }
  if (t.specs.empty()) return Ok();
  const Choice& c = t.read;
  // No field written here can express a limit of one call, so an explicit false is refused, unless
  // the mode is None and there are no calls to limit. This comes before the first key, so a
  // refusal leaves the writer untouched.
  if (c.parallel && !*c.parallel && c.mode != Mode::None) {
    return Fail(Unsupported("pembatasan satu panggilan tool per giliran"));
  }
  w.Key("tools");
  w.BeginArray();
  w.BeginObject();
  w.Key("functionDeclarations");
  w.BeginArray();
  for (const auto& s : t.specs) {
    w.BeginObject();
    NameAndDescription(w, s);
    if (HasParameters(s)) {
      // JSON Schema as the client wrote it; the format's own schema
      // dialect knows only a subset of it.
      w.Key("parametersJsonSchema");
      // No dialect conversion is needed: Google-dialect specs come only from Google clients, whose
      // requests took the raw path above.
      w.Write(s.parameters);
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  w.EndArray();
  if (c.mode == Mode::Unset) return Ok();
  w.Key("toolConfig");
  w.BeginObject();
  w.Key("functionCallingConfig");
  w.BeginObject();
  w.Key("mode");
  switch (c.mode) {
    case Mode::Unset:
    case Mode::Auto: w.String("AUTO"); break;
    case Mode::None: w.String("NONE"); break;
    case Mode::Required: w.String("ANY"); break;
    case Mode::Function:
      // The reverse of ReadGoogleChoice: a single named function is ANY with a list of one.
      w.String("ANY");
      w.Key("allowedFunctionNames");
      w.BeginArray();
      w.String(c.name);
      w.EndArray();
      break;
  }
  w.EndObject();
  w.EndObject();
  return Ok();
}

}  // namespace

// A schema of Google's dialect as JSON Schema: the same words, but type
// names in lower case.
void writeJSONSchema(json::Writer& w, json::Value v) {
  // Walks the schema recursively, so nested types change as well:
  // {"type":"ARRAY","items":{"type":"STRING"}} comes out with "array" and "string". A property
  // that is itself called "type" holds an object, so it falls through to the recursion and keeps
  // its key.
  if (v.IsObject()) {
    w.BeginObject();
    for (auto m : v.Members()) {
      w.Key(m.key);
      if (m.key == "type" && m.value.IsString()) {
        w.String(ToLowerASCII(m.value.GetString()));
      } else if (m.key == "type" && m.value.IsArray()) {
        // A list of types is lowered item by item, so ["STRING","NULL"] becomes ["string","null"].
        w.BeginArray();
        for (json::Value t : m.value.Elements()) w.String(ToLowerASCII(t.GetString()));
        w.EndArray();
      } else {
        writeJSONSchema(w, m.value);
      }
    }
    w.EndObject();
  } else if (v.IsArray()) {
    w.BeginArray();
    for (json::Value e : v.Elements()) writeJSONSchema(w, e);
    w.EndArray();
  } else {
    // Scalars outside "type" are copied as they are, so enum values and descriptions keep their
    // case.
    w.Write(v);
  }
}

// Writes its keys into an object the caller has already opened. Reading finishes before any
// writing starts, so a request refused while being read adds nothing to the output.
Result<void> writeTools(json::Writer& w, const ChatPayload& p, ClientProtocol target) {
  const bool same_format = p.Protocol == target;
  auto tools = ReadClientTools(p, same_format);
  if (!tools) return Fail(std::move(tools.error()));
  switch (target) {
    case ClientProtocol::OpenAI: WriteOpenAI(w, *tools); return Ok();
    case ClientProtocol::Anthropic: return WriteAnthropic(w, *tools, p, same_format);
    case ClientProtocol::Google: return WriteGoogle(w, *tools, same_format);
  }
  return Ok();
}

}  // namespace qv::wire
