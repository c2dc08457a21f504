#pragma once
// Pollbench's window, free of any toolkit: seven operands of channel 0 polled by the
// library, their values, the active page and the blocking waits, the status column, and
// the device field beside the port number.
#include "bench_logic.h"

class TPollbenchForm : public TBenchLogic {
public:
    // `device`: the device field's initial text, the command line's "--device NAME" (which
    // has already pointed channel 0 at it).
    explicit TPollbenchForm(std::string device = {});

    // The device field: a serial device path, tcp://HOST:PORT or rfc2217://HOST:PORT that
    // StartComm opens in place of the port number's device; empty, the port number's.
    static constexpr const char *DeviceEdit = "Edit11";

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

    void StartComm(formkit::FormView &view);
    // Points channel 0 at the device field's device, or back at the port number's device
    // when the field was emptied after the form had set a device.
    void ApplyDevice(formkit::FormView &view);
    static void StopComm(formkit::FormView &view);
    static void WritePage(formkit::FormView &view);
    static void ReadPage(formkit::FormView &view);
    static void WaitPageRead(formkit::FormView &view);
    static void WaitPageWrite(formkit::FormView &view);

    // Whether the channel's device is the one the device field gave (or the command line
    // that filled it); an empty field then restores the port number's device. While the
    // form has not set one, an empty field leaves the channel's device alone.
    bool deviceFromField_;
};
