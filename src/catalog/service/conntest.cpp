// Connection tests and source-model listings against an upstream account:
// one request built by the account's wire format, sent with the account's
// headers and strip lists under a 10-second limit, and its outcome in
// Indonesian with the key removed from every text.
#include <boost/json.hpp>

#include <algorithm>
#include <array>

#include "catalog/service/service.hpp"
#include "core/text.hpp"
#include "platform/crypto/mask.hpp"
#include "wire/images.hpp"

// g++ 12 takes Asio's recycled coroutine frames for a new/delete mismatch
// once it inlines their release into these coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv::catalog {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNoBaseURL =
    "Base URL belum diisi dan arsitektur ini tidak punya alamat bawaan. Isi Base URL pada akun AI, lalu coba lagi.";
constexpr std::string_view kNoBaseURLShort = "Base URL belum diisi dan arsitektur ini tidak punya alamat bawaan.";
constexpr std::string_view kNoModelList = "Arsitektur ini tidak menyediakan katalog model.";
constexpr std::string_view kAccountMissing = "catalog: akun AI tidak ditemukan — kemungkinan sudah dihapus";
constexpr std::string_view kMappingMissing = "catalog: mapping tidak ditemukan — kemungkinan sudah dihapus";
constexpr std::string_view kMappingAccountMissing = "catalog: akun AI untuk mapping ini tidak ditemukan";

bool IsSuccess(int status) noexcept { return status >= 200 && status <= 299; }

std::string fmt(std::string_view format, std::int64_t n) {
  std::string out(format);
  out.replace(out.find("%d"), 2, std::to_string(n));
  return out;
}

Error unreadable(const Error& cause) {
  return Error::Tagged(ErrCredentialUnreadable, std::string(ErrCredentialUnreadable.text()) + ": " + cause.message(),
                       cause);
}

// The base URL of the target, else the format's default; trimmed.
std::string baseURL(const std::optional<std::string>& own, const wire::WireFormat& wf) {
  std::string base(TrimSpace(own.value_or("")));
  if (base.empty()) base = std::string(TrimSpace(wf.DefaultBaseURL));
  return base;
}

// One header per canonical name.
httpx::Headers toHeaders(const wire::HeaderMap& headers) {
  std::map<std::string, std::string> canonical;
  for (const auto& [name, value] : headers) canonical[CanonicalHeaderKey(name)] = value;
  httpx::Headers out;
  for (auto& [name, value] : canonical) out.Add(name, value);
  return out;
}

// The account's side of a probe; the route's part (remote model id, its
// headers) is filled in by the caller.
ProbeTarget targetOf(const sqlcgen::AiAccount& account) {
  ProbeTarget t;
  t.WireFormat = account.WireFormat;
  t.BaseURL = account.BaseUrl;
  t.Ciphertext = account.ApiKey;
  t.Headers = wire::StringRecordFrom(account.CustomHeaders);
  t.StripBodyKeys = wire::StringListFrom(account.StripBodyKeys);
  t.StripHeaders = wire::StringListFrom(account.StripHeaders);
  return t;
}

// What a request builder gets: the target's headers with the format's
// defaults written over them.
wire::WireFormatInput inputFor(const wire::WireFormat& wf, const ProbeTarget& t, std::string base, std::string key) {
  wire::WireFormatInput in;
  in.BaseURL = std::move(base);
  in.APIKey = std::move(key);
  in.RemoteModelID = t.RemoteModelID;
  in.ExtraHeaders = wire::WithExtraHeaders(t.Headers, wf.DefaultExtraHeaders);
  in.StripBodyKeys = t.StripBodyKeys;
  in.StripHeaders = t.StripHeaders;
  return in;
}

// The built request as it leaves: without the target's strip headers.
httpx::Request outgoing(std::string method, std::string url, const wire::HeaderMap& headers, const ProbeTarget& t,
                        std::string body) {
  httpx::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = toHeaders(wire::StripHeaders(headers, t.StripHeaders));
  req.body = std::move(body);
  return req;
}

// What came back of one exchange.
struct Answer {
  std::optional<Error> failure;  // nothing arrived
  int status = 0;
  std::string body;  // at most the read limit for the status
  std::int64_t latency_ms = 0;
};

