// Connection tests and source-model listings against a local fake upstream.
#include <iostream>
#include <string>
#include <vector>

#include "catalog/service/fixture.hpp"
#include "fakes/upstream.hpp"

namespace qv::catalog::testing {
namespace {

using fakes::FakeReply;
using fakes::FakeUpstream;

// Has no "sk-" prefix, so a match on that prefix cannot be what hides it in the messages; the
// account's own key must be looked for as well.
constexpr std::string_view kKey = "plainkey_0123456789";

class ConnTest : public CatalogTest {
protected:
  // An empty base stands for the fake's address, so a test that wants an account with no base URL
  // at all has to use Account directly.
  sqlcgen::AiAccount Upstream(std::string wire = "openai-compatible", std::string base = "") {
    auto in = Account("Up", std::move(wire), base.empty() ? up_.URL() : std::move(base));
    in.APIKey = std::string(kKey);
    return CreateAccount(in);
  }

  // Fails when a probe of the connection test or the model list reached the
  // fake. Its loopback port can be reached by other test programs too (one
  // still calling a port it was handed before), so only the probes count;
  // whatever else arrived is named on standard error.
  void ExpectNoProbe() const {
    std::vector<std::string> probes;
    std::string others;
    for (const auto& r : up_.Requests()) {
      // The Host header shows which address a stray request was meant for, which helps to tell it
      // from one sent by the service.
      const std::string line = r.method + " " + r.target + " (Host: " + r.Header("Host") + ")";
      if (r.target.ends_with("/chat/completions") || r.target.ends_with("/models")) {
        probes.push_back(line);
      } else {
        others += line + "\n";
      }
    }
    EXPECT_TRUE(probes.empty()) << ::testing::PrintToString(probes);
    if (!others.empty()) std::cerr << "not probes, left alone:\n" << others;
  }

