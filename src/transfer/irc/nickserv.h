// Tolerant tests of NickServ's free-text notices. Each takes a raw IRC line. Pure functions,
// thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/timefmt.h"

namespace pellomira::transfer {

// The trailing text (or the whole line when it is blank), formatting stripped, trimmed,
// lower-cased.
std::string NickServText(std::string_view line);

// From nickserv, services, service or atheme, a sender whose nick contains "nickserv", or any
// line mentioning nickserv.
bool IsNickServSource(std::string_view line);
bool IsNickServIdentifySuccess(std::string_view line);
bool IsNickServIdentifyFailure(std::string_view line);
bool IsNickServPromptToIdentify(std::string_view line);
bool IsNickServAlreadyRegistered(std::string_view line);
bool IsNickServRegisterSuccess(std::string_view line);
bool IsNickServRegisterFailure(std::string_view line);

// A NickServ request to wait ("using this nick for at least", "wait"): the announced time, or
// 30 s when none (or none positive) is given. False for every other line.
bool NickServRegisterWait(std::string_view line, Duration* wait);

}  // namespace pellomira::transfer
