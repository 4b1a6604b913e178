/*
 * Checks password hashing at three levels: the exact text of a stored hash, which strings verify
 * against which passwords, and how the asynchronous form behaves under load. The first tests call
 * the synchronous functions directly, and one feeds them a hash encoded by libargon2 itself. The
 * last test runs coroutines on its own single-threaded io_context and counts outcomes.
 */
#include <argon2.h>
#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "auth/password.hpp"

namespace qv::auth {
namespace {

TEST(Password, HashesInTheStoredFormAndVerifies) {
  auto h = HashPassword("correct horse");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->starts_with("$argon2id$v=19$m=65536,t=1,p=4$")) << *h;
  const auto salt = h->substr(h->rfind('$', h->rfind('$') - 1) + 1, 22);
  // Unpadded base64 turns a 16-byte salt into 22 characters and a 32-byte key into 43, with one
  // '$' between them. With the 31-character prefix that makes 97.
  EXPECT_EQ(h->size(), std::string("$argon2id$v=19$m=65536,t=1,p=4$").size() + 22 + 1 + 43);
  EXPECT_TRUE(VerifyPassword("correct horse", *h));
  EXPECT_FALSE(VerifyPassword("correct horse ", *h));  // used as typed
  EXPECT_FALSE(VerifyPassword("Correct horse", *h));
  auto again = HashPassword("correct horse");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *h);  // a fresh salt each time
}

TEST(Password, VerifiesAHashMadeByTheLibraryWithOtherParameters) {
  // The library's own encoder, with the parameters of an older set-up.
  char encoded[256];
  const std::string salt = "0123456789abcdef";
  // The arguments run passes, memory, lanes, while the encoded text puts memory first: 2, 32768, 1
  // becomes m=32768,t=2,p=1. These differ from what HashPassword writes, so verifying must take
  // the costs from the stored string.
  ASSERT_EQ(argon2id_hash_encoded(2, 32768, 1, "s3cret", 6, salt.data(), salt.size(), 32, encoded, sizeof encoded),
            ARGON2_OK);
  EXPECT_TRUE(std::string_view(encoded).starts_with("$argon2id$v=19$m=32768,t=2,p=1$"));
  EXPECT_TRUE(VerifyPassword("s3cret", encoded));
  EXPECT_FALSE(VerifyPassword("s3cret!", encoded));
}

TEST(Password, MalformedOrOversizedHashesNeverVerify) {
  auto good = HashPassword("pw");
  ASSERT_TRUE(good);
  const std::string tail = good->substr(good->find("$", 30));  // "$salt$key"
  const char* cases[] = {
      "",
      "$argon2id$v=19$m=65536,t=1,p=4$a$b$c",           // seven fields
      "$argon2i$v=19$m=65536,t=1,p=4$AAAAAAAAAAAAAAAAAAAAAA$AAAA",
      "$argon2id$v=19$m=65536,t=0,p=4",                  // zero passes
      "$argon2id$v=19$m=65536,t=1,p=0",                  // zero lanes
      "$argon2id$v=19$m=4294967295,t=1,p=4",             // 4 TiB
      "$argon2id$v=19$m=65536,t=4000000000,p=4",         // hours of work
      "$argon2id$v=19$m=65536,t=1,p=256",                // lanes beyond 8 bits
      "$argon2id$v=x$m=65536,t=1,p=4",
      "$argon2id$v=19$m=65536,t=1",
  };
  for (const char* c : cases) {
    std::string stored = c;
    if (stored.size() > 0 && std::count(stored.begin(), stored.end(), '$') == 4) stored += tail;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(VerifyPassword("pw", stored)) << stored;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << stored;
  }
  // The control: the same password passes with the intact hash, so a wrong password does not
  // explain the refusals above.
  EXPECT_TRUE(VerifyPassword("pw", *good));
}

// More password work at once than the pool can soon finish is refused at
// once rather than queued behind the rest; what is let in completes.
TEST(Password, WorkBeyondThePoolsCapacityIsRefusedAtOnce) {
  const std::string stored = HashPassword("right").value();
  const unsigned extra = 6;
  const unsigned total = PasswordPoolCapacity() + extra;
  auto all = [&]() -> Task<std::pair<unsigned, unsigned>> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<std::future<Result<bool>>> futures;
    for (unsigned i = 0; i < total; ++i) {
      // Spawned without awaiting, so that all the calls are outstanding together; awaiting each in
      // turn would never fill the pool.
      futures.push_back(boost::asio::co_spawn(ex, VerifyPasswordAsync("right", stored), boost::asio::use_future));
    }
    unsigned ok = 0, busy = 0;
    for (auto& f : futures) {
      // Polls instead of blocking, because this coroutine shares its only thread with the calls it
      // waits for. A blocking get() here would keep them from completing.
      while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        boost::asio::steady_timer t(ex, std::chrono::milliseconds(2));
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      auto r = f.get();
      if (r && *r) ++ok;
      if (!r && r.error().Is(ErrPasswordBusy)) ++busy;
    }
    co_return std::pair{ok, busy};
  };
  auto run = [](auto task) {
    boost::asio::io_context ctx;
    auto f = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
    ctx.run();
    return f.get();
  };
  auto [ok, busy] = run(all());
  // A false result or another error adds to neither counter, so this sum also rules those out.
  EXPECT_EQ(ok + busy, total);
  // With a capacity of 10, total is 16, so at least 6 must be refused and at most 10 can succeed.
  EXPECT_GE(busy, extra);
  EXPECT_GE(ok, PasswordPoolThreads());
  // Once the line is gone, work is taken again.
  auto again = run(VerifyPasswordAsync("right", stored));
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

}  // namespace
}  // namespace qv::auth
