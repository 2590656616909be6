// Loopback ports for tests.
#pragma once

namespace pellomira::testing {

// A TCP port on 127.0.0.1 that was free a moment ago (bound, then released, never listened on).
int UnusedPort();

// A listening TCP socket on 127.0.0.1 with a system-chosen port, stored in `*port`;
// -1 when that fails.
int ListenOnLoopback(int* port, int backlog = 1);

}  // namespace pellomira::testing
