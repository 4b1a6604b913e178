#include "platform/postgres/config.hpp"

#include <libpq-fe.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <charconv>
#include <memory>

#include "core/duration.hpp"
#include "core/text.hpp"

namespace qv::postgres::detail {
namespace {

constexpr std::string_view kPoolOptions[] = {
    "pool_max_conns",           "pool_min_conns",           "pool_max_conn_lifetime",
    "pool_max_conn_idle_time",  "pool_health_check_period", "pool_max_conn_lifetime_jitter",
};

bool IsPoolOption(std::string_view key) {
  for (auto k : kPoolOptions) {
    if (k == key) return true;
  }
  return false;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

struct Stripped {
  std::string conn;                                        // what libpq gets
  std::vector<std::pair<std::string, std::string>> pool;  // pool options found
  std::vector<std::string> secrets;                        // password spellings, for redaction
};

// A password as written and as meant, for redaction.
void AddSecret(std::vector<std::string>& secrets, boost::urls::pct_string_view raw) {
  if (raw.empty()) return;
  secrets.emplace_back(raw);
  std::string plain = raw.decode();
  if (plain != raw && !plain.empty()) secrets.push_back(std::move(plain));
}

// postgres://[user[:password]@][hosts][/dbname][?key=value&...]
//
// libpq lets the authority list several hosts, each with its own port
// ("h1:5432,h2:5433"), which no URI grammar allows. So the host list is cut
// out, and the rest (scheme, user information, path, query) is read by
// Boost.URL with a stand-in host; libpq then gets the text with the list
// back in place and the pool options taken out. An error never repeats
// the text: it may hold the password.
Result<Stripped> StripURL(std::string_view url, std::size_t prefix) {
  // Like libpq: the credentials end at an '@' that comes before any '/'.
  const std::size_t auth_end = std::min(url.find_first_of("/?#", prefix), url.size());
  std::size_t hosts_begin = prefix;
  if (const std::size_t at = url.substr(0, auth_end).find('@', prefix); at != std::string_view::npos) {
    hosts_begin = at + 1;
  }
  std::string standin(url.substr(0, hosts_begin));
  standin += "h";
  standin += url.substr(auth_end);
  auto parsed = boost::urls::parse_uri(standin);
  if (!parsed) return Fail("invalid URL: " + parsed.error().message());
  boost::urls::url u = *parsed;

  Stripped out;
  if (u.has_password()) AddSecret(out.secrets, u.encoded_password());
  auto params = u.encoded_params();
  for (auto it = params.begin(); it != params.end();) {
    const auto param = *it;
    const std::string key = param.key.decode();
    if (key == "password") AddSecret(out.secrets, param.value);
    if (IsPoolOption(key)) {
      out.pool.emplace_back(key, param.value.decode());
      it = params.erase(it);
    } else {
      ++it;
    }
  }
  out.conn = std::string(url.substr(0, auth_end));
  out.conn += u.encoded_path();
  if (!u.encoded_query().empty()) out.conn += "?" + std::string(u.encoded_query());
  if (u.has_fragment()) out.conn += "#" + std::string(u.encoded_fragment());
  return out;
}

// key = value pairs separated by whitespace; values may be single-quoted,
// and a backslash escapes the next character. A string this reader cannot
// follow is passed on whole, for libpq to report.
Stripped StripKeywords(std::string_view s) {
  Stripped out;
  std::string kept;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (true) {
    while (i < n && IsSpace(s[i])) ++i;
    if (i >= n) break;
    const std::size_t start = i;
    while (i < n && s[i] != '=' && !IsSpace(s[i])) ++i;
    const std::string_view key = s.substr(start, i - start);
    while (i < n && IsSpace(s[i])) ++i;
    if (i >= n || s[i] != '=') return Stripped{std::string(s), {}, std::move(out.secrets)};
    ++i;
    while (i < n && IsSpace(s[i])) ++i;
    std::string value;
    if (i < n && s[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < n) {
        if (s[i] == '\\' && i + 1 < n) {
          value.push_back(s[i + 1]);
          i += 2;
        } else if (s[i] == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          value.push_back(s[i++]);
        }
      }
      if (!closed) return Stripped{std::string(s), {}, std::move(out.secrets)};
    } else {
      while (i < n && !IsSpace(s[i])) {
        if (s[i] == '\\' && i + 1 < n) ++i;
        value.push_back(s[i++]);
      }
    }
    if (key == "password") {
      out.secrets.push_back(value);
      out.secrets.emplace_back(s.substr(start, i - start));
    }
    if (IsPoolOption(key)) {
      out.pool.emplace_back(std::string(key), std::move(value));
    } else {
      if (!kept.empty()) kept.push_back(' ');
      kept.append(s.substr(start, i - start));
    }
  }
  out.conn = std::move(kept);
  return out;
}

std::string Redact(std::string msg, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = msg.find(secret); at != std::string::npos; at = msg.find(secret, at + 5)) {
      msg.replace(at, secret.size(), "xxxxx");
    }
  }
  return msg;
}

std::optional<std::int32_t> ParseInt32(std::string_view s) {
  std::int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Error BadValue(std::string_view key, std::string_view value) {
  return Error::New("invalid " + std::string(key) + ": " + Quote(value));
}

// The pool options are not used here (the pool's own settings replace them,
// all but the maximum), but a URL that carries a malformed one is refused,
// as a client that honours them would.
Result<void> CheckPoolOptions(const Stripped& st, ConnConfig& cfg) {
  for (const auto& [key, value] : st.pool) {
    if (key == "pool_max_conns" || key == "pool_min_conns") {
      auto v = ParseInt32(value);
      const std::int32_t least = key == "pool_max_conns" ? 1 : 0;
      if (!v || *v < least) return Fail(BadValue(key, value));
      if (key == "pool_max_conns") cfg.pool_max_conns = *v;
    } else if (auto d = ParseDuration(value); !d || *d < Duration::zero()) {
      return Fail(BadValue(key, value));
    }
  }
  return Ok();
}

}  // namespace

const std::string* ConnConfig::Get(std::string_view key) const {
  for (const auto& [k, v] : options) {
    if (k == key) return &v;
  }
  return nullptr;
}

void ConnConfig::Set(std::string_view key, std::string value) {
  for (auto& [k, v] : options) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  options.emplace_back(std::string(key), std::move(value));
}

std::string OneLine(std::string_view m) {
  m = TrimSpace(m);
  std::string out;
  out.reserve(m.size());
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (m[i] != '\n') {
      out.push_back(m[i]);
      continue;
    }
    while (i + 1 < m.size() && IsSpace(m[i + 1])) ++i;
    out.append("; ");
  }
  return out;
}

