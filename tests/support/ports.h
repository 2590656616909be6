// Loopback ports for tests.
#pragma once

namespace pellomira::testing {

// A TCP port on 127.0.0.1 that was free a moment ago (bound, then released, never listened on).
int UnusedPort();

}  // namespace pellomira::testing
