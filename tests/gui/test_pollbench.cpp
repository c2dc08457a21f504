// Pollbench against the library alone: the item table it defines, its status panels,
// the port it opens (on a pseudo-terminal), values, pages and the waits' time-out paths.
#include "gui_support.h"
#include "support/pty_pair.h"
#include "unit1.h"

#include <QPointer>

#include <termios.h>

#include <memory>

using namespace guitest;

namespace {

speed_t OutputSpeed(const testsupport::PtyPair &pty)
{
    const termios t = pty.settings();
    return cfgetospeed(&t);
}

class PollbenchTest : public FormTest<TForm1> {
protected:
    QStringList ClickForMessages(QPushButton *button)
    {
        return MessagesOf([&] { Click(button); });
    }

    void SetActivePage(int page)
    {
        form->Edit10->setText(QString::number(page));
        Click(form->Button19);
        ASSERT_EQ(RK512_GetActivePage(0), page);
    }
};

TEST_F(PollbenchTest, FormCreationReplacesTheItemTableWithTheSevenOperands)
{
    form.reset();
    RK512_AddItem(0, 5, RK512_AREA_MW, 0, 8, 1); // left over from an earlier user of the channel
    form = std::make_unique<TForm1>();

    const RK512ItemInfo want[7] = {
        {0, RK512_AREA_DW, 10, 0, 2}, {0, RK512_AREA_DW, 11, 0, 2}, {0, RK512_AREA_MB, 0, 0, 2},
        {1, RK512_AREA_AB, 0, 0, 2},  {1, RK512_AREA_EB, 0, 0, 2},  {2, RK512_AREA_T, 0, 0, 2},
        {2, RK512_AREA_Z, 0, 0, 2},
    };
    ASSERT_EQ(RK512_ItemsCount(0), 7);
    for (short i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        RK512ItemInfo got{};
        ASSERT_TRUE(RK512_GetItem(0, i, &got));
        EXPECT_EQ(got.Page, want[i].Page);
        EXPECT_EQ(got.Type, want[i].Type);
        EXPECT_EQ(got.NumDB, want[i].NumDB);
        EXPECT_EQ(got.NumDW, want[i].NumDW);
        EXPECT_EQ(got.ReadMode, want[i].ReadMode);
    }
}

TEST_F(PollbenchTest, PanelsShowTheClosedChannelOnceTheTimerHasRun)
{
    EXPECT_TRUE(Eventually([&] { return form->Panel3->text() == "0 ms"; })) << form->Panel3->text().toStdString();
    EXPECT_EQ(form->Panel1->text(), "OFF LINE");
    EXPECT_EQ(form->Panel2->text(), "Error: 0");
    EXPECT_EQ(form->Panel4->text(), "0");
}

TEST_F(PollbenchTest, StatusRefreshAssignsOnlyCaptionsThatChanged)
{
    form->Timer1->stop();
    const int before = form->CaptionAssignments();
    form->Timer1Timer();
    EXPECT_EQ(form->CaptionAssignments() - before, 2) << "only the two empty panels change on the first tick";
    form->Timer1Timer();
    form->Timer1Timer();
    EXPECT_EQ(form->CaptionAssignments() - before, 2) << "a steady state assigns nothing";
}

TEST_F(PollbenchTest, StartCommOpensThePortWithTheFixedFrameFormatAndStartsPolling)
{
    testsupport::PtyPair pty;
    ASSERT_TRUE(RK512_SetCommDevice(0, pty.path().c_str()));
    form->Edit8->setText("3");
    form->Edit9->setText("19200");
    Click(form->Button2);

    EXPECT_TRUE(RK512_IsOpen(0));
    EXPECT_TRUE(RK512_IsStarted(0));
    RK512CommParam p{};
    ASSERT_TRUE(RK512_GetCommParam(0, &p));
    EXPECT_EQ(p.TimeOut, 1000);
    EXPECT_EQ(p.TimeScan, 10);
    EXPECT_EQ(p.TimeReset, 5000);
    EXPECT_EQ(p.AttemptsCom, 3);
    EXPECT_EQ(p.BlockCheck, 1);
    EXPECT_EQ(p.PeripheryIO, 0);
    CommSetting s{};
    ASSERT_TRUE(RK512_GetCommSetting(0, &s));
    EXPECT_EQ(s.CommPort, 3);
    EXPECT_EQ(s.BaudRate, 19200u);
    EXPECT_EQ(s.Parity, 2);
    EXPECT_EQ(s.DataBits, 8);
    EXPECT_EQ(s.StopBits, 0);
    EXPECT_EQ(s.FlowControl, 0);
    // A pseudo-terminal keeps the speed (its driver forces the frame format to 8 bits
    // without parity, so that part cannot be seen here).
    EXPECT_EQ(OutputSpeed(pty), static_cast<speed_t>(B19200));

    // Pressed again while open and polling: the library refuses everything, nothing breaks.
    form->Edit9->setText("4800");
    Click(form->Button2);
    EXPECT_TRUE(RK512_IsOpen(0));
    EXPECT_TRUE(RK512_IsStarted(0));
    ASSERT_TRUE(RK512_GetCommSetting(0, &s));
    EXPECT_EQ(s.BaudRate, 19200u);

    Click(form->Button3);
    EXPECT_FALSE(RK512_IsStarted(0));
    EXPECT_FALSE(RK512_IsOpen(0));
    EXPECT_TRUE(Eventually([&] {
        return form->Panel1->text() == "OFF LINE" && form->Panel2->text() == "Error: 0" &&
               form->Panel3->text() == "0 ms" && form->Panel4->text() == "0";
    }));

    // StopComm again changes nothing; the items stay, so StartComm can follow.
    Click(form->Button3);
    EXPECT_EQ(RK512_ItemsCount(0), 7);
    Click(form->Button2);
    EXPECT_TRUE(RK512_IsOpen(0));
    EXPECT_TRUE(RK512_IsStarted(0));
}

// The edits pass 0, which the library refuses as a port number or baud rate; the port
// then opens with the settings it had, and no message is shown.
TEST_F(PollbenchTest, PortNumberOrBaudRateThatIsNoNumberIsPassedAsZeroWithoutAMessage)
{
    const struct {
        const char *port, *baud;
        int passedPort;
        unsigned passedBaud;
    } cases[] = {{"", "9600", 0, 9600}, {"x1", "9600", 0, 9600}, {"1", "", 1, 0}, {"1", "fast", 1, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.port) + " / " + c.baud);
        testsupport::PtyPair pty; // a fresh line each time: 4800 baud must come from the port's settings
        ASSERT_TRUE(RK512_SetCommDevice(0, pty.path().c_str()));
        ASSERT_TRUE(RK512_SetComm(0, 1, 4800, 2, 8, 0, 0));
        form->Edit8->setText(c.port);
        form->Edit9->setText(c.baud);
        EXPECT_TRUE(ClickForMessages(form->Button2).isEmpty());
        CommSetting s{};
        ASSERT_TRUE(RK512_GetCommSetting(0, &s));
        EXPECT_EQ(s.CommPort, c.passedPort);
        EXPECT_EQ(s.BaudRate, c.passedBaud);
        EXPECT_TRUE(RK512_IsOpen(0));
        EXPECT_EQ(OutputSpeed(pty), static_cast<speed_t>(B4800)) << "the refused settings did not reach the port";
        Click(form->Button3);
    }
}

