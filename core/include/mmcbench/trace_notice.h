// The one thing the trace wrapper tells the session: its file reached the
// size limit and stopped recording. The flag lives here, so that the session
// hears of it without knowing the wrapper.
#pragma once

namespace mmc {

// Said by the trace wrapper when its file stops at the limit.
void noteTraceLimitReached();

// True once after a trace reached its limit (and stopped recording).
bool traceLimitReached();

} // namespace mmc