// Sends req and reads its answer, all within kProbeTimeout: a 2xx body up
// to ok_limit, any other up to other_limit. A body that cannot be read in
// time comes back empty.
Task<Answer> exchange(httpx::Client client, httpx::Request req, std::size_t ok_limit, std::size_t other_limit) {
  Answer a;
  const auto start = Clock::now();
  const auto deadline = start + kProbeTimeout;
  auto send = client.Send(std::move(req));
  auto sent = co_await WithTimeout(kProbeTimeout, std::move(send));
  a.latency_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (!sent) {
    a.failure = sent.error();
    co_return a;
  }
  a.status = sent->status;
  const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
  auto read = sent->ReadAll(IsSuccess(a.status) ? ok_limit : other_limit);
  auto body = co_await WithTimeout(left, std::move(read));
  if (body) a.body = std::move(*body);
  co_return a;
}

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One way the text at some position may spell a character: the byte
// itself, a JSON escape or a URL escape, and how many bytes it takes.
struct Spelling {
  char c;
  std::size_t len;
};

// The spellings at text[p], longest first. At most three.
std::size_t spellingsAt(std::string_view text, std::size_t p, std::array<Spelling, 3>& out) {
  std::size_t n = 0;
  const char c = text[p];
  if (c == '\\' && p + 1 < text.size()) {
    const char e = text[p + 1];
    if (e == 'u' && p + 5 < text.size()) {
      int cp = 0;
      bool hex = true;
      for (std::size_t i = p + 2; i < p + 6; ++i) {
        const int h = hexValue(text[i]);
        hex = hex && h >= 0;
        cp = cp * 16 + std::max(h, 0);
      }
      if (hex && cp < 0x80) out[n++] = {static_cast<char>(cp), 6};
    } else if (e == '/' || e == '\\' || e == '"') {
      out[n++] = {e, 2};
    }
  } else if (c == '%' && p + 2 < text.size() && hexValue(text[p + 1]) >= 0 && hexValue(text[p + 2]) >= 0) {
    out[n++] = {static_cast<char>(hexValue(text[p + 1]) * 16 + hexValue(text[p + 2])), 3};
  } else if (c == '+') {
    out[n++] = {' ', 1};
  }
  out[n++] = {c, 1};
  return n;
}

// Where the key's characters from k on, spelled one by one in any of the
// ways above, stop matching the text from p: (characters matched, end).
std::pair<std::size_t, std::size_t> keyRun(std::string_view text, std::size_t p, std::string_view key,
                                           std::size_t k) {
  std::array<Spelling, 3> sp{};
  std::size_t j = k;
  while (j < key.size() && p < text.size()) {
    const std::size_t n = spellingsAt(text, p, sp);
    std::size_t len = 0;
    for (std::size_t i = 0; i < n && len == 0; ++i) {
      if (sp[i].c == key[j]) len = sp[i].len;
    }
    if (len == 0) break;
    p += len;
    ++j;
  }
  return {j - k, p};
}

}  // namespace

std::string DescribeStatus(int status, std::string_view snippet) {
  if (IsSuccess(status)) return fmt("Sumber menjawab %d — jalur ini siap dipakai.", status);
  std::string text;
  if (status == 401 || status == 403) {
    text = "Kredensial ditolak (401/403) — periksa API key. Fase 3 akan menonaktifkan akun ini otomatis.";
  } else if (status == 404) {
    text = "Model tidak ditemukan di sumber (404) — periksa remoteModelId atau Base URL.";
  } else if (status == 429) {
    text = "Kuota atau rate limit sumber habis (429) — coba lagi nanti atau pakai akun lain.";
  } else if (status < 500) {
    text = fmt("Sumber menolak permintaan (%d).", status);
  } else {
    text = fmt("Sumber sedang bermasalah (%d).", status);
  }
  if (const std::string_view s = TrimSpace(snippet); !s.empty()) {
    text += " Jawaban sumber: ";
    text += s;
  }
  return text;
}

std::string DescribeFailure(const Error& err) {
  if (err.Is(ErrDeadlineExceeded)) {
    return fmt("Sumber tidak menjawab dalam %d ms — periksa Base URL atau firewall.", kProbeTimeout.count());
  }
  const std::string_view text = TrimSpace(err.message());
  if (text.empty()) return "Sumber tidak dapat dihubungi — periksa Base URL dan koneksi jaringan.";
  return "Sumber tidak dapat dihubungi — " + std::string(text);
}

