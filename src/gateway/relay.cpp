/*
 * Turns upstream bytes into client events: Feed cuts the pieces into server-sent events, Event
 * parses each one and passes its content to the encoder, and text and reasoning are also kept for
 * the usage estimate. Once over_ is set, Feed takes nothing more, and the caller ends the stream
 * with either Finish or Fail.
 */
#include "gateway/relay.hpp"

namespace qv::gateway {

// Filled by position, so the order must follow the members of BilledTokens.
BilledTokens Billed(const billing::BilledUsage& u) {
  return BilledTokens{u.TokensIn, u.TokensOut, u.CacheReadTokens, u.CacheWriteTokens, u.CacheWriteHourTokens};
}

StreamRelay::StreamRelay(const wire::WireFormat& upstream, Protocol protocol, std::string model,
                         bool include_usage, bool legacy, std::int64_t prompt_estimate)
    : parser_(upstream), enc_(protocol, std::move(model), include_usage, legacy), prompt_(prompt_estimate) {}

// Finish and Fail call this too, so an answer without content still gets its opening event.
void StreamRelay::Open(std::string& out) {
  if (started_) return;
  started_ = true;
  // The opening goes out with the first content, so an Anthropic caller's
  // message_start carries the input and cache counts an upstream gives at
  // its start; without them, the prompt's estimate.
  const billing::BilledUsage known = billing::ResolveUsage(parser_.Usage(), 0, 0);
  enc_.start(out, known.Prompt() > 0 ? Billed(known) : BilledTokens{.Input = prompt_});
}

bool StreamRelay::Event(std::string_view name, std::string_view data, std::string& out) {
  events_.clear();
  if (auto r = parser_.Parse(name, data, events_); !r) {
    failure_ = r.error().message();
    return false;
  }
  for (const auto& ev : events_) {
    if (ev.Text.empty() && ev.Signature.empty()) continue;
    if (ev.Kind == "text") {
      Open(out);
      text_.append(ev.Text);
      enc_.text(out, ev.Text, ev.Signature);
    } else if (ev.Kind == "reasoning") {
      Open(out);
      reasoning_.append(ev.Text);
      enc_.reasoning(out, ev.Text);
    } else if (ev.Kind == "signature") {
      enc_.signature(out, ev.Text);
    } else if (ev.Kind == "redacted_thinking") {
      Open(out);
      enc_.redactedThinking(out, ev.Text);
    }
  }
  // Checked after the loop, so content that came with the end of the answer is still sent.
  return !parser_.Done();
}

bool StreamRelay::Feed(std::string_view piece, std::string& out) {
  if (over_) return false;
  if (piece.empty()) {
    // The loop below still runs after closing and drains what the reader holds.
    reader_.Close();
  } else {
    reader_.Feed(piece);
  }
  for (;;) {
    auto ev = reader_.Next();
    if (!ev) {
      failure_ = ev.error().message();
      over_ = true;
      return false;
    }
    if (!*ev) break;
    if (!Event((*ev)->Event, (*ev)->Data, out)) {
      over_ = true;
      return false;
    }
  }
  // A body that ends without an end marker is over but leaves failure_ empty.
  if (piece.empty()) over_ = true;
  return !over_;
}

billing::BilledUsage StreamRelay::Usage() const {
  const std::int64_t text_tokens = billing::EstimateTokens(text_);
  billing::BilledUsage u = billing::ResolveUsage(parser_.Usage(), prompt_, text_tokens);
  if (parser_.Done() || !parser_.FinishReason().empty()) return u;
  // Reasoning counts here too: with 40 tokens of text, 25 of reasoning and 10 resolved, 65 are
  // billed, while a resolved 80 would stand.
  if (const std::int64_t delivered = text_tokens + billing::EstimateTokens(reasoning_); u.TokensOut < delivered) {
    u.TokensOut = delivered;
    u.Source = sqlcgen::UsageSource::APPROXIMATED;
  }
  // Cache counts are input counts too: with them the prompt was reported.
  if (u.Prompt() <= 0) u.TokensIn = prompt_;
  return u;
}

void StreamRelay::Finish(std::string& out, const billing::BilledUsage& billed) {
  Open(out);
  // Event sends no tool calls, so they all go out here, before the finish.
  enc_.tools(out, parser_.ToolCalls());
  std::string_view reason = parser_.FinishReason();
  // An answer that ends in tool calls says so in every protocol, whatever
  // word the upstream used.
  if (!parser_.ToolCalls().empty() && (reason.empty() || reason == "stop")) reason = "tool_calls";
  enc_.finish(out, reason, Billed(billed));
  enc_.done(out);
}

void StreamRelay::Fail(std::string& out, std::string_view message) {
  Open(out);
  enc_.errorEvent(out, message);
}

}  // namespace qv::gateway
