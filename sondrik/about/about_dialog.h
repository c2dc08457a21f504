#pragma once
// The About dialog's template: caption, size, controls and texts, in dialog units, plus the
// conversions that every backend applies to lay it out in pixels. Header-only and free of
// any GUI library, so that the library, the display plugin and the tests share one table.
#include <array>
#include <cstddef>

namespace sondrik::about {

enum class ControlKind { DefaultButton, Icon, Text, Link };

struct DialogControl {
    int id;
    ControlKind kind;
    int x, y, w, h;      // dialog units
    const char *text;    // shown text ("&" marks the mnemonic of a button)
    const char *target;  // what a link opens, null for the rest
};

inline constexpr const char *kCaption = "About...";
inline constexpr const char *kTitle = "VA512 Roruzur Izid Ezururu";
inline constexpr const char *kVersion = "Version 1.4.9";
inline constexpr const char *kMakerLine1 = "Sondrik project";
inline constexpr const char *kMakerLine2 = "Serial S5 communication library";
inline constexpr const char *kMailAddress = "support@sondrik.example";
inline constexpr const char *kMailTarget = "mailto:support@sondrik.example";
inline constexpr const char *kWebAddress = "https://sondrik.example";

// Position of the dialog in its template, and its client size.
inline constexpr int kDialogX = 6, kDialogY = 21;
inline constexpr int kDialogWidth = 198, kDialogHeight = 134;

inline constexpr int kIconId = 102;
inline constexpr int kIconSize = 32; // pixels: a static icon control takes its icon's size

inline constexpr std::array<DialogControl, 8> kControls{{
    {1, ControlKind::DefaultButton, 75, 112, 48, 15, "&OK", nullptr},
    {102, ControlKind::Icon, 7, 7, 21, 20, "", nullptr},
    {104, ControlKind::Text, 36, 11, 128, 8, kTitle, nullptr},
    {105, ControlKind::Text, 36, 21, 128, 8, kVersion, nullptr},
    {106, ControlKind::Text, 36, 35, 128, 8, kMakerLine1, nullptr},
    {107, ControlKind::Text, 36, 45, 128, 8, kMakerLine2, nullptr},
    {110, ControlKind::Link, 36, 85, 128, 8, kMailAddress, kMailTarget},
    {111, ControlKind::Link, 36, 94, 128, 8, kWebAddress, kWebAddress},
}};

// Dialog units to pixels, fixed for the template font (8 point at 96 dots per inch: an
// average character 6 pixels wide and 13 high; a unit is a quarter of the width and an
// eighth of the height). Rounded to the nearest pixel, halves up.
constexpr int DuToPxX(int du) { return (du * 3 + 1) / 2; }
constexpr int DuToPxY(int du) { return (du * 13 + 4) / 8; }

struct PixelRect {
    int x, y, w, h;
    friend constexpr bool operator==(const PixelRect &, const PixelRect &) = default;
};

// A rectangle in dialog units mapped edge by edge, so that neighbouring controls stay
// exactly adjacent after rounding.
constexpr PixelRect DuRectToPixels(int x, int y, int w, int h)
{
    return {DuToPxX(x), DuToPxY(y), DuToPxX(x + w) - DuToPxX(x), DuToPxY(y + h) - DuToPxY(y)};
}

constexpr PixelRect ControlRect(const DialogControl &c)
{
    PixelRect r = DuRectToPixels(c.x, c.y, c.w, c.h);
    if (c.kind == ControlKind::Icon) {
        r.w = kIconSize;
        r.h = kIconSize;
    }
    return r;
}

constexpr int DialogPixelWidth() { return DuToPxX(kDialogWidth); }
constexpr int DialogPixelHeight() { return DuToPxY(kDialogHeight); }

struct Point {
    int x, y;
    friend constexpr bool operator==(const Point &, const Point &) = default;
};

// Where a window of w x h pixels goes so that it is centred on a screen of the given size:
// the screen runs from 0 to right = width - 1 and bottom = height - 1; the window is put at
// right / 2 - (w + 1) / 2, pulled back to 0 or to right - (w + 1) when it would leave the
// screen (each axis alike). A window that only just fits would be pulled back past 0 by the
// second rule; it stays at 0, so that its top-left corner is always on the screen.
constexpr int CentreOnAxis(int size, int screenSize)
{
    const int last = screenSize - 1;
    int pos = last / 2 - (size + 1) / 2;
    if (pos < 0)
        pos = 0;
    else if (pos + size + 1 > last)
        pos = last - (size + 1) < 0 ? 0 : last - (size + 1);
    return pos;
}

constexpr Point CentreOnScreen(int w, int h, int screenWidth, int screenHeight)
{
    return {CentreOnAxis(w, screenWidth), CentreOnAxis(h, screenHeight)};
}

} // namespace sondrik::about
