/*
 * Answers requests for the embedded files under one folder from a sorted table in memory. The
 * constructor lists each hashed file twice, under its plain name and under a versioned one, and
 * sorts the table for binary search. Serve cleans the requested path, looks it up and hands a
 * match to WriteFile, which picks a brotli, gzip, plain or partial answer. Versioned names get a
 * cache lifetime of a year.
 */
#include "httpapi/static_files.hpp"


#include <algorithm>
#include <charconv>
#include <optional>

#include "core/text.hpp"
#include "httpapi/router.hpp"
#include "platform/embed/embed.hpp"

namespace qv::httpapi {

namespace {

constexpr std::string_view kRoot = "static/";

// The path with "." and ".." segments resolved and repeated slashes
// folded, always starting with "/"; nothing above the root is reachable.
std::string CleanPath(std::string_view p) {
  // A stack of segments: "css/../js//app.js" pushes css, pops it, skips the empty segment and ends
  // as "/js/app.js". A ".." on an empty stack is dropped.
  std::vector<std::string_view> segs;
  while (!p.empty()) {
    const auto slash = p.find('/');
    const std::string_view seg = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view{} : p.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    segs.push_back(seg);
  }
  std::string out;
  for (auto s : segs) {
    out.push_back('/');
    out.append(s);
  }
  return out.empty() ? "/" : out;
}

std::string_view BaseName(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // With no slash left the whole text is the name; "css/app.css/" gives "app.css".
  const auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

void Redirect(ResponseWriter& w, std::string_view to) {
  w.Header().set(http::field::location, to);
  w.WriteHeader(301);
}

void PlainError(ResponseWriter& w, int status, std::string_view text) {
  w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

struct Range {
  std::size_t start, length;
};

std::optional<std::size_t> Digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t v = 0;
  // Parsing into an unsigned type refuses a sign, and a number too large reports an error. The end
  // check refuses trailing text such as "12x".
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The Range argument is filled in for Partial alone. The last two both end in a 416, but only
// Unsatisfiable tells the client the file's size.
enum class RangeOutcome { Whole, Partial, Malformed, Unsatisfiable };

// One "bytes=" range of a file of the given size. Several ranges are
// answered with the whole file, which a server may always do.
RangeOutcome ParseRange(std::string_view header, std::size_t size, Range& r) {
  header = TrimSpace(header);
  if (header.empty()) return RangeOutcome::Whole;
  if (!header.starts_with("bytes=")) return RangeOutcome::Malformed;
  std::string_view spec = TrimSpace(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return RangeOutcome::Whole;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeOutcome::Malformed;
  const auto first = TrimSpace(spec.substr(0, dash));
  const auto last = TrimSpace(spec.substr(dash + 1));
  // For a file of 1000 bytes, "bytes=-300" gives start 700 and length 300; asking for more than
  // the file holds gives all of it.
  if (first.empty()) {
    // The last n bytes.
    auto n = Digits(last);
    if (!n) return RangeOutcome::Malformed;
    if (*n == 0 || size == 0) return RangeOutcome::Unsatisfiable;
    const std::size_t len = std::min(*n, size);
    r = {size - len, len};
    return RangeOutcome::Partial;
  }
  auto start = Digits(first);
  if (!start) return RangeOutcome::Malformed;
  // This also turns away every start on an empty file, so size - 1 below cannot wrap around.
  if (*start >= size) return RangeOutcome::Unsatisfiable;
  std::size_t end = size - 1;
  if (!last.empty()) {
    auto e = Digits(last);
    if (!e || *e < *start) return RangeOutcome::Malformed;
    // The end is inclusive and cut to the file: with 1000 bytes, "bytes=900-5000" ends at 999,
    // which makes start 900 and length 100.
    end = std::min(*e, size - 1);
  }
  r = {*start, end - *start + 1};
  return RangeOutcome::Partial;
}

}  // namespace

std::string_view ContentTypeFor(std::string_view name) {
  // The last dot counts, so "app.min.js" is looked up as ".js". A dot in a folder name yields text
  // that matches no entry, hence the default type.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = ToLowerASCII(name.substr(dot));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".avif", "image/avif"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
  };
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return t;
  }
  return "application/octet-stream";
}

StaticFiles::StaticFiles(std::vector<File> files) : files_(std::move(files)) {
  // The count is taken before the loop because the loop appends to the same vector; without it the
  // versioned entries would be given versions themselves.
  const std::size_t plain = files_.size();
  for (std::size_t i = 0; i < plain; ++i) {
    files_[i].versioned = false;
    if (files_[i].hash.empty()) continue;
    // A copy, not a reference, since push_back may move the vector's elements.
    File v = files_[i];
    v.path = embed::VersionedName(v.path, v.hash);
    v.versioned = true;
    files_.push_back(std::move(v));
  }
  versions_ = files_.size() - plain;
  // Find's binary search needs exactly this order, so sorting comes after the last entry is added.
  std::sort(files_.begin(), files_.end(), [](const File& a, const File& b) { return a.path < b.path; });
}

StaticFiles StaticFiles::Embedded() {
  std::vector<File> files;
  for (const auto& f : embed::All()) {
    if (f.path.starts_with(kRoot)) {
      // Paths are stored without the root prefix, the form in which Serve looks them up.
      files.push_back({std::string(f.path.substr(kRoot.size())), f.data, f.gzip, f.br, f.hash});
    }
  }
  return StaticFiles(std::move(files));
}

const StaticFiles::File* StaticFiles::Find(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  // The search stops at the first path not less than the wanted one, which may be a different
  // file, so equality is checked. The pointer refers into files_ and holds only while that vector
  // is unchanged.
  if (it == files_.end() || it->path != path) return nullptr;
  return &*it;
}

void StaticFiles::WriteFile(const Request& req, ResponseWriter& w, const File& f) const {
  // A versioned name always means the same bytes, so its content may be
  // kept for good. (Errors keep the caller's cache header.)
  const auto content = [&] {
    if (f.versioned) w.Header().set(http::field::cache_control, "public, max-age=31536000, immutable");
  };
  w.Header().set(http::field::content_type, ContentTypeFor(f.path));
  w.Header().set(http::field::accept_ranges, "bytes");
  const bool coded = !f.gzip.empty() || !f.br.empty();
  // Caches must keep the coded and the plain answer apart.
  if (coded) w.Header().set(http::field::vary, "Accept-Encoding");
  const std::string_view range = req.Header("Range");
  // Ranges are served from the plain bytes, the one form every client can
  // ask a part of.
  if (coded && TrimSpace(range).empty()) {
    const std::string_view accept = req.Header("Accept-Encoding");
    // Brotli is tried first. A form the file lacks or the client does not accept falls through to
    // the next, and finally to the plain bytes below.
    if (!f.br.empty() && AcceptsCoding(accept, "br")) {
      content();
      w.Header().set(http::field::content_encoding, "br");
      return w.Write(f.br);
    }
    if (!f.gzip.empty() && AcceptsGzip(accept)) {
      content();
      w.Header().set(http::field::content_encoding, "gzip");
      return w.Write(f.gzip);
    }
  }
  Range r{};
  // Without a Range header this gives Whole, so the ordinary plain answer passes here too.
  switch (ParseRange(range, f.data.size(), r)) {
    case RangeOutcome::Whole:
      content();
      w.Write(f.data);
      return;
    case RangeOutcome::Partial:
      content();
      // The last position is inclusive, hence the minus one: start 200 and length 100 of 1000
      // bytes reads "bytes 200-299/1000".
      w.Header().set(http::field::content_range, "bytes " + std::to_string(r.start) + "-" +
                                                     std::to_string(r.start + r.length - 1) + "/" +
                                                     std::to_string(f.data.size()));
      w.WriteHeader(206);
      w.Write(f.data.substr(r.start, r.length));
      return;
    case RangeOutcome::Unsatisfiable:
      w.Header().set(http::field::content_range, "bytes */" + std::to_string(f.data.size()));
      // PlainError replaces the file's content type set above with text/plain.
      return PlainError(w, 416, "invalid range: failed to overlap");
    case RangeOutcome::Malformed: return PlainError(w, 416, "invalid range");
  }
}

void StaticFiles::Serve(const Request& req, ResponseWriter& w, std::string_view rel) const {
  const std::string clean = CleanPath(rel);
  // CleanPath's result starts with a slash, so cutting one character is valid; the root itself
  // leaves an empty name, which is never looked up.
  const std::string_view name = std::string_view(clean).substr(1);
  // Read from the request path because cleaning drops a trailing slash.
  const bool trailing_slash = req.Path().ends_with('/');
  if (const File* f = name.empty() ? nullptr : Find(name)) {
    // Relative to ".../app.css/", the target "../app.css" leads to the same address without the
    // slash, wherever the files are mounted.
    if (trailing_slash) return Redirect(w, "../" + std::string(BaseName(name)));
    return WriteFile(req, w, *f);
  }
  // A folder is not listed: what it holds is for the pages that link it.
  writeNotFound(w);
}

}  // namespace qv::httpapi
