#pragma once
// Pollbench's window, free of any toolkit: seven operands of channel 0 polled by the
// library, their values, the active page and the blocking waits, and the status column.
#include "bench_logic.h"

class TPollbenchForm : public TBenchLogic {
public:
    TPollbenchForm();

    void Created(formkit::FormView &view) override;
    void Destroying(formkit::FormView &view) override;
    void Tick(formkit::FormView &view) override;

    // The names of row k's controls (k = 0 to 6, item k).
    static std::string RowEdit(int row);

private:
    // The value that "Write" and "Wait Write" of row k hand to the library.
    static int RowValue(formkit::FormView &view, int row);
    // The text that "Read" and "Wait Read" of row k show for a value.
    static std::string RowText(int row, int value);

    static void WriteRow(formkit::FormView &view, int row);
    static void ReadRow(formkit::FormView &view, int row);
    static void WaitWriteRow(formkit::FormView &view, int row);
    static void WaitReadRow(formkit::FormView &view, int row);

    static void StartComm(formkit::FormView &view);
    static void StopComm(formkit::FormView &view);
    static void WritePage(formkit::FormView &view);
    static void ReadPage(formkit::FormView &view);
    static void WaitPageRead(formkit::FormView &view);
    static void WaitPageWrite(formkit::FormView &view);
};