Result<ConnConfig> ParseConnString(std::string_view conn) {
  std::size_t prefix = 0;
  for (std::string_view p : {std::string_view("postgresql://"), std::string_view("postgres://")}) {
    if (conn.starts_with(p)) prefix = p.size();
  }
  Stripped st;
  if (prefix > 0) {
    auto url = StripURL(conn, prefix);
    if (!url) return Fail(url.error());
    st = std::move(*url);
  } else {
    st = StripKeywords(conn);
  }

  ConnConfig cfg;
  if (auto ok = CheckPoolOptions(st, cfg); !ok) return Fail(ok.error());

  char* err = nullptr;
  std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> opts(PQconninfoParse(st.conn.c_str(), &err),
                                                                      PQconninfoFree);
  if (!opts) {
    std::string msg = err != nullptr ? OneLine(err) : "out of memory";
    PQfreemem(err);
    return Fail(Redact(std::move(msg), st.secrets));
  }
  for (const PQconninfoOption* o = opts.get(); o->keyword != nullptr; ++o) {
    if (o->val != nullptr) cfg.options.emplace_back(o->keyword, o->val);
  }

  if (const std::string* t = cfg.Get("connect_timeout")) {
    auto v = ParseInt32(TrimSpace(*t));
    if (!v) return Fail(BadValue("connect_timeout", *t));
    // libpq's own rule: any positive value below two seconds means two.
    if (*v > 0) cfg.connect_timeout = std::chrono::seconds(std::max(*v, 2));
  }
  return cfg;
}

}  // namespace qv::postgres::detail
