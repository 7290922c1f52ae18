// Replies of the HTTP binding: JSON bodies, refusals as {"error": text}, and
// the HTTP status of a service answer.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "message.h"
#include "service.h"

namespace camserver {

// A JSON reply, never cached. Text that is not valid UTF-8 (from a
// configuration file, say) is sent with replacement characters.
camhttp::Reply json_reply(int status, const nlohmann::json& body);
camhttp::Reply error_reply(int status, const std::string& message);

int http_status(Status s);
// The answer's value with 200, or its refusal.
camhttp::Reply answer_reply(const Answer& a);

bool is_api_path(const std::string& path);
// Writes change something: every method but GET, HEAD and OPTIONS.
bool is_write_method(const std::string& method);

}  // namespace camserver
