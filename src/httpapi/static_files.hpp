// The front-end files built into the program (the static/ folder), served
// under /static/: content type by file name and single byte ranges; a
// folder is not found, never listed.
//
// A file with a content hash is also published under its versioned name
// ("app.<hash>.js", see embed::VersionedName), which pages link and which
// may be cached for a year since its content never changes; its plain name
// is cached for an hour. A text file's gzip and brotli codings, made at
// build time, go to the clients that accept them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "httpapi/request.hpp"
#include "httpapi/response.hpp"

namespace qv::httpapi {

class StaticFiles {
public:
  struct File {
    std::string path;       // below the static root: "app.css", "icons/openai.svg"
    std::string_view data;  // must outlive the StaticFiles, as the codings
    std::string_view gzip{};  // data gzip-coded, or empty
    std::string_view br{};    // data brotli-coded, or empty
    std::string_view hash{};  // of the content; empty: no versioned name
    bool versioned = false;   // path is the versioned name (set here)
  };

  StaticFiles() = default;
  explicit StaticFiles(std::vector<File> files);
  // The program's own files.
  static StaticFiles Embedded();

  // Answers a request for rel, the request path below "/static/" (or the
  // file a fixed address such as /favicon.ico stands for).
  void Serve(const Request& req, ResponseWriter& w, std::string_view rel) const;

  // Files by their plain names.
  std::size_t Size() const noexcept { return files_.size() - versions_; }

private:
  const File* Find(std::string_view path) const;

  void WriteFile(const Request& req, ResponseWriter& w, const File& f) const;

  std::vector<File> files_;  // sorted by path; versioned names included
  std::size_t versions_ = 0;
};

// The content type of a file name by its extension.
std::string_view ContentTypeFor(std::string_view name);

}  // namespace qv::httpapi
