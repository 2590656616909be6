// The guard of the admin surface: only this machine may use it, also through a browser.
#pragma once

#include <httplib.h>

#include <string_view>

namespace pellomira::jobserver {

// True for "localhost" and loopback IP literals (127.0.0.0/8, ::1, ::ffff:127.x), brackets
// around IPv6 allowed.
bool IsLoopbackHost(std::string_view host);

// True when the peer is on the loopback interface, the Host header names a loopback host (a
// rebound DNS name does not) and an Origin header, when a browser sends one, does too (so a web
// page from elsewhere cannot post to it).
bool IsLocalRequest(const httplib::Request& req);

}  // namespace pellomira::jobserver
