// The front-end files built into the program (the static/ folder), served
// under /static/: content type by file name, single byte ranges, and a
// listing for a folder.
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
    std::string_view data;  // must outlive the StaticFiles
  };

  StaticFiles() = default;
  explicit StaticFiles(std::vector<File> files);
  // The program's own files.
  static StaticFiles Embedded();

  // Answers a request for rel, the request path below "/static/".
  void Serve(const Request& req, ResponseWriter& w, std::string_view rel) const;

  std::size_t Size() const noexcept { return files_.size(); }

private:
  const File* Find(std::string_view path) const;
  bool IsFolder(std::string_view path) const;
  void List(ResponseWriter& w, std::string_view folder) const;

  std::vector<File> files_;  // sorted by path
};

// The content type of a file name by its extension.
std::string_view ContentTypeFor(std::string_view name);

}  // namespace qv::httpapi
