// The simulated card's row of the port table. Besides its own lines and a
// plain byte transport, via=NAME wires it to the emulated device of the row
// that names NAME, so a backend's real code runs without hardware.
#include "mmcbench/port_table.h"
#include "mmcbench/sim_card.h"
#include "mmcbench/sim_transport.h"

namespace mmc {

namespace {

OpenedPort openSim(const sim::SimOptions& options)
{
    if (options.via == "lines")
        return {sim::openSimCard(options), nullptr, "sim via lines"};
    if (options.via == "spi")
        return {nullptr, sim::openSimSpi(options), {}};
    for (const Backend& row : portBackends())
        if (row.openVia && row.via == options.via)
            return {nullptr, row.openVia(options), {}};
    throw PortError("The sim option via=" + options.via + " is not built into this program.");
}

} // namespace

// The sim reads ":IMAGE" and ",OPTION" itself.
constinit const Backend kSimPort = {
    .scheme = "sim", .after = ":,",
    .form = "sim[:IMAGE][,OPTION...]",
    .help = "simulated card, in memory or on an image file",
    .parse = [](std::string_view rest) -> PortOpener {
        return [options = sim::parseSimOptions(rest)] { return openSim(options); };
    },
    .options = sim::portOptions, .list = [](const ListCalls&, std::vector<ListedPort>& out) { out.push_back({"sim", "simulated card", {}}); },
};

} // namespace mmc
