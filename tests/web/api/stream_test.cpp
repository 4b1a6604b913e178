#include <gtest/gtest.h>

#include <optional>

#include "web/api/relay.hpp"

namespace qv::web::api {
namespace {

// How the stream's read loop stopped decides the settlement; a read that
// ended cancelled must never pass for an answer read to its end.
TEST(V1Stream, EndIsDecidedByTheReadErrorsIdentity) {
  const Error canceled = Wrap("httpx: Post \"https://up.example/v1/chat\"", Error(ErrCanceled));
  struct Case {
    const char* name;
    std::optional<Error> read;
    bool relay_failed;
    bool client_left;
    streamEnd want;
  };
  const Case cases[] = {
      {"read to its end", std::nullopt, false, false, streamEnd::Finished},
      {"cancelled read", canceled, false, false, streamEnd::Canceled},
      {"cancelled read wrapped again", Wrap("v1", canceled), false, false, streamEnd::Canceled},
      {"cancelled after the upstream failed", canceled, true, false, streamEnd::Canceled},
      {"upstream's error event", std::nullopt, true, false, streamEnd::Failed},
      {"read broke off", Error::New("httpx: Post: Connection reset by peer"), false, false, streamEnd::Failed},
      {"read timed out", Wrap("httpx: Post", Error(ErrDeadlineExceeded)), false, false, streamEnd::Failed},
      {"upstream text that mentions cancellation", Error::New("upstream: stream reset: context canceled"), false,
       false, streamEnd::Failed},
      {"client left", std::nullopt, false, true, streamEnd::ClientLeft},
      {"client left after the upstream failed", std::nullopt, true, true, streamEnd::ClientLeft},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(endOfStream(c.read, c.relay_failed, c.client_left), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qv::web::api
