// Makes the process's secure random source fail for the life of the object.
#pragma once

#include "base/random.h"

namespace pellomira::testing {

class FailingSecureRandom {
 public:
  FailingSecureRandom()
      : previous_(SetSecureRandomSource([](unsigned char*, size_t) { return false; })) {}
  ~FailingSecureRandom() { SetSecureRandomSource(previous_); }
  FailingSecureRandom(const FailingSecureRandom&) = delete;
  FailingSecureRandom& operator=(const FailingSecureRandom&) = delete;

 private:
  SecureRandomSource previous_;
};

}  // namespace pellomira::testing
