/*
 * Gives the control registry a closure that holds its own copy of the line factory and builds a
 * SimControl.
 */
#include "SimRegistration.h"

#include "SimControl.h"

namespace TarvikSim {

void registerSimulatedBoard(const SimControl::CallLinesFactory &makeCallLines)
{
    TarvikLib::ControlRegistry::instance().registerClass(
        QString::fromLatin1(TarvikLib::CLASS_Ttarvik),
        [makeCallLines] { return std::make_unique<SimControl>(makeCallLines); });
}

} // namespace TarvikSim