  // Still listening during TearDown, since gtest runs that before the fixture's members are
  // destroyed. Replies are queued ahead of the call that is to receive them.
  FakeUpstream up_;
};

TEST_F(ConnTest, OutcomePerStatusNeverShowsTheKey) {
  const auto acc = Upstream();
  // A message is a fixed sentence for the status, followed by the upstream's answer when it
  // refused with a body. The 200 answer is not quoted, and the empty bodies of 403, 404 and 302
  // add no tail.
  struct Case {
    int status;
    std::string body;
    bool ok;
    // Two kinds of secret become [redacted]: the account's own key in the 401 body, and a foreign
    // text starting with "sk-" in the 422 body. A long answer is cut, so 1000 characters at 503
    // leave 400.
    std::string message;
  } cases[] = {
      {200, "{\"id\":\"x\"}", true, "Sumber menjawab 200 — jalur ini siap dipakai."},
      {401, std::string("{\"error\":\"bad key ") + std::string(kKey) + "\"}", false,
       "Kredensial ditolak (401/403) — periksa API key. Fase 3 akan menonaktifkan akun ini otomatis. Jawaban sumber: "
       "{\"error\":\"bad key [redacted]\"}"},
      {403, "", false, "Kredensial ditolak (401/403) — periksa API key. Fase 3 akan menonaktifkan akun ini otomatis."},
      {404, "", false, "Model tidak ditemukan di sumber (404) — periksa remoteModelId atau Base URL."},
      {429, "slow down", false,
       "Kuota atau rate limit sumber habis (429) — coba lagi nanti atau pakai akun lain. Jawaban sumber: slow down"},
      {422, "sk-proj-abcdefghijkl leaked", false, "Sumber menolak permintaan (422). Jawaban sumber: [redacted] leaked"},
      {302, "", false, "Sumber menolak permintaan (302)."},
      {503, std::string(1000, 'x'), false, "Sumber sedang bermasalah (503). Jawaban sumber: " + std::string(400, 'x')},
  };
  for (const auto& c : cases) {
    FakeReply reply;
    reply.status = c.status;
    reply.body = c.body;
    // Points back at the fake, so a followed redirect would show up as one more request in the
    // count below.
    if (c.status == 302) reply.headers = {{"Location", up_.URL() + "/elsewhere"}};
    up_.Enqueue(reply);
    // A 404 is looked into on the model list; refused as well, it adds nothing.
    if (c.status == 404) up_.Enqueue({.status = 404});
    auto r = Run(svc_->TestAccountConnection(acc.ID, "gpt-x"));
    ASSERT_TRUE(r.has_value()) << c.status << ": " << r.error().message();
    // A refusal by the upstream is still a successful call of the service: the result has a value,
    // with OK false and the upstream's status filled in.
    EXPECT_EQ(r->OK, c.ok) << c.status;
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->Message, c.message) << c.status;
    EXPECT_EQ(r->Title, "OpenAI-compatible · gpt-x");
    EXPECT_GE(r->LatencyMS, 0);
    EXPECT_EQ(r->Message.find(kKey), std::string::npos);
    // Tells the operator what was sent, without the key; the one output token named here matches
    // max_tokens in the body checked below.
    EXPECT_EQ(r->Sent, "POST " + up_.URL() + "/chat/completions · model gpt-x · 1 token keluaran") << c.status;
    EXPECT_EQ(r->Checked, "") << c.status;
  }
  // One request per case, and the 404's look at the model list: the
  // redirect was not followed.
  const auto reqs = up_.Requests();
  // Eight cases and one look at the model list make nine. ASSERT stops here on a mismatch, before
  // reqs[0] is read.
  ASSERT_EQ(reqs.size(), std::size(cases) + 1);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/chat/completions");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + std::string(kKey));
  EXPECT_NE(reqs[0].body.find("\"max_tokens\":1"), std::string::npos) << reqs[0].body;
}

TEST_F(ConnTest, RouteTestMergesHeadersAndAppliesStripLists) {
  // The trailing slash must be dropped before the path is added, or the target would hold a double
  // slash instead of being /v1/chat/completions.
  auto in = Account("Up", "openai", up_.URL() + "/v1/");
  in.APIKey = std::string(kKey);
  // X-Tier is also set by the route, to show which side wins: the account does, while X-Route, set
  // by the route alone, still gets through.
  in.CustomHeaders = {{"X-Tier", "account"}, {"X-Drop", "gone"}};
  // Lower case on purpose: X-Drop must go although it is spelled differently, and although the
  // account itself adds it. Stripping therefore has to come after the headers are merged.
  in.StripHeaders = {"x-drop"};
  // The probe puts this key in by itself, so the strip list has to act on the service's own body
  // too.
  in.StripBodyKeys = {"max_tokens"};
  const auto acc = CreateAccount(in);
  const auto m = CreateModel("m1");
  MappingInput route;
  route.AiAccountID = acc.ID;
  route.ModelID = m.ID;
  route.RemoteModelID = "gpt-4o-mini";
  route.CustomHeaders = {{"X-Tier", "route"}, {"X-Route", "r"}};
  const auto mapped = Run(svc_->CreateMapping("a", route)).value();

  auto r = Run(svc_->TestMappingConnection(mapped.ID));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Nothing was queued, so the fake's default reply has to count as a success.
  EXPECT_TRUE(r->OK);
  EXPECT_EQ(r->Title, "OpenAI · gpt-4o-mini");
  // at(0) throws when no request arrived, where an index would read past the end.
  const auto req = up_.Requests().at(0);
  EXPECT_EQ(req.target, "/v1/chat/completions");
  EXPECT_EQ(req.Header("X-Tier"), "account");
  EXPECT_EQ(req.Header("X-Route"), "r");
  EXPECT_EQ(req.Header("X-Drop"), "");
  EXPECT_EQ(req.body.find("max_tokens"), std::string::npos) << req.body;
  // Guards the check above: an empty body would also lack max_tokens.
  EXPECT_NE(req.body.find("gpt-4o-mini"), std::string::npos) << req.body;
}

TEST_F(ConnTest, NoAnswerWithinTenSeconds) {
  const auto acc = Upstream();
  FakeReply hang;
  hang.hang = true;
  up_.Enqueue(hang);
  auto r = Run(svc_->TestAccountConnection(acc.ID, "m"));
  // Silence is an outcome and not an error: the result has a value but no status, since no answer
  // came from which to take one.
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->OK);
  EXPECT_FALSE(r->Status.has_value());
  EXPECT_EQ(r->Message, "Sumber tidak menjawab dalam 10000 ms — periksa Base URL atau firewall.");
  // The window leaves 100 ms below the 10000 ms limit and two seconds above it for timer drift and
  // load. The test really waits that long.
  EXPECT_GE(r->LatencyMS, 9900);
  EXPECT_LT(r->LatencyMS, 12000);
}

