/*
 * Answers requests for page files from an in-memory cache. reply() has the URL path resolved to a
 * file under root_, load() returns its bytes from cache_ or disk, and failure of either step
 * becomes a 404. The bytes are shared between the cache and the replies, and mx_ guards only the
 * map.
 */
#include "static_files.h"

#include <fstream>
#include <iterator>

#include "http_policy.h"

namespace camserver {

namespace {

camhttp::Reply not_found_text() {
  camhttp::Reply r;
  r.status = 404;
  r.content_type = "text/plain";
  r.body = "not found\n";
  return r;
}

}  // namespace

void set_page_security_headers(camhttp::Reply& r) {
  r.set_header("Content-Security-Policy",
               "default-src 'self'; img-src 'self' data: blob:; object-src 'none'; base-uri 'none'; "
               "form-action 'self'; frame-ancestors 'none'");
  r.set_header("X-Frame-Options", "DENY");
  r.set_header("X-Content-Type-Options", "nosniff");
  r.set_header("Referrer-Policy", "no-referrer");
}

std::shared_ptr<const std::string> StaticFiles::load(const std::filesystem::path& file) {
  std::error_code ec;
  // Time and size are taken before the read, so a change made after them shows as a mismatch at
  // the next request.
  const auto mtime = std::filesystem::last_write_time(file, ec);
  if (ec) return nullptr;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return nullptr;
  {
    // The lock is released before the disk read, so a slow file does not hold up other requests.
    // Two threads may then read the same file, and the later one replaces the entry.
    std::lock_guard<std::mutex> lk(mx_);
    auto it = cache_.find(file);
    if (it != cache_.end() && it->second.mtime == mtime && it->second.size == size) return it->second.bytes;
  }
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return nullptr;
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  std::lock_guard<std::mutex> lk(mx_);
  cache_[file] = Entry{mtime, size, shared};
  return shared;
}

camhttp::Reply StaticFiles::reply(const std::string& url_path) {
  auto file = resolve_static_path(root_, url_path);
  if (!file) return not_found_text();
  std::shared_ptr<const std::string> bytes = load(*file);
  if (!bytes) return not_found_text();
  camhttp::Reply r;
  // Browsers may store the file but must ask again before using it.
  r.set_header("Cache-Control", "no-cache");
  set_page_security_headers(r);
  r.content_type = content_type_for(*file);
  r.view = *bytes;
  // The view refers to the string itself, which moving the pointer leaves in place; owner keeps it
  // alive even if load() replaces the cache entry meanwhile.
  r.owner = std::move(bytes);
  return r;
}

}  // namespace camserver
