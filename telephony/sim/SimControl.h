// The simulated board behind the control's dispatch seam.
#pragma once

#include "TarvikContract.h"

namespace TarvikSim {

class SimControl final : public TarvikLib::ITarvikDispatch
{
public:
    SimControl();
    ~SimControl() override;

    TarvikLib::Variant invoke(TarvikLib::DispId id, const TarvikLib::VariantList &args) override;
    TarvikLib::Variant getProperty(TarvikLib::DispId id) override;
    void setProperty(TarvikLib::DispId id, const TarvikLib::Variant &value) override;
    void setEventSink(EventSink sink) override;

private:
    EventSink sink;
};

} // namespace TarvikSim
