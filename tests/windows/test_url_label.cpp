// The link label of the About box on a static control of the test's own: it opens its
// target only when the left button went down and came up on it, and a label handed back
// leaves the control as it found it.
#include "about/win32_wnd_label.h"
#include "win_test_support.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sondrik::about::TURLLabel;

class CountingLink : public TURLLabel {
public:
    using TURLLabel::TURLLabel;
    std::vector<std::string> opened;

protected:
    void Open() override { opened.push_back(Target()); }
};

LPARAM At(int x, int y)
{
    return MAKELPARAM(x, y);
}

class UrlLabel : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (wintest::UnderWine() && GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) == 0)
            GTEST_SKIP() << "no display";
        parent_ = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 300, 100, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(parent_, nullptr);
        label_ = CreateWindowExW(0, L"STATIC", L"link", WS_CHILD | WS_VISIBLE | SS_LEFT, 10, 10, 120, 16, parent_,
                                 nullptr, nullptr, nullptr);
        ASSERT_NE(label_, nullptr);
    }
    void TearDown() override
    {
        if (parent_)
            DestroyWindow(parent_);
    }
    HWND parent_ = nullptr;
    HWND label_ = nullptr;
};

TEST_F(UrlLabel, OpensOnlyWhenPressedAndReleasedOnTheLabel)
{
    const struct {
        const char *what;
        bool down;
        LPARAM up;
        bool opens;
    } cases[] = {
        {"pressed and released on it", true, At(5, 5), true},
        {"released on its last pixel", true, At(119, 15), true},
        {"pressed on it, released beside it", true, At(200, 5), false},
        {"pressed on it, released above it", true, At(5, -3), false},
        {"released on it after a press elsewhere", false, At(5, 5), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CountingLink link(label_);
        link.SetTarget("mailto:someone@example.invalid");
        if (c.down)
            SendMessageW(label_, WM_LBUTTONDOWN, MK_LBUTTON, At(5, 5));
        SendMessageW(label_, WM_LBUTTONUP, 0, c.up);
        EXPECT_EQ(link.opened.size(), c.opens ? 1u : 0u);
        if (c.opens) {
            EXPECT_EQ(link.opened.front(), "mailto:someone@example.invalid");
        }
        EXPECT_NE(GetCapture(), label_) << "the mouse is given back";
    }
}

TEST_F(UrlLabel, APressVoidedByLosingTheMouseOpensNothing)
{
    CountingLink link(label_);
    SendMessageW(label_, WM_LBUTTONDOWN, MK_LBUTTON, At(5, 5));
    // Another window takes the mouse (a menu, Alt+Tab) before the button comes up.
    SetCapture(parent_);
    ReleaseCapture();
    SendMessageW(label_, WM_LBUTTONUP, 0, At(5, 5));
    EXPECT_TRUE(link.opened.empty());
}

TEST_F(UrlLabel, TheControlGetsItsWindowProcedureAndFontBack)
{
    const LONG_PTR procBefore = GetWindowLongPtrW(label_, GWLP_WNDPROC);
    const LRESULT fontBefore = SendMessageW(label_, WM_GETFONT, 0, 0);
    {
        TURLLabel link(label_);
        link.Underline();
        EXPECT_NE(GetWindowLongPtrW(label_, GWLP_WNDPROC), procBefore);
        EXPECT_NE(SendMessageW(label_, WM_GETFONT, 0, 0), fontBefore);
        EXPECT_EQ(SendMessageW(label_, WM_NCHITTEST, 0, 0), HTCLIENT);
    }
    EXPECT_EQ(GetWindowLongPtrW(label_, GWLP_WNDPROC), procBefore);
    EXPECT_EQ(SendMessageW(label_, WM_GETFONT, 0, 0), fontBefore) << "the deleted font is not left on the control";
}

} // namespace