TEST_F(ConnTest, TransportFailureTextCarriesNoKeyOrQuery) {
  // A Google account sends its key in the URL's query; nothing listens on
  // the port, so the failure text is all there is.
  const auto acc = Upstream("google", "http://127.0.0.1:1");
  auto r = Run(svc_->TestAccountConnection(acc.ID, "gemini-x"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->OK);
  EXPECT_FALSE(r->Status.has_value());
  // Just the start is compared, because the rest is the transport's own error text and differs
  // between systems.
  EXPECT_TRUE(r->Message.starts_with("Sumber tidak dapat dihubungi — ")) << r->Message;
  EXPECT_EQ(r->Message.find(kKey), std::string::npos) << r->Message;
  // Catches a leaked query string even where the key inside it was already replaced.
  EXPECT_EQ(r->Message.find("key="), std::string::npos) << r->Message;
  // The address is shown in full up to the method name, with the query left off.
  EXPECT_EQ(r->Sent, "POST http://127.0.0.1:1/v1beta/models/gemini-x:generateContent · model gemini-x · 1 token keluaran");
  // The listing makes a request of its own, so its failure text is checked separately.
  auto list = Run(svc_->SourceModels(acc.ID));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->Message.find(kKey), std::string::npos) << list->Message;
  EXPECT_EQ(list->Message.find("key="), std::string::npos) << list->Message;
}

TEST_F(ConnTest, NothingIsSentWithoutABaseURL) {
  // Made with Account, because Upstream would replace the empty base with the fake's address.
  auto in = Account("Bare", "openai-compatible", "");
  const auto acc = CreateAccount(in);
  auto r = Run(svc_->TestAccountConnection(acc.ID, "m"));
  ASSERT_TRUE(r.has_value());
  // The connection test adds advice on what to fill in and to try again; the model list stops
  // after the first sentence.
  EXPECT_EQ(r->Message,
            "Base URL belum diisi dan arsitektur ini tidak punya alamat bawaan. Isi Base URL pada akun AI, lalu coba lagi.");
  // Zero because no request was made that could be timed.
  EXPECT_EQ(r->LatencyMS, 0);
  EXPECT_FALSE(r->Status.has_value());
  auto list = Run(svc_->SourceModels(acc.ID));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->Message, "Base URL belum diisi dan arsitektur ini tidak punya alamat bawaan.");
  EXPECT_EQ(list->Architecture, "OpenAI-compatible");
  ExpectNoProbe();
}

TEST_F(ConnTest, ErrorsForMissingRowsAndUnreadableKeys) {
  // A missing row is an error, unlike a refusal by the upstream. The message is written for the
  // operator, while the no-rows cause stays readable through IsNoRows.
  auto acc_missing = Run(svc_->TestAccountConnection("missing", "m"));
  ASSERT_FALSE(acc_missing.has_value());
  EXPECT_EQ(acc_missing.error().message(), "catalog: akun AI tidak ditemukan — kemungkinan sudah dihapus");
  EXPECT_TRUE(db::IsNoRows(acc_missing.error()));
  auto route_missing = Run(svc_->TestMappingConnection("missing"));
  ASSERT_FALSE(route_missing.has_value());
  EXPECT_EQ(route_missing.error().message(), "catalog: mapping tidak ditemukan — kemungkinan sudah dihapus");
  EXPECT_TRUE(db::IsNoRows(route_missing.error()));
  EXPECT_TRUE(db::IsNoRows(Run(svc_->SourceModels("missing")).error()));

  // A key sealed under a version this keyring no longer lists.
  auto old = crypto::ParseKeyring("v0:" + std::string(64, 'a'), "v0").value();
  const auto acc = Upstream();
  // Written by SQL, since the service would seal the key with its own v1 keyring and the value
  // would then be readable.
  Exec("UPDATE ai_accounts SET api_key = '" + old.Encrypt("sk-old").value() + "' WHERE id = '" + acc.ID + "'");
  // Both calls finish while the list is built; the body then requires the same error kind and
  // prefix from the two of them.
  for (auto r : {Run(svc_->TestAccountConnection(acc.ID, "m")).error(), Run(svc_->SourceModels(acc.ID)).error()}) {
    EXPECT_TRUE(r.Is(ErrCredentialUnreadable)) << r.message();
    EXPECT_TRUE(r.message().starts_with("catalog: kredensial akun tidak dapat didekripsi: crypto: versi key"))
        << r.message();
  }
  // The account does point at the fake, so a request sent before the key was decrypted would be
  // caught here.
  ExpectNoProbe();
}

