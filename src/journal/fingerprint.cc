/*
 * Hashes the instruction's canonical form and turns an exception thrown while encoding it into an
 * error for the caller.
 */
#include "journal/fingerprint.h"

#include <exception>

#include "base/sha256.h"

namespace pellomira::journal {

Result<std::string> InstructionFingerprint(const api::DownloadInstruction& instruction) {
  try {
    return Sha256Hex(instruction.Canonical());
  } catch (const std::exception& e) {
    return Errorf("instruction encoding failed: {}", e.what());
  }
}

}  // namespace pellomira::journal