// "Write" queues the row's value in the item (the library cuts it to the item's width);
// "Read" shows the item's current value in the row's format.
TEST_F(PollbenchTest, WriteAndReadConvertEachRowsValue)
{
    const struct {
        int row;
        const char *typed;
        int stored;
        const char *shown;
    } cases[] = {
        {0, "1234", 1234, "1234"},  {0, "70000", 4464, "4464"}, {0, "-1", 65535, "65535"},
        {1, " 77 rpm", 77, "77"},   {2, "300", 44, "44"},       {3, "255", 255, "255"},
        {4, "abc", 0, "0"},         {5, "2.5", 0x0250, "2.50"}, {5, "10", 0x1100, "10.00"},
        {5, "0.29", 0x0028, "0.28"}, {5, "1e3", 0x3100, "1000.00"}, {5, "junk", 0, "0.00"},
        {6, "123", 0x0123, "123"},  {6, "399", 0x0399, "399"}, {6, "-5", 0, "0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.row) + ": " + c.typed);
        form->RowEdit[c.row]->setText(c.typed);
        Click(form->RowWrite[c.row]);
        EXPECT_EQ(RK512_GetValue(0, static_cast<short>(c.row)), c.stored);
        EXPECT_EQ(RK512_GetState(0, static_cast<short>(c.row)), 3) << "queued for the polling thread";
        form->RowEdit[c.row]->clear();
        Click(form->RowRead[c.row]);
        EXPECT_EQ(form->RowEdit[c.row]->text(), c.shown);
    }
}

TEST_F(PollbenchTest, ReadOfAnItemThatIsNotThereShowsTheRefusal)
{
    RK512_ClearItems(0);
    const char *shown[7] = {"-1", "-1", "-1", "-1", "-1", "16650.00", "1665"};
    for (int row = 0; row < 7; ++row) {
        Click(form->RowRead[row]);
        EXPECT_EQ(form->RowEdit[row]->text(), shown[row]) << row;
    }
}

TEST_F(PollbenchTest, PageRowSetsAndShowsTheActivePage)
{
    SetActivePage(2);
    form->Edit10->clear();
    Click(form->Button20);
    EXPECT_EQ(form->Edit10->text(), "2");

    form->Edit10->setText("-1"); // refused by the library
    Click(form->Button19);
    EXPECT_EQ(RK512_GetActivePage(0), 2);
    form->Edit10->setText("page");
    Click(form->Button19);
    EXPECT_EQ(RK512_GetActivePage(0), 0);
    form->Edit10->setText("70000"); // a 16-bit page number: 70000 arrives as 4464
    Click(form->Button19);
    Click(form->Button20);
    EXPECT_EQ(form->Edit10->text(), "4464");
}

TEST_F(PollbenchTest, WaitsEndWithTheTimeOutMessageWhenNothingPolls)
{
    form->RowEdit[0]->setText("321");
    EXPECT_EQ(ClickForMessages(form->RowWaitWrite[0]), QStringList{"Write TimeOut!"});
    EXPECT_EQ(RK512_GetState(0, 0), 3) << "the request stays for a later cycle";
    EXPECT_EQ(RK512_GetValue(0, 0), 321);

    form->RowEdit[1]->setText("untouched");
    EXPECT_EQ(ClickForMessages(form->RowWaitRead[1]), QStringList{"Read TimeOut!"});
    EXPECT_EQ(form->RowEdit[1]->text(), "untouched");

    EXPECT_EQ(ClickForMessages(form->Button21), QStringList{"Read TimeOut!"});
    EXPECT_EQ(ClickForMessages(form->Button22), QStringList{"Write TimeOut!"});
}

TEST_F(PollbenchTest, WaitsOnAnItemOfAnotherPageAreRefusedAtOnce)
{
    SetActivePage(2);
    const int state = RK512_GetState(0, 3);
    form->RowEdit[3]->setText("9");
    EXPECT_EQ(ClickForMessages(form->RowWaitRead[3]), QStringList{"Read TimeOut!"});
    EXPECT_EQ(form->RowEdit[3]->text(), "9");
    EXPECT_EQ(ClickForMessages(form->RowWaitWrite[3]), QStringList{"Write TimeOut!"});
    EXPECT_EQ(RK512_GetState(0, 3), state) << "nothing was requested";
}

TEST_F(PollbenchTest, WaitPageWriteQueuesTheTestValuesOfTheActivePage)
{
    const int timerWord = RK512_TimeToS5Time(6.0);
    const int counterWord = RK512_CountToS5Count(7);
    const struct {
        int page;
        int values[7]; // -1: not queued
        const char *message;
    } cases[] = {
        {0, {1, 2, 3, -1, -1, -1, -1}, "Write TimeOut!"},
        {1, {1, 2, 3, 4, 5, -1, -1}, "Write TimeOut!"},
        {2, {1, 2, 3, -1, -1, timerWord, counterWord}, "Write TimeOut!"},
        // No item lies on page 3 or 9: nothing to queue, nothing to wait for.
        {3, {-1, -1, -1, -1, -1, -1, -1}, "Write OK!"},
        {9, {-1, -1, -1, -1, -1, -1, -1}, "Write OK!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.page);
        form.reset();
        form = std::make_unique<TForm1>(); // fresh items, none queued
        SetActivePage(c.page);
        EXPECT_EQ(ClickForMessages(form->Button22), QStringList{c.message});
        for (short i = 0; i < 7; ++i) {
            if (c.values[i] < 0) {
                EXPECT_NE(RK512_GetState(0, i), 3) << "item " << i;
            } else {
                EXPECT_EQ(RK512_GetState(0, i), 3) << "item " << i;
                // Timer and counter items keep their whole S5 word (time base and three
                // BCD digits, or three BCD digits); only the unused top bits are masked off.
                const int mask = i == 5 ? 0x3FFF : i == 6 ? 0x0FFF : 0xFFFF;
                EXPECT_EQ(RK512_GetValue(0, i) & mask, c.values[i] & mask) << "item " << i;
            }
        }
    }
}

TEST_F(PollbenchTest, ResultMessageIsANonModalOwnerlessBoxThatDeletesItselfWhenClosed)
{
    SetActivePage(3);
    Click(form->Button22);
    const auto boxes = DebugBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    QPointer<QMessageBox> box = boxes.front();
    EXPECT_EQ(box->text(), "Write OK!");
    EXPECT_EQ(box->parentWidget(), nullptr);
    EXPECT_FALSE(box->isModal());
    EXPECT_EQ(box->windowModality(), Qt::NonModal);
    EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
    EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);

    // The main window stays usable while the box is open, and the panels keep refreshing.
    EXPECT_TRUE(form->isEnabled());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    Click(form->Button20);
    EXPECT_EQ(form->Edit10->text(), "3");
    form->Panel3->setText("stale");
    EXPECT_TRUE(Eventually([&] { return form->Panel3->text() == "0 ms"; }));

    // A second result opens a second box beside the first.
    Click(form->Button22);
    EXPECT_EQ(DebugBoxes().size(), 2u);

    box->button(QMessageBox::Ok)->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(box.isNull());
    EXPECT_EQ(DebugBoxes().size(), 1u);
}

std::string PortErrorText()
{
    char text[512] = {};
    RK512_GetPortErrorText(0, text, sizeof text);
    return text;
}

// A device in the device field that does not open: silent like any failed open, the error
// panel shows 1001 and its tool tip the library's reason, which names the device. Without a
// device the port number's device fails as before, with the code's general text.
TEST_F(PollbenchTest, DeviceThatDoesNotOpenShowsTheLibrarysReasonInTheErrorPanel)
{
    const struct {
        const char *device; // "" for the port number's device
        const char *named;  // what the reason names
    } cases[] = {
        {"/dev/sondrik-no-such-device", "/dev/sondrik-no-such-device"},
        {"tcp://127.0.0.1:70000", "70000"},
        {"rfc2217://", "rfc2217://"},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.device);
        form->Edit8->setText("250"); // /dev/ttyS249: no such port here
        form->Edit11->setText(c.device);
        EXPECT_TRUE(ClickForMessages(form->Button2).isEmpty());
        EXPECT_FALSE(RK512_IsOpen(0));
        EXPECT_FALSE(RK512_IsStarted(0));
        EXPECT_TRUE(Eventually([&] { return form->Panel2->text() == "Error: 1001"; })) << form->Panel2->text().toStdString();
        const std::string reason = PortErrorText();
        if (c.named) {
            EXPECT_NE(reason.find(c.named), std::string::npos) << reason;
            EXPECT_TRUE(Eventually([&] { return form->Panel2->toolTip().toStdString() == "Last error 1001: " + reason; }))
                << form->Panel2->toolTip().toStdString();
        } else {
            EXPECT_TRUE(Eventually([&] {
                return form->Panel2->toolTip() ==
                       "Last error 1001: open: the port did not open (RK512_GetPortErrorText tells why)";
            })) << form->Panel2->toolTip().toStdString();
        }
        Click(form->Button3);
    }
}