TEST_F(ConnTest, SourceModels) {
  const auto acc = Upstream("openai");
  FakeReply list;
  // The second entry has a blank id, so its name takes the place of the id, and it still counts
  // toward the 2 models in the message.
  list.body = R"({"data":[{"id":"gpt-a","owned_by":"o","context_window":8192},{"id":" ","name":"by-name"}]})";
  up_.Enqueue(list);
  auto r = Run(svc_->SourceModels(acc.ID));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->OK);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Architecture, "OpenAI");
  EXPECT_EQ(r->Message, "Sumber mengembalikan 2 model.");
  ASSERT_EQ(r->Models.size(), 2u);
  EXPECT_EQ(r->Models[0].ContextWindow, 8192);
  EXPECT_EQ(r->Models[1].ID, "by-name");
  EXPECT_EQ(up_.Requests().at(0).method, "GET");
  EXPECT_EQ(up_.Requests().at(0).target, "/models");

  FakeReply denied;
  denied.status = 401;
  // The body is the key and nothing else, so the whole quoted answer shrinks to [redacted].
  denied.body = std::string(kKey);
  up_.Enqueue(denied);
  r = Run(svc_->SourceModels(acc.ID));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->OK);
  EXPECT_TRUE(r->Models.empty());
  EXPECT_EQ(r->Message,
            "Kredensial ditolak (401/403) — periksa API key. Fase 3 akan menonaktifkan akun ini otomatis. Jawaban "
            "sumber: [redacted]");

  // More than 2 MiB is cut, and the cut list does not parse.
  FakeReply huge;
  // The id alone is 3145728 bytes, so a cut at 2097152 falls inside the string and leaves it
  // without a closing quote.
  huge.body = R"({"data":[{"id":")" + std::string(3 << 20, 'a') + R"("}]})";
  up_.Enqueue(huge);
  r = Run(svc_->SourceModels(acc.ID));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->OK);
  // The status stays 200 because the upstream did answer; OK is false because the list could not
  // be read.
  EXPECT_EQ(r->Status, 200);
  // The text printed on failure is shortened, in case the message carries part of the huge body.
  EXPECT_TRUE(r->Message.starts_with("catalog: respons daftar model tidak valid")) << r->Message.substr(0, 200);
}

// An image route is not sent a chat request (an image model refuses one
// with 404, which read as a wrong base URL) nor made to draw an image (the
// upstream bills every one): the model list must answer and name it.
TEST_F(ConnTest, ImageRoutesAreTestedOnTheModelList) {
  const auto acc = Upstream("openai");
  ModelBundle b;
  b.Model = Model("picture");
  b.Detail = ModelDetailInput{};
  // Set as the sole capability; together with a remote name that does not look like an image
  // model, it shows that the stored details settle the route's kind.
  b.Detail->Capabilities = {sqlcgen::ModelCapability::IMAGE_GEN};
  const auto m = Run(svc_->CreateModelBundle("admin-1", std::move(b))).value();
  MappingInput route;
  route.AiAccountID = acc.ID;
  route.ModelID = m.ID;
  route.RemoteModelID = "painter-2";  // not an image name: the capability decides
  const auto mapped = Run(svc_->CreateMapping("a", route)).value();

  // Status 200 alone is not enough: the second case gets a readable list of one model, but
  // painter-2 is not in it, so the test fails and names the remote id as the suspect. A refused
  // key gives the same sentence as for a chat route.
  struct Case {
    std::string name;
    FakeReply reply;
    bool ok;
    std::string message;
  } cases[] = {
      {"listed", {.body = R"({"data":[{"id":"chat-1"},{"id":"painter-2"}]})"}, true,
       "Sumber menjawab 200 dan daftar modelnya mencantumkan painter-2 — rute gambar ini siap dipakai. Rute gambar "
       "diuji lewat daftar model, bukan dengan membuat gambar, karena setiap gambar ditagih oleh sumber."},
      {"not listed", {.body = R"({"data":[{"id":"chat-1"}]})"}, false,
       "Sumber menjawab 200, tetapi daftar modelnya (1 model) tidak mencantumkan painter-2 — periksa remoteModelId."},
      {"key refused", {.status = 401, .body = "no"}, false,
       "Kredensial ditolak (401/403) — periksa API key. Fase 3 akan menonaktifkan akun ini otomatis. Jawaban sumber: "
       "no"},
  };
  for (const auto& c : cases) {
    up_.Enqueue(c.reply);
    // The route test learns the kind from the model's capabilities. The account test has no route
    // to look at and is told by ProbeKind::Image. Both must give the same outcome, title and
    // request.
    for (const bool through_account : {false, true}) {
      // A queued reply serves one request, and the one queued before this loop was used up by the
      // first pass.
      if (through_account) up_.Enqueue(c.reply);
      auto r = through_account ? Run(svc_->TestAccountConnection(acc.ID, "painter-2", ProbeKind::Image))
                               : Run(svc_->TestMappingConnection(mapped.ID));
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->OK, c.ok) << c.name;
      EXPECT_EQ(r->Message, c.message) << c.name;
      EXPECT_EQ(r->Title, "OpenAI · painter-2") << c.name;
      EXPECT_EQ(r->Sent, "GET " + up_.URL() + "/models") << c.name;
    }
  }
  for (const auto& req : up_.Requests()) EXPECT_EQ(req.method + " " + req.target, "GET /models");
  // Three cases tested in two ways make six requests, so a hidden extra call would fail here even
  // if it also went to /models.
  EXPECT_EQ(up_.RequestCount(), 2 * std::size(cases));
}

