// The fingerprint that ties a receipt to the instruction it was started for.
#pragma once

#include <string>

#include "api/types.h"
#include "base/error.h"

namespace pellomira::journal {

// 64 lower-case hex digits of SHA-256 over the instruction's canonical compact JSON (the wire
// record's keys, order and omission rules, not the bytes the server sent), so instructions that
// decode to the same values share a fingerprint. Fails only when the encoding fails.
Result<std::string> InstructionFingerprint(const api::DownloadInstruction& instruction);

}  // namespace pellomira::journal
