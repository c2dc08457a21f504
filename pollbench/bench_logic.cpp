#include "bench_logic.h"

#include "number_text.h"

#include <sondrik.h>

#include <cstdint>

using namespace formkit;

namespace {

// A text of the library, as its RK512_ErrorText-style functions write it.
template <typename Writer>
std::string LibraryText(Writer write)
{
    const int n = write(nullptr, 0);
    std::string text(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
    write(text.data(), static_cast<int>(text.size()));
    text.resize(text.find('\0'));
    return text;
}

std::string ErrorText(int code)
{
    return LibraryText([code](char *buffer, int size) { return RK512_ErrorText(code, buffer, size); });
}

std::string PortErrorText(short channel)
{
    return LibraryText([channel](char *buffer, int size) { return RK512_GetPortErrorText(channel, buffer, size); });
}

} // namespace

TBenchLogic::TBenchLogic(std::string formName, std::string caption, std::string openCaption, std::string closeCaption)
{
    description_.name = std::move(formName);
    description_.caption = std::move(caption);
    description_.clientWidth = ClientWidth;
    description_.clientHeight = ClientHeight;
    description_.fontName = "MS Sans Serif";
    description_.fontPoints = 8;
    description_.timerMs = 200;

    AddPanel("Panel1", 8, 8, 109, 21, "OFF LINE", true);
    AddPanel("Panel2", 120, 8, 109, 21, "Error: 0", true);
    AddButton("Button1", 8, 44, 105, 25, "About");
    AddButton("Button2", 8, 72, 105, 25, std::move(openCaption));
    AddButton("Button3", 8, 100, 105, 25, std::move(closeCaption));
    AddLabel("Label10", 8, 136, 105, 17, "Elapsed Time", Align::Centre);
    AddPanel("Panel3", 8, 160, 105, 21, "", false);
    AddLabel("Label12", 8, 188, 105, 17, "Error Count", Align::Centre);
    AddPanel("Panel4", 8, 212, 105, 21, "", false);
    AddLabel("Label8", 8, 312, 89, 21, "CommPort:", Align::Right);
    AddEdit("Edit8", 104, 308, 57, 25, "1");
    AddLabel("Label9", 172, 312, 89, 21, "BaudRate:", Align::Right);
    AddEdit("Edit9", 268, 308, 77, 25, "9600");
    AddLabel("Label13", 348, 312, 61, 17, ", E, 8, 1", Align::Left);
    AddButton("Button18", 540, 308, 65, 25, "Exit");

    OnClick("Button1", [](FormView &view) { view.ShowAbout(); });
    OnClick("Button18", [](FormView &view) { view.CloseForm(); });
}

bool TBenchLogic::Click(FormView &view, std::string_view button)
{
    for (auto &[name, handler] : handlers_)
        if (name == button) {
            handler(view);
            return true;
        }
    return false;
}

bool TBenchLogic::HasHandler(std::string_view button) const
{
    for (const auto &entry : handlers_)
        if (entry.first == button)
            return true;
    return false;
}

void TBenchLogic::OnClick(std::string button, Handler handler)
{
    handlers_.emplace_back(std::move(button), std::move(handler));
}

void TBenchLogic::AddLabel(std::string name, int x, int y, int w, int h, std::string text, Align align)
{
    description_.controls.push_back({ControlKind::Label, std::move(name), x, y, w, h, std::move(text), align, true});
}

void TBenchLogic::AddPanel(std::string name, int x, int y, int w, int h, std::string text, bool bold)
{
    description_.controls.push_back(
        {ControlKind::Panel, std::move(name), x, y, w, h, std::move(text), Align::Centre, bold});
}

void TBenchLogic::AddEdit(std::string name, int x, int y, int w, int h, std::string text)
{
    description_.controls.push_back(
        {ControlKind::Edit, std::move(name), x, y, w, h, std::move(text), Align::Left, false});
}

void TBenchLogic::AddButton(std::string name, int x, int y, int w, int h, std::string text)
{
    description_.controls.push_back(
        {ControlKind::Button, std::move(name), x, y, w, h, std::move(text), Align::Centre, false});
}

void TBenchLogic::SetCaptionIfChanged(FormView &view, std::string_view panel, const std::string &text)
{
    if (view.Text(panel) == text)
        return;
    view.SetText(panel, text);
    ++captionAssignments_;
}

void TBenchLogic::RefreshStatus(FormView &view, short channel, std::string_view lineState)
{
    SetCaptionIfChanged(view, "Panel1", std::string(lineState));
    SetCaptionIfChanged(view, "Panel2", "Error: " + std::to_string(RK512_ErrorCode(channel)));
    SetCaptionIfChanged(view, "Panel3", std::to_string(RK512_ElapsedTime(channel)) + " ms");
    SetCaptionIfChanged(view, "Panel4", std::to_string(RK512_ErrorCount(channel)));
    // The error panel's tool tip tells the last transaction error as a sentence; for a
    // port that did not open, the port's own reason where the form asks for it.
    const int last = RK512_LastErrorCode(channel);
    std::string reason;
    if (showPortReason_ && last == RK512_ERROR_OPEN_FAILED)
        reason = PortErrorText(channel);
    if (last != lastErrorShown_ || reason != lastReasonShown_) {
        lastErrorShown_ = last;
        lastReasonShown_ = reason;
        view.SetToolTip("Panel2", "Last error " + std::to_string(last) + ": " + (reason.empty() ? ErrorText(last) : reason));
    }
}

void TBenchLogic::Configure(FormView &view, short channel)
{
    RK512_SetParam(channel, 1000, 10, 5000, 3, true, false);
    const int baudRate = ReadInteger(view.Text("Edit9"));
    const int commPort = ReadInteger(view.Text("Edit8"));
    RK512_SetComm(channel, static_cast<short>(commPort), static_cast<uint32_t>(baudRate), 2, 8, 0, 0);
}

void TBenchLogic::ConfigureAndOpen(FormView &view, short channel)
{
    Configure(view, channel);
    RK512_OpenComm(channel);
}