// --device NAME fills the field; emptying it hands the channel back to the port number.
TEST_F(PollbenchTest, CommandLineDeviceFillsTheFieldAndAnEmptiedFieldRestoresThePortNumber)
{
    testsupport::PtyPair pty;
    form.reset();
    ASSERT_TRUE(RK512_SetCommDevice(0, pty.path().c_str())); // as --device does before the window
    form = std::make_unique<TForm1>(nullptr, pty.path());
    EXPECT_EQ(form->Edit11->text().toStdString(), pty.path());
    form->Edit8->setText("250");
    form->Edit9->setText("19200");
    Click(form->Button2);
    EXPECT_TRUE(RK512_IsStarted(0));
    EXPECT_EQ(OutputSpeed(pty), static_cast<speed_t>(B19200));
    Click(form->Button3);

    form->Edit11->clear();
    Click(form->Button2);
    EXPECT_FALSE(RK512_IsOpen(0)) << "the port number's device (/dev/ttyS249) was opened";
    EXPECT_NE(PortErrorText().find("/dev/ttyS249"), std::string::npos) << PortErrorText();
}

TEST_F(PollbenchTest, ExitClosesTheWindowAndDestructionStopsPollingAndClosesThePort)
{
    testsupport::PtyPair pty;
    ASSERT_TRUE(RK512_SetCommDevice(0, pty.path().c_str()));
    Click(form->Button2);
    ASSERT_TRUE(RK512_IsStarted(0));

    Click(form->Button18);
    EXPECT_FALSE(form->isVisible());
    form.reset();
    EXPECT_FALSE(RK512_IsStarted(0));
    EXPECT_FALSE(RK512_IsOpen(0));
}

} // namespace
