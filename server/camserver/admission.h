// Admission of HTTP requests, in front of every route: text that is not
// valid UTF-8 or holds control characters, the Host header, and for writes
// the Origin header, the access token and the shutdown refusal.
#pragma once

#include <optional>
#include <string>

#include "http_policy.h"
#include "message.h"

namespace camserver {

class Service;

class Admission {
 public:
  // `token` empty: writes need no token.
  Admission(HostPolicy policy, std::string token, const Service& service);
  // The refusal, or nothing when the request may go to its route.
  std::optional<camhttp::Reply> check(const camhttp::Request& req) const;

 private:
  HostPolicy policy_;
  std::string token_;
  const Service& service_;
};

}  // namespace camserver
