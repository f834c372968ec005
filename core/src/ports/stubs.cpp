// REVISIT: placeholder until the backends land.
#include "mmcbench/backends.h"
#include "mmcbench/port_spec.h"
#include "mmcbench/trace_port.h"

namespace mmc {
// Throws instead of returning null, so a caller never gets an empty port.
std::unique_ptr<Port> openPpdev(const std::string&) { throw PortError("ppdev backend not built yet."); }
std::unique_ptr<Port> openIoPort(unsigned) { throw PortError("io backend not built yet."); }
std::unique_ptr<Port> openTrace(std::unique_ptr<Port>, const std::string&) { throw PortError("trace not built yet."); }
PortSpec parsePortSpec(std::string_view text)
{
    PortSpec s;
    // The rest keeps its leading separator: "sim:a.img" gives ":a.img". Other text returns the
    // PortSpec as constructed.
    if (text.substr(0, 3) == "sim") { s.kind = PortSpec::Kind::sim; s.simRest = std::string(text.substr(3)); }
    return s;
}
} // namespace mmc
