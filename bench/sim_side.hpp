#pragma once
// The simulated robot side a benchmark's server runs on: a temporary data root, the tool's services on a thread
// of their own, and the simulated arm's controller in the simulated robot slot (velmar::RC_SIMU). Everything
// lives until the process exits.

#include <cstdint>

namespace bench_support {

/// A blocking TCP connection to `port` on the loopback address, without Nagle's delay: its descriptor. Aborts
/// the benchmark when it cannot connect.
int connect_loopback(std::uint16_t port);

/// Starts the side; call once, before the server under measure.
void start_simulated_side();

}  // namespace bench_support
