#pragma once
// One description of a program window, read by every toolkit backend: the window's
// caption, client size and font, and its control table (kind, name, place in pixels,
// caption, alignment, weight). Free of any toolkit type.
#include <string>
#include <string_view>
#include <vector>

namespace formkit {

enum class ControlKind { Label, Panel, Edit, Button };
enum class Align { Left, Centre, Right };

struct ControlDescription {
    ControlKind kind;
    std::string name;     // "Button4", "Edit1": what the handlers and tests call it
    int x, y, w, h;       // left, top, width x height in client pixels
    std::string text;     // initial caption or text
    Align align = Align::Left;
    bool bold = false;
};

struct FormDescription {
    std::string name;     // "Form1"
    std::string caption;  // window title
    int clientWidth = 0, clientHeight = 0;
    std::string fontName; // window font, used where the system has it
    int fontPoints = 8;
    int timerMs = 0;      // period of the form's timer, 0 for none
    std::vector<ControlDescription> controls;

    const ControlDescription *Find(std::string_view controlName) const
    {
        for (const ControlDescription &c : controls)
            if (c.name == controlName)
                return &c;
        return nullptr;
    }
};

// Client area of both program windows.
inline constexpr int ClientWidth = 613;
inline constexpr int ClientHeight = 341;

} // namespace formkit