std::string RedactKeyEchoes(std::string_view text, std::string_view key) {
  if (key.empty() || text.empty()) return std::string(text);
  const std::size_t need = std::min(kKeyEchoRun, key.size());
  // The end of the redacted span that covers each position, 0 for none.
  std::vector<std::size_t> cover(text.size(), 0);
  std::array<Spelling, 3> sp{};
  for (std::size_t p = 0; p < text.size(); ++p) {
    const std::size_t n = spellingsAt(text, p, sp);
    std::size_t end = 0;
    for (std::size_t k = 0; k + need <= key.size(); ++k) {
      bool starts = false;
      for (std::size_t i = 0; i < n; ++i) starts = starts || sp[i].c == key[k];
      if (!starts) continue;
      const auto [run, stop] = keyRun(text, p, key, k);
      if (run >= need) end = std::max(end, stop);
    }
    if (end > 0) std::fill(cover.begin() + static_cast<std::ptrdiff_t>(p), cover.begin() + static_cast<std::ptrdiff_t>(end), end);
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t p = 0; p < text.size();) {
    if (cover[p] == 0) {
      out += text[p++];
      continue;
    }
    // One marker for a whole stretch of overlapping echoes.
    std::size_t end = cover[p];
    while (end < text.size() && cover[end] != 0) end = std::max(end + 1, cover[end]);
    out += "[redacted]";
    p = end;
  }
  return out;
}

std::string RedactProbeText(std::string_view text, std::string_view plain_key) {
  const std::string scrubbed = crypto::RedactSecrets(RedactKeyEchoes(text, plain_key), {});
  std::string out;
  std::size_t i = 0;
  while (i < scrubbed.size()) {
    std::size_t at = scrubbed.find("://", i);
    if (at == std::string::npos) break;
    std::size_t begin = at;
    while (begin > i && std::isalpha(static_cast<unsigned char>(scrubbed[begin - 1]))) --begin;
    std::size_t end = at + 3;
    while (end < scrubbed.size()) {
      const char c = scrubbed[end];
      if (std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>' ||
          c == '`') {
        break;
      }
      ++end;
    }
    out.append(scrubbed, i, begin - i);
    out += wire::RedactURL(std::string_view(scrubbed).substr(begin, end - begin));
    i = end;
  }
  out.append(scrubbed, i);
  return out;
}

