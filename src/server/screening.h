#pragma once

#include <cstddef>

#include <httplib.h>

#include "server/local_access.h"

namespace velmo::server {

class HttpServer;
class Server;

// Request screening: what every request passes before any handler runs, and
// before any body is read.
//
// The checks, in order: the Host header (exactly one, else 400; naming this
// server, else 403);
// the clean form of the path (a 301 redirect to it otherwise); for /local/
// paths "Cache-Control: no-store", the same-origin checks and the token.
// Returns true when the request has been answered here.
bool ScreenRequest(const LocalAccess& access, const httplib::Request& req, httplib::Response& res);

// Whether the request has a body that its handler reads: a connect or run
// request with a method that carries content and a declared length or
// transfer coding. Every other body is left unread.
bool ReadsBody(const httplib::Request& req);

// The body checks that come before a body is read: a compressed body is
// refused (415), a declared length that is not one plain number is 400, one
// above maxBody is 413 {"error":"request too large"}. (A chunked body is cut
// at the limit while it is read: HttpServer answers that with the same 413.)
// Returns true when the request has been answered here.
bool ScreenBody(const httplib::Request& req, httplib::Response& res, size_t maxBody);

// Puts srv behind the screening on http: every request is screened before its
// body could be read; only connect and run requests that pass have theirs read
// (by the library, within the server's limits) before they reach
// Server::Dispatch. Every other request, TRACE and CONNECT included, is
// answered without reading a body. srv must outlive http's serving.
void RouteThroughScreening(HttpServer& http, Server& srv);

}  // namespace velmo::server
