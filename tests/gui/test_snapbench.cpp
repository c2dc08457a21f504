// Snapbench against the library alone: no items of its own, the port of channel 0 opened
// and closed on a pseudo-terminal, the status panels and the two wired "Direct Read" rows.
#include "gui_support.h"
#include "support/pty_pair.h"
#include "unit2.h"

#include <memory>

using namespace guitest;

namespace {

class SnapbenchTest : public FormTest<TForm2> {
protected:
    bool PanelsRead(const char *p1, const char *p2, const char *p3, const char *p4)
    {
        return Eventually([&] {
            return form->Panel1->text() == p1 && form->Panel2->text() == p2 && form->Panel3->text() == p3 &&
                   form->Panel4->text() == p4;
        });
    }
};

TEST_F(SnapbenchTest, FormCreationLeavesTheChannelAlone)
{
    form.reset();
    RK512_AddItem(0, 0, RK512_AREA_DW, 1, 2, 2);
    ASSERT_TRUE(RK512_SetActivePage(0, 4));
    form = std::make_unique<TForm2>();
    EXPECT_EQ(RK512_ItemsCount(0), 1);
    EXPECT_EQ(RK512_GetActivePage(0), 4);
    EXPECT_FALSE(RK512_IsOpen(0));
}

TEST_F(SnapbenchTest, OpenCommAndCloseCommShowInThePanels)
{
    EXPECT_TRUE(PanelsRead("COMM CLOSE", "Error: 0", "0 ms", "0"));

    testsupport::PtyPair pty;
    ASSERT_TRUE(RK512_SetCommDevice(0, pty.path().c_str()));
    form->Edit9->setText("38400");
    Click(form->Button2);
    EXPECT_TRUE(RK512_IsOpen(0));
    EXPECT_FALSE(RK512_IsStarted(0)) << "Snapbench never polls";
    CommSetting s{};
    ASSERT_TRUE(RK512_GetCommSetting(0, &s));
    EXPECT_EQ(s.CommPort, 1);
    EXPECT_EQ(s.BaudRate, 38400u);
    EXPECT_EQ(s.Parity, 2);
    EXPECT_EQ(s.DataBits, 8);
    EXPECT_EQ(s.StopBits, 0);
    EXPECT_EQ(s.FlowControl, 0);
    RK512CommParam p{};
    ASSERT_TRUE(RK512_GetCommParam(0, &p));
    EXPECT_EQ(p.TimeOut, 1000);
    EXPECT_EQ(p.TimeScan, 10);
    EXPECT_EQ(p.TimeReset, 5000);
    EXPECT_EQ(p.AttemptsCom, 3);
    EXPECT_EQ(p.BlockCheck, 1);
    EXPECT_TRUE(Eventually([&] { return form->Panel1->text() == "COMM OPEN"; }));
    EXPECT_EQ(form->Panel2->text(), "Error: 0");

    Click(form->Button3);
    EXPECT_FALSE(RK512_IsOpen(0));
    EXPECT_TRUE(PanelsRead("COMM CLOSE", "Error: 0", "0 ms", "0"));
    EXPECT_TRUE(DebugBoxes().empty()) << "Snapbench shows no message of its own";
}

TEST_F(SnapbenchTest, PortThatDoesNotOpenShowsCommClose)
{
    ASSERT_TRUE(RK512_SetCommDevice(0, "/nonexistent/tty"));
    Click(form->Button2);
    EXPECT_FALSE(RK512_IsOpen(0));
    EXPECT_TRUE(Eventually([&] { return form->Panel1->text() == "COMM CLOSE"; }));

    // An empty baud rate is passed as 0, refused by the library and shown by nobody.
    form->Edit9->clear();
    Click(form->Button2);
    CommSetting s{};
    ASSERT_TRUE(RK512_GetCommSetting(0, &s));
    EXPECT_EQ(s.BaudRate, 0u);
    EXPECT_TRUE(DebugBoxes().empty());
}

TEST_F(SnapbenchTest, StatusRefreshAssignsOnlyCaptionsThatChanged)
{
    form->Timer1->stop();
    // A port that failed to open in an earlier test leaves its code on the channel: then the
    // error panel changes too.
    const int changed = 3 + (RK512_ErrorCode(0) != 0 ? 1 : 0);
    const int before = form->CaptionAssignments();
    form->Timer1Timer();
    EXPECT_EQ(form->CaptionAssignments() - before, changed) << "\"COMM CLOSE\" and the two empty panels";
    form->Timer1Timer();
    EXPECT_EQ(form->CaptionAssignments() - before, changed) << "a steady state assigns nothing";
}

TEST_F(SnapbenchTest, DirectReadWithoutItemsShowsTheConvertedRefusal)
{
    Click(form->RowDirectRead[4]);
    EXPECT_EQ(form->RowEdit[4]->text(), "16650.00");
    Click(form->RowDirectRead[5]);
    EXPECT_EQ(form->RowEdit[5]->text(), "1665");
}

TEST_F(SnapbenchTest, DirectReadShowsItems5And6OfTheChannel)
{
    // Items that another client of the library defined on channel 0.
    for (short i = 0; i < 5; ++i)
        RK512_AddItem(0, 0, RK512_AREA_MB, 0, i, 2);
    RK512_AddItem(0, 2, RK512_AREA_T, 0, 0, 2);
    RK512_AddItem(0, 2, RK512_AREA_Z, 0, 0, 2);
    const struct {
        double seconds;
        int count;
        const char *time, *counter;
    } cases[] = {{2.5, 123, "2.50", "123"}, {25, 345, "25.00", "345"}, {0.05, 0, "0.05", "0"}};
    for (const auto &c : cases) {
        ASSERT_EQ(RK512_SetValue(0, 5, RK512_TimeToS5Time(c.seconds)), 1);
        ASSERT_EQ(RK512_SetValue(0, 6, RK512_CountToS5Count(c.count)), 1);
        Click(form->RowDirectRead[4]);
        Click(form->RowDirectRead[5]);
        EXPECT_EQ(form->RowEdit[4]->text(), c.time);
        EXPECT_EQ(form->RowEdit[5]->text(), c.counter);
    }
}

TEST_F(SnapbenchTest, UnwiredOperandButtonsDoNothing)
{
    for (short i = 0; i < 7; ++i)
        RK512_AddItem(0, 0, RK512_AREA_DW, 10, i, 2);
    int states[7];
    for (short i = 0; i < 7; ++i)
        states[i] = RK512_GetState(0, i);
    for (int r = 0; r < 9; ++r)
        form->RowEdit[r]->setText(QString::number(100 + r));
    for (int r = 0; r < 9; ++r) {
        Click(form->RowDirectWrite[r]);
        if (r != 4 && r != 5)
            Click(form->RowDirectRead[r]);
    }
    for (int r = 0; r < 9; ++r)
        EXPECT_EQ(form->RowEdit[r]->text(), QString::number(100 + r)) << r;
    for (short i = 0; i < 7; ++i)
        EXPECT_EQ(RK512_GetState(0, i), states[i]) << "nothing requested for item " << i;
    EXPECT_FALSE(RK512_IsOpen(0));
    EXPECT_TRUE(DebugBoxes().empty());
}

TEST_F(SnapbenchTest, ExitClosesTheWindowAndDestructionClosesThePort)
{
    testsupport::PtyPair pty;
    ASSERT_TRUE(RK512_SetCommDevice(0, pty.path().c_str()));
    Click(form->Button2);
    ASSERT_TRUE(RK512_IsOpen(0));
    Click(form->Button18);
    EXPECT_FALSE(form->isVisible());
    form.reset();
    EXPECT_FALSE(RK512_IsOpen(0));
}

} // namespace
