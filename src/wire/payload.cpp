/*
 * Reads client bodies and upstream replies into neutral values that do not depend on the wire
 * format. The field helpers turn a missing or mistyped member into an empty string or 0, so the
 * parsers above them need few checks. Three parsers take OpenAI, Anthropic and Google histories to
 * the same list of messages, in which each tool result is a message of its own with role "tool".
 * Text always gathers in a message's Content, while Parts stays empty until something other than
 * text appears. SplitSystem then separates the system text from such a list.
 */
#include "wire/payload.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace qv::wire {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Accepts digits with an optional minus, so "-12" passes and "-", "1.0" and "1e3" do not. This
// leaves range as the one way from_chars can fail in intField.
bool IsPlainInteger(std::string_view t) {
  if (!t.empty() && t[0] == '-') t.remove_prefix(1);
  if (t.empty()) return false;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

qv::Error MakeUpstreamError(UpstreamError e) {
  // The text is made first, because e is moved into the payload on the next line.
  std::string text = e.Error();
  return qv::Error::WithPayload(std::move(e), std::move(text));
}

qv::Error MakeUntranslatable(std::string message) {
  // Copied before the move, since both the payload and the error text need the message.
  std::string text = message;
  return qv::Error::WithPayload(UntranslatableError{std::move(message)}, std::move(text));
}

std::string_view stringField(json::Value obj, std::string_view name) { return obj.Find(name).GetString(); }

// Reads a number as an integer, truncating toward zero and clamping to the 64-bit range; anything
// that is not a number gives 0. In a Float document 2.9 reads as 2 and 1e30 as kMax.
std::int64_t intField(json::Value obj, std::string_view name) {
  const json::Value v = obj.Find(name);
  if (!v.IsNumber()) return 0;
  const std::string_view t = v.NumberText();
  // Plain integers skip the double, which is exact only up to 2^53: 9007199254740993 would come
  // back as 9007199254740992.
  if (IsPlainInteger(t)) {
    std::int64_t out = 0;
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    // from_chars leaves out untouched when the value does not fit, so the sign in the text picks
    // the bound.
    if (ec == std::errc::result_out_of_range) return t[0] == '-' ? kMin : kMax;
    return out;
  }
  // Fractions and exponents are read only from documents parsed with Numbers::Float; in others
  // "1.5" counts as 0.
  if (v.document()->numbers() != json::Numbers::Float) return 0;
  const double d = std::trunc(*v.GetDouble());
  // 2^63 is exactly representable; anything at or beyond it is clamped.
  if (d >= 9223372036854775808.0) return kMax;
  // Strictly below, because -2^63 itself fits. Both bounds must be tested before the cast, which
  // is undefined for a double out of range.
  if (d < -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(d);
}

std::int64_t tokenField(json::Value obj, std::string_view name) {
  // A negative count becomes 0, so a faulty report cannot lower a total.
  return std::clamp<std::int64_t>(intField(obj, name), 0, kMaxTokenCount);
}

// A string is taken whole; from an array the "text" members are joined with no separator, so texts
// "a" and "b" around an image give "ab".
std::string extractContent(json::Value content) {
  if (content.IsString()) return std::string(content.GetString());
  std::string out;
  for (json::Value item : content.Elements()) out.append(stringField(item, "text"));
  return out;
}

std::optional<json::Document> AsMap(std::string_view body) {
  // Numbers::Float lets intField read counts written as 12.0, and Utf8::Repair keeps a reply with
  // broken bytes readable instead of failing it.
  auto d = json::Document::Parse(body, json::Numbers::Float, json::Utf8::Repair);
  if (!d || !d->Root().IsObject()) return std::nullopt;
  return std::move(*d);
}

namespace {

ContentPart MakeTextPart(std::string_view text) {
  ContentPart part;
  part.Text = text;
  return part;
}

ContentPart MakeImagePart(std::string_view media_type, std::string_view data, std::string_view url) {
  ContentPart part;
  part.Type = ContentPart::Kind::Image;
  part.MediaType = media_type;
  part.Data = data;
  part.URL = url;
  return part;
}

// Adds a part that is not plain text. The message's parts start with the
// text read so far, as one part.
void AddPart(ChatMessage& m, ContentPart part) {
  // Done only for the first part, so text read earlier keeps its place. Text "a", an image, then
  // text "b" end as Content "ab" and Parts a, image, b.
  if (m.Parts.empty() && !m.Content.empty()) m.Parts.push_back(MakeTextPart(m.Content));
  m.Parts.push_back(std::move(part));
}

// Adds a text to the message, and as a part once it holds others.
void AddText(ChatMessage& m, std::string_view text) {
  m.Content.append(text);
  // While Parts is empty the text lives in Content alone; adding it here too would make AddPart
  // insert it twice.
  if (!m.Parts.empty() && !text.empty()) m.Parts.push_back(MakeTextPart(text));
}

// Stands for content that has no neutral form. Text holds a label of the kind, not words of the
// message, and checkParts refuses such a part when the upstream speaks another format.
ContentPart OtherPart(std::string_view type) {
  ContentPart part;
  part.Type = ContentPart::Kind::Other;
  part.Text = type;
  return part;
}

// An image given by URL; a base64 data URL is read as its media type and
// data.
ContentPart ImageFromURL(std::string_view url) {
  constexpr std::string_view kData = "data:";
  if (url.starts_with(kData)) {
    const std::size_t comma = url.find(',');
    // For "data:image/png;base64,AAAA" the comma is at 21, so head is the 16 characters
    // "image/png;base64"; cutting the suffix leaves the media type. Without a comma head is empty
    // and the URL ends as an Other part.
    std::string_view head = url.substr(kData.size(), comma == std::string_view::npos ? 0 : comma - kData.size());
    constexpr std::string_view kBase64 = ";base64";
    if (comma != std::string_view::npos && head.ends_with(kBase64)) {
      head.remove_suffix(kBase64.size());
      return MakeImagePart(head, url.substr(comma + 1), "");
    }
    // Data that is not base64 has no counterpart in the other formats.
    return OtherPart("image_url (data URL tanpa base64)");
  }
  return MakeImagePart("", "", url);
}

void ReadOpenAIContent(ChatMessage& m, json::Value content) {
  if (content.IsString()) {
    m.Content = content.GetString();
    return;
  }
  for (json::Value item : content.Elements()) {
    const std::string_view type = stringField(item, "type");
    // An object without a type is read as text. An item that is not an object has an empty type as
    // well, but matches no branch and is dropped.
    if (type == "text" || (type.empty() && item.IsObject())) {
      AddText(m, stringField(item, "text"));
    } else if (type == "refusal") {
      // An earlier refusal becomes ordinary text, which every target format can carry.
      AddText(m, stringField(item, "refusal"));
    } else if (type == "image_url") {
      const json::Value image = item.Find("image_url");
      // The image may be a bare string or an object with a "url" member.
      AddPart(m, ImageFromURL(image.IsString() ? image.GetString() : stringField(image, "url")));
    } else if (item.IsObject()) {
      AddPart(m, OtherPart(type));
    }
  }
}

}  // namespace

// Gives one message for each object in the array, in order. Roles are kept as sent, so system and
// developer messages remain in the list for SplitSystem to find.
std::vector<ChatMessage> ParseChatMessages(json::Value messages) {
  std::vector<ChatMessage> out;
  out.reserve(messages.size());
  for (json::Value item : messages.Elements()) {
    if (!item.IsObject()) continue;
    ChatMessage m;
    m.Role = stringField(item, "role");
    ReadOpenAIContent(m, item.Find("content"));
    m.ToolCallID = stringField(item, "tool_call_id");
    m.Name = stringField(item, "name");
    for (json::Value call : item.Find("tool_calls").Elements()) {
      if (!call.IsObject()) continue;
      const json::Value fn = call.Find("function");
      m.ToolCalls.push_back(ToolCall{std::string(stringField(call, "id")), std::string(stringField(fn, "name")),
                                     std::string(stringField(fn, "arguments"))});
    }
    out.push_back(std::move(m));
  }
  return out;
}

// One turn can become several messages: a user turn with two tool_result blocks and the text
// "next" gives two "tool" messages, then the user message.
std::vector<ChatMessage> ParseAnthropicMessages(json::Value messages) {
  std::vector<ChatMessage> out;
  out.reserve(messages.size());
  for (json::Value item : messages.Elements()) {
    if (!item.IsObject()) continue;
    ChatMessage m;
    m.Role = stringField(item, "role");
    const json::Value content = item.Find("content");
    // Set once the turn holds a tool_result. A turn left empty is dropped only in that case; one
    // that was empty from the start is kept.
    bool results = false;
    if (content.IsString()) m.Content = content.GetString();
    for (json::Value block : content.Elements()) {
      if (!block.IsObject()) continue;
      const std::string_view type = stringField(block, "type");
      if (type == "text") {
        AddText(m, stringField(block, "text"));
      } else if (type == "image") {
        const json::Value source = block.Find("source");
        const std::string_view kind = stringField(source, "type");
        if (kind == "base64") {
          AddPart(m, MakeImagePart(stringField(source, "media_type"), stringField(source, "data"), ""));
        } else if (kind == "url") {
          AddPart(m, MakeImagePart("", "", stringField(source, "url")));
        } else {
          AddPart(m, OtherPart("image (" + std::string(kind) + ")"));
        }
      } else if (type == "thinking" || type == "redacted_thinking") {
        // The model's own notes of an earlier turn.
      } else if (type == "tool_use") {
        const json::Value input = block.Find("input");
        // Arguments are carried as JSON text, so the input value is encoded, and a missing one
        // becomes an empty object.
        m.ToolCalls.push_back(ToolCall{std::string(stringField(block, "id")), std::string(stringField(block, "name")),
                                       input ? json::Encode(input) : "{}"});
      } else if (type == "tool_result") {
        results = true;
        ChatMessage r;
        r.Role = "tool";
        r.Content = extractContent(block.Find("content"));
        // A result's images and documents are kept for a builder to refuse:
        // the other formats' results hold text only.
        for (json::Value item : block.Find("content").Elements()) {
          const std::string_view kind = stringField(item, "type");
          // Content is already set here, so AddPart places the result's text ahead of the first
          // refused part.
          if (item.IsObject() && kind != "text") AddPart(r, OtherPart("tool_result " + std::string(kind)));
        }
        r.ToolCallID = stringField(block, "tool_use_id");
        // Pushed at once, ahead of the turn's own message, so results directly follow the
        // assistant message whose calls they answer, as the OpenAI format requires.
        out.push_back(std::move(r));
      } else {
        AddPart(m, OtherPart(type));
      }
    }
    // A turn that only answered tool calls is said by its results alone.
    if (!results || !m.Content.empty() || !m.ToolCalls.empty() || !m.Parts.empty()) out.push_back(std::move(m));
  }
  return out;
}

// Google may leave out call ids, which the other formats need to tie a result to its call. Ids are
// made up here and responses are matched to calls by name, in order.
std::vector<ChatMessage> ParseGoogleContents(json::Value contents) {
  std::vector<ChatMessage> out;
  out.reserve(contents.size());
  struct Call {
    // A view into the parsed document, which must outlive this function's use of it.
    std::string_view name;
    std::string id;
    bool answered = false;
  };
  std::vector<Call> calls;
  // One counter serves both calls and unmatched responses, so no made id is handed out twice.
  int made = 0;
  auto make_id = [&] { return "call_" + std::to_string(++made); };
  for (json::Value item : contents.Elements()) {
    if (!item.IsObject()) continue;
    ChatMessage m;
    m.Role = stringField(item, "role");
    if (m.Role == "model") m.Role = "assistant";
    // A missing role means the user.
    if (m.Role.empty()) m.Role = "user";
    bool results = false;
    for (json::Value part : item.Find("parts").Elements()) {
      if (!part.IsObject()) continue;
      // Thought summaries are the model's notes, not part of the turn.
      if (const json::Value text = part.Find("text"); text.IsString() && !part.Find("thought").GetBool()) {
        AddText(m, text.GetString());
      }
      // These are separate tests and not an else chain, so a part that holds several members has
      // each of them read.
      if (const json::Value data = part.Find("inlineData"); data.IsObject()) {
        const std::string_view mime = stringField(data, "mimeType");
        if (mime.starts_with("image/")) {
          AddPart(m, MakeImagePart(mime, stringField(data, "data"), ""));
        } else {
          AddPart(m, OtherPart("inlineData " + std::string(mime)));
        }
      }
      if (const json::Value file = part.Find("fileData"); file.IsObject()) {
        const std::string_view mime = stringField(file, "mimeType");
        if (mime.starts_with("image/")) {
          // The file is passed on as a URL together with its media type, with no data.
          AddPart(m, MakeImagePart(mime, "", stringField(file, "fileUri")));
        } else {
          AddPart(m, OtherPart("fileData " + std::string(mime)));
        }
      }
      for (std::string_view other : {"executableCode", "codeExecutionResult"}) {
        if (part.Find(other).IsObject()) AddPart(m, OtherPart(other));
      }
      if (const json::Value fc = part.Find("functionCall"); fc.IsObject()) {
        std::string id(stringField(fc, "id"));
        if (id.empty()) id = make_id();
        const json::Value args = fc.Find("args");
        // The id is copied here before the next statement moves it; in the other order the
        // recorded call would have an empty id.
        calls.push_back(Call{stringField(fc, "name"), id});
        m.ToolCalls.push_back(ToolCall{std::move(id), std::string(stringField(fc, "name")),
                                       args ? json::Encode(args) : "{}",
                                       std::string(stringField(part, "thoughtSignature"))});
      }
      if (const json::Value fr = part.Find("functionResponse"); fr.IsObject()) {
        results = true;
        ChatMessage r;
        r.Role = "tool";
        r.Name = stringField(fr, "name");
        r.ToolCallID = stringField(fr, "id");
        if (r.ToolCallID.empty()) {
          for (auto& c : calls) {
            // The earliest open call of that name is taken. Two calls of "f" made as call_1 and
            // call_2, answered by two responses without ids, pair up in that order.
            if (!c.answered && c.name == r.Name) {
              c.answered = true;
              r.ToolCallID = c.id;
              break;
            }
          }
        } else {
          for (auto& c : calls) {
            // Marked here too, so that a later response without an id cannot be paired with a call
            // already answered by id.
            if (c.id == r.ToolCallID) c.answered = true;
          }
        }
        // A response that matches no call still gets an id, so a "tool" message never leaves here
        // without one.
        if (r.ToolCallID.empty()) r.ToolCallID = make_id();
        const json::Value response = fr.Find("response");
        // The whole response object becomes the text, so {"result":4} is passed on as that JSON.
        r.Content = response ? json::Encode(response) : "{}";
        out.push_back(std::move(r));
      }
    }
    if (!results || !m.Content.empty() || !m.ToolCalls.empty() || !m.Parts.empty()) out.push_back(std::move(m));
  }
  return out;
}

// Takes the messages apart: system "A", user "x", developer "B" gives the text "A", a blank line,
// "B", and a list holding just the user message. Kept messages are moved out, so the caller's
// vector must not be read afterwards.
std::pair<std::string, std::vector<ChatMessage>> SplitSystem(std::vector<ChatMessage>&& messages) {
  std::string system;
  std::vector<ChatMessage> kept;
  kept.reserve(messages.size());
  for (auto& m : messages) {
    if (m.Role == "system" || m.Role == "developer") {
      // The separator goes in only once there is text, so the result never starts with a blank
      // line.
      if (!system.empty()) system += "\n\n";
      system += m.Content;
    } else {
      kept.push_back(std::move(m));
    }
  }
  return {std::move(system), std::move(kept)};
}

std::pair<std::string, std::vector<ChatMessage>> SplitSystem(const std::vector<ChatMessage>& messages) {
  // Works on a copy, leaving the caller's list intact. The temporary selects the rvalue overload;
  // passing messages directly would call this function again without end.
  return SplitSystem(std::vector<ChatMessage>(messages));
}

}  // namespace qv::wire
