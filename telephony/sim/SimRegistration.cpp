#include "SimRegistration.h"

#include "SimControl.h"

namespace TarvikSim {

void registerSimulatedBoard()
{
    TarvikLib::ControlRegistry::instance().registerClass(QString::fromLatin1(TarvikLib::CLASS_Ttarvik),
                                                         [] { return std::make_unique<SimControl>(); });
}

} // namespace TarvikSim
