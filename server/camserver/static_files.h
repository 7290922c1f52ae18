// The files of the web page, read once and served from memory: a file is
// read again only when its size or modification time changed. Replies carry
// the headers that keep the page from being framed or fed foreign scripts.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "message.h"

namespace camserver {

class StaticFiles {
 public:
  explicit StaticFiles(std::filesystem::path root) : root_(std::move(root)) {}

  // The reply for a request path (already percent-decoded): the file under the
  // root it names (see resolve_static_path), or 404.
  camhttp::Reply reply(const std::string& url_path);

 private:
  struct Entry {
    std::filesystem::file_time_type mtime;
    std::uintmax_t size = 0;
    std::shared_ptr<const std::string> bytes;
  };
  std::shared_ptr<const std::string> load(const std::filesystem::path& file);

  const std::filesystem::path root_;
  std::mutex mx_;
  std::map<std::filesystem::path, Entry> cache_;
};

// Headers of every page file: no framing (clickjacking), scripts, styles,
// images and requests only from this server.
void set_page_security_headers(camhttp::Reply& r);

}  // namespace camserver
