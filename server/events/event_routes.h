// The event and log routes on the HTTP binding:
//   GET /api/locations/{loc}/events        text/event-stream; Last-Event-ID resumes
//   GET /api/locations/{loc}/log?after=SEQ the lines the location printed
#pragma once

#include "hub.h"
#include "router.h"

namespace camserver::events {

void add_event_routes(camhttp::Router& router, Hub& hub);

}  // namespace camserver::events
