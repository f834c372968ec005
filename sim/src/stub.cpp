// REVISIT: placeholder until the card model lands.
#include "mmcbench/sim_card.h"

namespace mmc::sim {
namespace {
class Dead final : public Port {
public:
    void writeData(std::uint8_t) override {}
    std::uint8_t readStatus() override { return 0xFF; }
};
} // namespace
SimOptions parseSimOptions(std::string_view) { return {}; }
std::unique_ptr<Port> openSimCard(const SimOptions&) { return std::make_unique<Dead>(); }
} // namespace mmc::sim
