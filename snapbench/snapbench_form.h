#pragma once
// Snapbench's window, free of any toolkit: opens and closes the serial line of channel 0
// without polling, shows the channel's status, and offers direct reads of the timer and
// counter rows.
#include "bench_logic.h"

class TSnapbenchForm : public TBenchLogic {
public:
    TSnapbenchForm();

    void Destroying(formkit::FormView &view) override;
    void Tick(formkit::FormView &view) override;

    // Row r (0 to 8): the names of its label, edit, "Direct Write" and "Direct Read".
    struct RowNames {
        std::string label, edit, directWrite, directRead;
    };
    static RowNames Row(int r);
};
