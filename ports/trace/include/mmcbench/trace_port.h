// A wrapper that records every port access of the run to a file: a VCD
// (name ending in .vcd) or a text log of "W XX" / "R XX" lines.
//
// VCD: four one-bit wires cs, mosi, clk, miso, $timescale 1 us; access n of
// the run happens at time n, so the file is the same on every run and each
// write, every clock edge included, has its own time. miso changes at the
// status read that sampled it. The output is buffered and flushed when the
// wrapper is destroyed; without --trace there is no wrapper at all. Like
// every port it takes no lock: one thread at a time uses it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mmcbench/port.h"
#include "mmcbench/trace_notice.h"
#include "mmcbench/transport.h"

namespace mmc {

// Throws PortError when the file cannot be written; later accesses throw it
// too if writing the file fails during the run (each after its port access).
std::unique_ptr<Port> openTrace(std::unique_ptr<Port> inner, const std::string& path);

// A byte transport's trace: every select, deselect and byte (both ways) is
// replayed through a bit-banged link of its own into the same writer, so the
// file has the port trace's signals and shape. Its times are synthetic: one
// step per line change the link would have made, not the adapter's timing.
// The wrapper asks the inner transport for every answer, so it may cost
// round trips that an untraced run would not.
std::unique_ptr<SpiTransport> openTracedTransport(std::unique_ptr<SpiTransport> inner, const std::string& path);

// Traces stop recording at this many bytes of file (1 GiB unless set);
// 0: no limit. Set before opening the trace. Reaching it is told through
// traceLimitReached().
void setTraceLimit(std::uint64_t bytes);

// True once a wrapper could not complete its file when it was destroyed (it
// has said so on standard error), so the program can end with an error.
bool traceIncomplete();

} // namespace mmc
