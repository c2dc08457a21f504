#pragma once
// The part both test programs' windows share, free of any toolkit: the status and command
// column (status panels, About / open / close buttons, port and baud rate edits, Exit), the
// 200 ms status refresh, and the table of button handlers. Each program adds its operand
// rows and handlers; a toolkit backend draws the result (formkit/qt, formkit/win32).
#include "form_view.h"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class TBenchLogic : public formkit::FormLogic {
public:
    const formkit::FormDescription &Description() const override { return description_; }
    bool Click(formkit::FormView &view, std::string_view button) override;
    bool HasHandler(std::string_view button) const override;

    // How many times the status refresh assigned a panel caption.
    int CaptionAssignments() const { return captionAssignments_; }

protected:
    TBenchLogic(std::string formName, std::string caption, std::string openCaption, std::string closeCaption);

    using Handler = std::function<void(formkit::FormView &)>;
    void OnClick(std::string button, Handler handler);

    void AddLabel(std::string name, int x, int y, int w, int h, std::string text, formkit::Align align);
    void AddPanel(std::string name, int x, int y, int w, int h, std::string text, bool bold);
    void AddEdit(std::string name, int x, int y, int w, int h, std::string text);
    void AddButton(std::string name, int x, int y, int w, int h, std::string text);

    // Shows the line state in Panel1, then the channel's error code, cycle or operation
    // time and error count; each caption is assigned only when it changed, and each text
    // before the next library call. Then the error panel's tool tip: the channel's last
    // error code with its text.
    void RefreshStatus(formkit::FormView &view, short channel, std::string_view lineState);

    // StartComm and OpenComm: the protocol parameters and the port settings of channel 0
    // (Edit8 the port number, Edit9 the baud rate, even parity, 8 data bits, one stop bit,
    // no flow control), then the open.
    static void Configure(formkit::FormView &view, short channel);
    static void ConfigureAndOpen(formkit::FormView &view, short channel);

    // Whether the error panel's tool tip gives, for a port that did not open, the port's own
    // reason (RK512_GetPortErrorText) in place of the error code's general text.
    void ShowPortReason(bool show) { showPortReason_ = show; }

private:
    // Assigns `text` to the panel only when it differs from its caption, so that a steady
    // state causes no repaint.
    void SetCaptionIfChanged(formkit::FormView &view, std::string_view panel, const std::string &text);

    formkit::FormDescription description_;
    std::vector<std::pair<std::string, Handler>> handlers_;
    int captionAssignments_ = 0;
    int lastErrorShown_ = -2147483647 - 1; // none shown yet
    std::string lastReasonShown_;
    bool showPortReason_ = false;
};
