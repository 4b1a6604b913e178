// Small fixtures shared by the server's tests: requests made in memory, a
// logger that keeps its lines, and a configuration for a Server.
#pragma once

#include <zlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "httpapi/request.hpp"
#include "httpapi/response.hpp"
#include "platform/logger/logger.hpp"

namespace qv::httpapi::testing {

// A request as the connection would hand it on, from remote.
inline Request MakeRequest(http::verb method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                           std::string remote = "203.0.113.7:40000", std::string body = "") {
  http::request<http::string_body> m{method, target, 11};
  for (auto& [k, v] : headers) m.insert(k, v);
  m.body() = std::move(body);
  auto r = Request::From(std::move(m), std::move(remote));
  if (!r) throw std::runtime_error("bad target " + target);
  return std::move(*r);
}

// The bytes a gzip body stands for, or "<not gzip>".
inline std::string Gunzip(const std::string& in) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<not gzip>";
  std::string out(in.size() * 50 + 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<not gzip>";
}

// Every line a logger wrote.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;

  std::shared_ptr<logger::Logger> Logger(logger::Level level = logger::Level::Debug) {
    return logger::Logger::New(level, false, [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  std::vector<std::string> Matching(std::string_view needle) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
};

// A logger that drops every line.
inline std::shared_ptr<logger::Logger> QuietLogger() {
  return logger::Logger::New(logger::Level::Error, false, [](std::string_view) {});
}

// A valid configuration for a Server in tests.
inline config::Config TestConfig() {
  config::Config c;
  c.AppEnv = "development";
  c.AppName = "QUORVEL";
  c.Host = "127.0.0.1";
  c.Port = 3000;
  c.EncryptionKeys = "v1:" + std::string(64, 'a');
  c.EncryptionActiveKey = "v1";
  c.GatewayJobs = true;
  return c;
}

}  // namespace qv::httpapi::testing
