// What serve needs of its process before it takes its first request.
#pragma once

namespace app {

// Raises the soft limit of open descriptors to the hard one where the system
// allows it, and checks that `max_transfers` transfers (two descriptors each)
// fit in it beside those open now; throws std::runtime_error, saying what to
// change, when they do not.
void fit_descriptor_limit(long max_transfers);

}  // namespace app
