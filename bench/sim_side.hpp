#pragma once
// The simulated robot side a benchmark's server runs on: a temporary data root, the tool's services on a thread
// of their own, and the simulated arm's controller in the simulated robot slot (velmar::RC_SIMU). Everything
// lives until the process exits.

namespace bench_support {

/// Starts the side; call once, before the server under measure.
void start_simulated_side();

}  // namespace bench_support
