#include <argon2.h>
#include <gtest/gtest.h>

#include <chrono>

#include "auth/password.hpp"

namespace qv::auth {
namespace {

TEST(Password, HashesInTheStoredFormAndVerifies) {
  auto h = HashPassword("correct horse");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->starts_with("$argon2id$v=19$m=65536,t=1,p=4$")) << *h;
  const auto salt = h->substr(h->rfind('$', h->rfind('$') - 1) + 1, 22);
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
  EXPECT_TRUE(VerifyPassword("pw", *good));
}

}  // namespace
}  // namespace qv::auth
