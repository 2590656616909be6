// Slows down guessing of the web interface password: after a few wrong passwords from one
// address, that address is locked out for a while, longer with each further failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace pellomira::webui {

class SignInThrottle {
 public:
  struct Policy {
    int free_failures = 5;  // wrong passwords before the first lockout
    std::chrono::seconds first_lock{60};
    std::chrono::seconds max_lock{15 * 60};
    // A record without a new failure for this long is forgotten.
    std::chrono::seconds forget_after{60 * 60};
    size_t max_addresses = 4096;
  };

  // `clock` null: the system clock. Thread-safe.
  explicit SignInThrottle(Clock* clock = nullptr) : SignInThrottle(clock, Policy{}) {}
  SignInThrottle(Clock* clock, Policy policy);

  // How long `ip` is still locked out; zero when its credentials may be checked. Loopback
  // addresses are never locked out.
  Clock::duration LockedFor(std::string_view ip);
  // Records a wrong password from `ip`. Returns the length of the lockout this failure starts,
  // zero when it starts none, so that the caller logs each lockout once.
  Clock::duration Failed(std::string_view ip);
  // A correct password from `ip` forgets its failures.
  void Succeeded(std::string_view ip);

 private:
  struct Record {
    int failures = 0;
    Clock::time_point last_failure;
    Clock::time_point locked_until;
  };
  void ForgetOld(Clock::time_point now);

  Clock* clock_;
  Policy policy_;
  std::mutex mu_;
  std::map<std::string, Record, std::less<>> records_;
};

}  // namespace pellomira::webui