std::string CanonicalHeaderKey(std::string_view name) {
  auto token = [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  for (unsigned char c : name) {
    if (!token(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string ProbeAuditSnapshot(const ProbeResult& r) {
  boost::json::object o;
  o["ok"] = r.OK;
  o["title"] = r.Title;
  o["latencyMs"] = r.LatencyMS;
  o["message"] = r.Message;
  if (r.Status) o["status"] = *r.Status;
  return boost::json::serialize(o);
}

wire::HeaderMap MergeRouteHeaders(std::string_view route_json, std::string_view account_json) {
  wire::HeaderMap out = wire::StringRecordFrom(route_json);
  for (auto& [name, value] : wire::StringRecordFrom(account_json)) out[name] = value;
  return out;
}

httpx::Client Service::upstream(const boost::asio::any_io_executor& ex) const {
  if (client_) return *client_;
  return httpx::New(ex);
}

namespace {

// One model-list exchange and what came of it.
struct Listing {
  std::string sent;  // "GET <url>", its query left out
  Answer answer;
  std::optional<std::string> build_error;  // nothing was sent
  Result<std::vector<wire::RemoteModel>> models = std::vector<wire::RemoteModel>{};  // read from a 2xx answer
};

// The line naming what went out: method and URL, the URL's query dropped
// (a key may travel there) and any echo of the key removed.
std::string sentLine(std::string_view method, std::string_view url, std::string_view key) {
  std::string line(method);
  line += ' ';
  line += wire::RedactURL(url);
  return RedactProbeText(line, key);
}

// Asks the upstream for its model list with the target's headers and strip
// lists and reads a 2xx answer into models.
Task<Listing> listModels(httpx::Client client, const wire::WireFormat& wf, const ProbeTarget& target,
                         std::string base, std::string key) {
  Listing l;
  auto built = wf.BuildModels(inputFor(wf, target, std::move(base), key));
  if (!built) {
    l.build_error = RedactProbeText(built.error().message(), key);
    co_return l;
  }
  l.sent = sentLine(built->Method, built->URL, key);
  // No body is sent, so no body keys are stripped.
  httpx::Request req = outgoing(std::move(built->Method), std::move(built->URL), built->Headers, target, "");
  l.answer = co_await exchange(std::move(client), std::move(req), kModelListLimit, kSnippetLimit);
  if (!l.answer.failure && IsSuccess(l.answer.status)) l.models = wf.ParseModels(l.answer.body);
  co_return l;
}

// The message of a listing that read no models (nothing sent, no answer,
// a refusal, a list that does not parse); nothing when it read them.
std::optional<std::string> listingFailure(Listing& l, std::string_view key) {
  if (l.build_error) return std::move(*l.build_error);
  if (l.answer.failure) return RedactProbeText(DescribeFailure(*l.answer.failure), key);
  if (!IsSuccess(l.answer.status)) return RedactProbeText(DescribeStatus(l.answer.status, l.answer.body), key);
  if (!l.models) return RedactProbeText(l.models.error().message(), key);
  return std::nullopt;
}

// The upstream's status, when an answer arrived.
std::optional<int> listingStatus(const Listing& l) {
  if (l.build_error || l.answer.failure) return std::nullopt;
  return l.answer.status;
}

bool listed(const std::vector<wire::RemoteModel>& models, std::string_view id) {
  const std::string want = ToLowerASCII(TrimSpace(id));
  return std::ranges::any_of(models, [&](const wire::RemoteModel& m) { return ToLowerASCII(m.ID) == want; });
}

}  // namespace

bool IsImageRoute(bool model_images_only, std::string_view remote_model_id) {
  return model_images_only || wire::IsImageSlug(remote_model_id);
}

Task<Result<ProbeResult>> Service::probe(const wire::WireFormat& wf, ProbeTarget target, ProbeKind kind) const {
  ProbeResult out;
  const std::string base = baseURL(target.BaseURL, wf);
  if (base.empty()) {
    out.Message = kNoBaseURL;
    co_return out;
  }
  auto plain = keys_.Decrypt(target.Ciphertext);
  if (!plain) co_return Fail(unreadable(plain.error()));
  const std::string& key = *plain;
  auto ex = co_await boost::asio::this_coro::executor;

  if (kind == ProbeKind::Image) {
    if (!wf.BuildModels || !wf.ParseModels) {
      out.Message = std::string(kNoModelList) + " Rute gambar diuji lewat daftar model, karena membuat gambar "
                                                "ditagih oleh sumber.";
      co_return out;
    }
    Listing l = co_await listModels(upstream(ex), wf, target, base, key);
    out.Sent = std::move(l.sent);
    out.LatencyMS = l.answer.latency_ms;
    out.Status = listingStatus(l);
    if (auto failed = listingFailure(l, key)) {
      out.Message = std::move(*failed);
      co_return out;
    }
    const std::string count = std::to_string(l.models->size());
    if (listed(*l.models, target.RemoteModelID)) {
      out.OK = true;
      out.Message = RedactProbeText(
          fmt("Sumber menjawab %d dan daftar modelnya mencantumkan ", l.answer.status) + target.RemoteModelID +
              " — rute gambar ini siap dipakai. Rute gambar diuji lewat daftar model, bukan dengan membuat gambar, "
              "karena setiap gambar ditagih oleh sumber.",
          key);
    } else {
      out.Message = RedactProbeText(fmt("Sumber menjawab %d, tetapi daftar modelnya (", l.answer.status) + count +
                                        " model) tidak mencantumkan " + target.RemoteModelID +
                                        " — periksa remoteModelId.",
                                    key);
    }
    co_return out;
  }

  if (!wf.BuildProbe) {
    out.Message = "catalog: arsitektur ini tidak punya permintaan uji";
    co_return out;
  }
  auto built = wf.BuildProbe(inputFor(wf, target, base, key));
  if (!built) {
    out.Message = RedactProbeText(built.error().message(), key);
    co_return out;
  }
  out.Sent = sentLine(built->Method, built->URL, key) + " · model " + RedactProbeText(target.RemoteModelID, key) +
             " · 1 token keluaran";
  httpx::Request req = outgoing(std::move(built->Method), std::move(built->URL), built->Headers, target,
                                wire::StripBodyKeys(built->Body, target.StripBodyKeys));

  Answer a = co_await exchange(upstream(ex), std::move(req), kProbeDrainLimit, kSnippetLimit);
  out.LatencyMS = a.latency_ms;
  if (a.failure) {
    out.Message = RedactProbeText(DescribeFailure(*a.failure), key);
    co_return out;
  }
  out.OK = IsSuccess(a.status);
  out.Status = a.status;
  out.Message = RedactProbeText(DescribeStatus(a.status, out.OK ? std::string_view() : a.body), key);
  // A 404 names two suspects. The model list at the same base URL tells
  // which: when it answers, the base URL is right.
  if (a.status == 404 && wf.BuildModels && wf.ParseModels) {
    Listing l = co_await listModels(upstream(ex), wf, target, base, key);
    if (!listingFailure(l, key)) {
      const std::string head = l.sent + " menjawab " + std::to_string(l.answer.status) + ", jadi Base URL benar; ";
      out.Checked = RedactProbeText(
          head + (listed(*l.models, target.RemoteModelID)
                      ? target.RemoteModelID + " tercantum di daftar model, tetapi ditolak sebagai model chat — "
                                               "bila ini model gambar, tandai modelnya Generasi gambar tanpa Teks."
                      : target.RemoteModelID + " tidak tercantum di daftar model (" +
                            std::to_string(l.models->size()) + " model) — periksa remoteModelId."),
          key);
    }
  }
  co_return out;
}

Task<Result<ProbeResult>> Service::TestAccountConnection(std::string account_id, std::string remote_model_id,
                                                         ProbeKind kind) const {
  auto account = co_await store_->Q().GetAiAccountByID(account_id);
  if (!account) co_return Fail(Error::Wrapped(std::string(kAccountMissing), account.error()));
  const wire::WireFormat& wf = wire::ResolveWireFormat(account->WireFormat);
  ProbeTarget t = targetOf(*account);
  t.RemoteModelID = remote_model_id;
  auto r = co_await probe(wf, std::move(t), kind);
  if (!r) co_return Fail(r.error());
  r->Title = wf.Label + " · " + remote_model_id;
  co_return std::move(*r);
}

Task<Result<ProbeResult>> Service::TestMappingConnection(std::string mapping_id) const {
  auto route = co_await store_->Q().GetMappingByID(mapping_id);
  if (!route) co_return Fail(Error::Wrapped(std::string(kMappingMissing), route.error()));
  auto account = co_await store_->Q().GetAiAccountByID(route->AiAccountID);
  if (!account) co_return Fail(Error::Wrapped(std::string(kMappingAccountMissing), account.error()));
  auto images_only = co_await store_->Q().ModelServesImagesOnly(route->ModelID);
  if (!images_only) co_return Fail(Error::Wrapped("catalog: baca jenis model rute", images_only.error()));
  const ProbeKind kind = IsImageRoute(*images_only, route->RemoteModelID) ? ProbeKind::Image : ProbeKind::Chat;
  const wire::WireFormat& wf = wire::ResolveWireFormat(account->WireFormat);
  ProbeTarget t = targetOf(*account);
  t.RemoteModelID = route->RemoteModelID;
  t.Headers = MergeRouteHeaders(route->CustomHeaders, account->CustomHeaders);
  auto r = co_await probe(wf, std::move(t), kind);
  if (!r) co_return Fail(r.error());
  r->Title = wf.Label + " · " + route->RemoteModelID;
  co_return std::move(*r);
}

Task<Result<SourceModelList>> Service::SourceModels(std::string account_id) const {
  auto account = co_await store_->Q().GetAiAccountByID(account_id);
  if (!account) co_return Fail(Error::Wrapped(std::string(kAccountMissing), account.error()));
  const wire::WireFormat& wf = wire::ResolveWireFormat(account->WireFormat);
  SourceModelList out;
  out.Architecture = wf.Label;
  const std::string base = baseURL(account->BaseUrl, wf);
  if (base.empty()) {
    out.Message = kNoBaseURLShort;
    co_return out;
  }
  auto plain = keys_.Decrypt(account->ApiKey);
  if (!plain) co_return Fail(unreadable(plain.error()));
  const std::string& key = *plain;
  if (!wf.BuildModels || !wf.ParseModels) {
    out.Message = kNoModelList;
    co_return out;
  }
  auto ex = co_await boost::asio::this_coro::executor;
  Listing l = co_await listModels(upstream(ex), wf, targetOf(*account), base, key);
  out.LatencyMS = l.answer.latency_ms;
  out.Status = listingStatus(l);
  if (auto failed = listingFailure(l, key)) {
    out.Message = std::move(*failed);
    co_return out;
  }
  out.OK = true;
  out.Models = std::move(*l.models);
  out.Message = fmt("Sumber mengembalikan %d model.", static_cast<std::int64_t>(out.Models.size()));
  co_return out;
}

}  // namespace qv::catalog
