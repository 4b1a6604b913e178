// The middle of a streamed chat relay, without the network: upstream bytes
// in (in the upstream's wire format), client events out (in the caller's
// format). The caller reads the upstream, feeds each piece, sends what
// came out, and at the end settles the call with Usage and writes the
// closing events (Finish) or the error event (Fail).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "billing/rates.hpp"
#include "gateway/encoder.hpp"
#include "wire/format.hpp"
#include "wire/sse.hpp"

namespace qv::gateway {

// The billed counts as a caller is told them.
BilledTokens Billed(const billing::BilledUsage& u);

class StreamRelay {
public:
  StreamRelay(const wire::WireFormat& upstream, Protocol protocol, std::string model, bool include_usage,
              bool legacy, std::int64_t prompt_estimate);

  // Takes one piece of the upstream body (an empty piece: the body ended)
  // and appends the client's events to out. False when the relay is over:
  // the upstream said it is done, the body ended, or it failed (Failure).
  bool Feed(std::string_view piece, std::string& out);

  // Whether content went to the client in the last Feed (so the caller
  // knows whether the client left before or after the opening).
  bool Opened() const noexcept { return started_; }
  // The upstream's error (an error event, unreadable framing); empty when
  // none.
  const std::string& Failure() const noexcept { return failure_; }

  // The usage to bill for what the upstream delivered so far. A stream cut
  // short (no finish, no end marker) is billed at least the estimate of
  // what reached the caller: the counts a provider reports along the way
  // (an opening placeholder, the thought tokens of its first blocks) count
  // only where they are larger.
  billing::BilledUsage Usage() const;

  // The closing events of a finished relay: the tool calls, the finish
  // with the billed usage, the end marker.
  void Finish(std::string& out, const billing::BilledUsage& billed);
  // The error event that ends a failed relay.
  void Fail(std::string& out, std::string_view message);

private:
  bool Event(std::string_view name, std::string_view data, std::string& out);
  void Open(std::string& out);

  wire::StreamParser parser_;
  wire::SSEReader reader_;
  StreamEncoder enc_;
  std::int64_t prompt_;
  std::vector<wire::StreamEvent> events_;
  std::string text_;  // every text event, for the output estimate
  std::string reasoning_;  // every reasoning event, for a cut stream's estimate
  std::string failure_;
  bool started_ = false;
  bool over_ = false;
};

}  // namespace qv::gateway