TEST_F(ConnTest, ImageNamesWithoutDetailsAreImageRoutes) {
  // With false as the first argument the name decides, and " DALL-E-3" still matches despite its
  // leading blank and capitals. With true, even a name like painter-2 counts as an image route.
  EXPECT_TRUE(IsImageRoute(false, "gpt-image-1"));
  EXPECT_TRUE(IsImageRoute(false, " DALL-E-3"));
  EXPECT_TRUE(IsImageRoute(true, "painter-2"));
  EXPECT_FALSE(IsImageRoute(false, "gpt-4o-mini"));
}

// A 404 to a chat request names two suspects; the model list at the same
// base URL clears the base URL when it answers.
TEST_F(ConnTest, A404IsLookedIntoOnTheModelList) {
  const auto acc = Upstream("openai");
  // A list without gpt-x points to the remote id. A list that has it means the model exists but
  // refuses chat. A refused list proves nothing, so Checked stays empty.
  struct Case {
    std::string name;
    FakeReply list;
    std::string checked;
  } cases[] = {
      {"model missing", {.body = R"({"data":[{"id":"gpt-a"},{"id":"gpt-b"}]})"},
       "GET " + up_.URL() + "/models menjawab 200, jadi Base URL benar; gpt-x tidak tercantum di daftar model (2 "
       "model) — periksa remoteModelId."},
      {"not a chat model", {.body = R"({"data":[{"id":"gpt-x"}]})"},
       "GET " + up_.URL() + "/models menjawab 200, jadi Base URL benar; gpt-x tercantum di daftar model, tetapi "
       "ditolak sebagai model chat — bila ini model gambar, tandai modelnya Generasi gambar tanpa Teks."},
      {"list refused too", {.status = 404}, ""},
  };
  for (const auto& c : cases) {
    // Queued in the order of the requests: the chat call takes the 404 and the look at the list
    // takes the second reply. Swapped, the chat call itself would get the 200.
    up_.Enqueue({.status = 404, .body = "not found"});
    up_.Enqueue(c.list);
    auto r = Run(svc_->TestAccountConnection(acc.ID, "gpt-x"));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    // An answering list does not soften the verdict. OK, Status and Message remain those of the
    // chat request in all three cases, and what the list showed goes into Checked alone.
    EXPECT_FALSE(r->OK) << c.name;
    EXPECT_EQ(r->Status, 404) << c.name;
    EXPECT_EQ(r->Message,
              "Model tidak ditemukan di sumber (404) — periksa remoteModelId atau Base URL. Jawaban sumber: not found")
        << c.name;
    EXPECT_EQ(r->Checked, c.checked) << c.name;
  }
}

}  // namespace
}  // namespace qv::catalog::testing
