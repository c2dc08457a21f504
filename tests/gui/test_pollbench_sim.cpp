// Pollbench and Snapbench against the S5 simulator over a pseudo-terminal: the status
// panels of a live line, every row's Write and Read, the waits with their success and
// time-out messages, and the page row with Wait Page Read and Wait Page Write.
#include "gui_support.h"
#include "s5sim/simulator.h"
#include "unit1.h"
#include "unit2.h"

#include <QEvent>
#include <QRegularExpression>

#include <memory>
#include <string>

using namespace guitest;
using s5sim::Area;

namespace {

// Where each of Pollbench's seven operands lives in the simulator's memory.
struct Operand {
    int page;
    Area area;
    int db; // data block for Area::DB
};
constexpr Operand Operands[7] = {
    {0, Area::DB, 10}, {0, Area::DB, 11}, {0, Area::M, 0}, {1, Area::A, 0},
    {1, Area::E, 0},   {2, Area::T, 0},   {2, Area::Z, 0},
};

// Records the text of an edit at the moment a result box is shown.
s5sim::Fault FaultOf(s5sim::FaultKind kind)
{
    s5sim::Fault f{};
    f.kind = kind;
    return f;
}

class EditAtMessage : public QObject {
public:
    explicit EditAtMessage(QLineEdit *edit) : edit_(edit) { qApp->installEventFilter(this); }
    ~EditAtMessage() override { qApp->removeEventFilter(this); }
    QString seen;

protected:
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() == QEvent::Show && qobject_cast<QMessageBox *>(o))
            seen = edit_->text();
        return false;
    }

private:
    QLineEdit *edit_;
};

class PollbenchSimTest : public FormTest<TForm1> {
protected:
    void PrepareChannel() override
    {
        sim = std::make_unique<s5sim::Simulator>(SimOptions());
        path = sim->openPty();
        ASSERT_FALSE(path.empty());
        ASSERT_TRUE(RK512_SetCommDevice(0, path.c_str()));
    }
    void TearDown() override
    {
        FormTest::TearDown();
        sim.reset();
    }

    void Start()
    {
        Click(form->Button2);
        ASSERT_TRUE(RK512_IsStarted(0));
        ASSERT_TRUE(Eventually([&] { return form->Panel1->text() == "ON LINE"; }))
            << form->Panel1->text().toStdString() << " " << form->Panel2->text().toStdString();
    }

    void SetActivePage(int page)
    {
        form->Edit10->setText(QString::number(page));
        Click(form->Button19);
        ASSERT_EQ(RK512_GetActivePage(0), page);
    }

    int Memory(int item) const
    {
        const Operand &o = Operands[item];
        switch (o.area) {
        case Area::DB: case Area::T: case Area::Z:
            return sim->word(o.area, o.db, 0);
        default:
            return sim->byte(o.area, 0);
        }
    }

    void SetMemory(int item, int value)
    {
        const Operand &o = Operands[item];
        switch (o.area) {
        case Area::DB: case Area::T: case Area::Z:
            sim->setWord(o.area, o.db, 0, static_cast<uint16_t>(value));
            break;
        default:
            sim->setByte(o.area, 0, static_cast<uint8_t>(value));
        }
    }

    // Presses "Read" of a row until it shows `text` (the polling thread reads cyclically).
    bool ReadShows(int row, const QString &text)
    {
        return Eventually([&] {
            Click(form->RowRead[row]);
            return form->RowEdit[row]->text() == text;
        });
    }

    // The simulator's options; a test fixture may slow the line down.
    virtual s5sim::Options SimOptions() const { return {}; }

    std::unique_ptr<s5sim::Simulator> sim;
    std::string path;
};

TEST_F(PollbenchSimTest, StatusPanelsFollowTheLine)
{
    Start();
    EXPECT_EQ(form->Panel2->text(), "Error: 0");
    EXPECT_EQ(form->Panel2->toolTip(), "Last error 0: no error");
    EXPECT_EQ(form->Panel4->text(), "0");
    EXPECT_TRUE(QRegularExpression("^\\d+ ms$").match(form->Panel3->text()).hasMatch())
        << form->Panel3->text().toStdString();

    // The PLC answers every connection request of one job with NAK: the job gives up after
    // its three attempts, the line goes off line and the failures are counted.
    for (int i = 0; i < 3; ++i)
        sim->injectFault(FaultOf(s5sim::FaultKind::NakStx));
    EXPECT_TRUE(Eventually([&] { return form->Panel1->text() == "OFF LINE"; }));
    EXPECT_TRUE(Eventually([&] { return form->Panel4->text().toInt() >= 3; })) << form->Panel4->text().toStdString();
    // The error panel's tool tip says why, as a sentence.
    EXPECT_TRUE(Eventually([&] {
        return form->Panel2->toolTip() == "Last error 2061: read telegram (FETCH): no DLE after STX within the time-out";
    })) << form->Panel2->toolTip().toStdString();
    // After the link reset the line comes back.
    EXPECT_TRUE(Eventually([&] { return form->Panel1->text() == "ON LINE"; }, 30000));

    Click(form->Button3);
    EXPECT_TRUE(Eventually([&] {
        return form->Panel1->text() == "OFF LINE" && form->Panel2->text() == "Error: 0" &&
               form->Panel3->text() == "0 ms" && form->Panel4->text() == "0";
    }));

    // The same line opens again.
    Start();
}

TEST_F(PollbenchSimTest, WriteAndReadEveryRowThroughThePolling)
{
    const struct {
        int row;
        const char *typed;
        int written; // in the PLC's memory
        int plc;     // then put into the PLC's memory
        const char *shown;
    } cases[] = {
        {0, "1234", 1234, 4321, "4321"},
        {1, "70000", 4464, 65535, "65535"},
        {2, "300", 44, 200, "200"},
        {3, "171", 171, 7, "7"},
        {4, "18", 18, 255, "255"},
        {5, "2.5", 0x0250, 0x1234, "23.40"},
        {5, "1000", 0x3100, 0x2999, "999.00"},
        {6, "123", 0x0123, 0x0FFF, "1665"},
        {6, "-5", 0, 0x0042, "42"},
    };
    Start();
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.row) + ": " + c.typed);
        SetActivePage(Operands[c.row].page);
        SetMemory(c.row, 0x5A);
        form->RowEdit[c.row]->setText(c.typed);
        Click(form->RowWrite[c.row]);
        EXPECT_TRUE(Eventually([&] { return Memory(c.row) == c.written; })) << "PLC holds " << Memory(c.row);

        SetMemory(c.row, c.plc);
        EXPECT_TRUE(ReadShows(c.row, c.shown)) << form->RowEdit[c.row]->text().toStdString();
    }
}

TEST_F(PollbenchSimTest, WaitWriteAndWaitReadReportSuccess)
{
    const struct {
        int row;
        const char *typed;
        int written;
        int plc;
        const char *shown;
    } cases[] = {
        {0, "555", 555, 777, "777"},   {1, "65535", 65535, 1, "1"},     {2, "17", 17, 34, "34"},
        {3, "99", 99, 98, "98"},       {4, "0", 0, 128, "128"},         {5, "0.5", 0x0050, 0x0123, "1.23"},
        {6, "321", 0x0321, 0x0999, "999"},
    };
    Start();
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.row) + ": " + c.typed);
        SetActivePage(Operands[c.row].page);
        SetMemory(c.row, 0x5A);
        form->RowEdit[c.row]->setText(c.typed);
        EXPECT_EQ(MessagesOf([&] { Click(form->RowWaitWrite[c.row]); }), QStringList{"Write OK!"});
        EXPECT_EQ(Memory(c.row), c.written) << "written by the time the wait returned";
        EXPECT_EQ(RK512_GetErrorValue(0, static_cast<short>(c.row)), 0);

        SetMemory(c.row, c.plc);
        form->RowEdit[c.row]->clear();
        EditAtMessage atMessage(form->RowEdit[c.row]);
        EXPECT_EQ(MessagesOf([&] { Click(form->RowWaitRead[c.row]); }), QStringList{"Read OK!"});
        EXPECT_EQ(form->RowEdit[c.row]->text(), c.shown);
        EXPECT_EQ(atMessage.seen, c.shown) << "the value is shown before the box opens";
    }
}

TEST_F(PollbenchSimTest, WaitsOnAnItemOfAPageThatIsNotPolledAreRefusedAtOnce)
{
    Start();
    SetActivePage(2);
    const int state = RK512_GetState(0, 3);
    form->RowEdit[3]->setText("12");
    EXPECT_EQ(MessagesOf([&] { Click(form->RowWaitRead[3]); }), QStringList{"Read TimeOut!"});
    EXPECT_EQ(form->RowEdit[3]->text(), "12");
    EXPECT_EQ(MessagesOf([&] { Click(form->RowWaitWrite[3]); }), QStringList{"Write TimeOut!"});
    EXPECT_EQ(RK512_GetState(0, 3), state) << "nothing was requested";
    EXPECT_NE(sim->byte(Area::A, 0), 12);
}

// A line so slow that one telegram exchange takes longer than a value wait (1000 ms): the waits
// end with their time-out messages, and the requests are carried out later.
class PollbenchSlowLineTest : public PollbenchSimTest {
protected:
    s5sim::Options SimOptions() const override
    {
        s5sim::Options o;
        // 44 ms a character: each telegram is received well within the library's 1000 ms
        // time-out, while a whole exchange (about 28 characters) takes over 1.2 s.
        o.paceBaud = 250;
        return o;
    }
};

TEST_F(PollbenchSlowLineTest, WaitsTimeOutAndTheirRequestsAreCarriedOutLater)
{
    Start();
    sim->setWord(Area::DB, 10, 0, 0x5A);
    form->RowEdit[0]->setText("4660");
    EXPECT_EQ(MessagesOf([&] { Click(form->RowWaitWrite[0]); }), QStringList{"Write TimeOut!"});

    sim->setWord(Area::DB, 11, 0, 2024);
    form->RowEdit[1]->setText("untouched");
    EXPECT_EQ(MessagesOf([&] { Click(form->RowWaitRead[1]); }), QStringList{"Read TimeOut!"});
    EXPECT_EQ(form->RowEdit[1]->text(), "untouched");

    EXPECT_TRUE(Eventually([&] { return sim->word(Area::DB, 10, 0) == 4660; }, 60000));
    EXPECT_TRUE(Eventually([&] { return RK512_GetValue(0, 1) == 2024; }, 60000));
}

TEST_F(PollbenchSimTest, PageRowAndWaitPageReadForEveryPage)
{
    Start();
    const int plc[7] = {1111, 2222, 33, 44, 55, 0x0456, 0x0789};
    for (int i = 0; i < 7; ++i)
        SetMemory(i, plc[i]);
    for (int page = 0; page <= 3; ++page) {
        SCOPED_TRACE(page);
        SetActivePage(page);
        form->Edit10->clear();
        Click(form->Button20);
        EXPECT_EQ(form->Edit10->text(), QString::number(page));

        EXPECT_EQ(MessagesOf([&] { Click(form->Button21); }), QStringList{"Read OK!"});
        for (short i = 0; i < 7; ++i) {
            if (Operands[i].page == page) {
                EXPECT_EQ(RK512_GetState(0, i), 1) << "item " << i << " freshly read";
                EXPECT_EQ(RK512_GetValue(0, i), plc[i]) << "item " << i;
            }
        }
    }
}

TEST_F(PollbenchSimTest, WaitPageWriteWritesTheTestValuesOfEveryPage)
{
    Start();
    constexpr int untouched = 0x5A;
    const int timerWord = RK512_TimeToS5Time(6.0);
    const struct {
        int page;
        int plc[7]; // expected memory afterwards
    } cases[] = {
        {0, {1, 2, 3, untouched, untouched, untouched, untouched}},
        {1, {1, 2, 3, 4, 5, untouched, untouched}},
        {2, {1, 2, 3, untouched, untouched, timerWord, 0x0007}},
        {3, {untouched, untouched, untouched, untouched, untouched, untouched, untouched}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.page);
        SetActivePage(c.page);
        for (int i = 0; i < 7; ++i)
            SetMemory(i, untouched);
        const size_t jobsBefore = sim->jobs().size();
        EXPECT_EQ(MessagesOf([&] { Click(form->Button22); }), QStringList{"Write OK!"});
        if (c.page <= 2) {
            // Items 0 to 2 of page 0 may go out in a later cycle than the page's own items.
            EXPECT_TRUE(Eventually([&] { return Memory(0) == 1 && Memory(1) == 2 && Memory(2) == 3; }));
        } else {
            // Some polling cycles (three reads of page 0 each), in which nothing may be written.
            EXPECT_TRUE(sim->waitForJobs(jobsBefore + 9, 10000));
        }
        for (int i = 0; i < 7; ++i) {
            // A timer word reaches the PLC whole (time base and three BCD digits).
            const int mask = i == 5 ? 0x3FFF : 0xFFFF;
            EXPECT_EQ(Memory(i) & mask, c.plc[i] & mask) << "item " << i;
        }
    }
}

// The device field: the simulator's pseudo-terminal typed into it while the port number
// names a port that does not exist (/dev/ttyS249).
class PollbenchDeviceFieldTest : public PollbenchSimTest {
protected:
    void PrepareChannel() override
    {
        sim = std::make_unique<s5sim::Simulator>(SimOptions());
        path = sim->openPty();
        ASSERT_FALSE(path.empty());
    }
};

TEST_F(PollbenchDeviceFieldTest, StartCommOpensAndPollsTheFieldsDeviceInPlaceOfThePortNumber)
{
    form->Edit8->setText("250");
    form->Edit11->setText(QString::fromStdString(path));
    sim->setWord(Area::DB, 10, 0, 4660);
    Start();
    EXPECT_TRUE(ReadShows(0, "4660")) << form->RowEdit[0]->text().toStdString();
    form->RowEdit[2]->setText("99");
    Click(form->RowWrite[2]);
    EXPECT_TRUE(Eventually([&] { return sim->byte(Area::M, 0) == 99; }));
    Click(form->Button3);

    // Emptied, the field hands the channel back to the port number.
    form->Edit11->clear();
    Click(form->Button2);
    EXPECT_FALSE(RK512_IsOpen(0));
    EXPECT_TRUE(Eventually([&] { return form->Panel2->text() == "Error: 1001"; }));

    // And filled again, the simulator once more.
    form->Edit11->setText(QString::fromStdString(path));
    Start();
}

TEST(SnapbenchSimTest, OpenCommCloseCommAndTheWiredDirectReads)
{
    ResetChannel();
    s5sim::Simulator sim;
    const std::string path = sim.openPty();
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(RK512_SetCommDevice(0, path.c_str()));
    {
        TForm2 form;
        form.show();
        EXPECT_TRUE(Eventually([&] { return form.Panel1->text() == "COMM CLOSE"; }));
        Click(form.Button2);
        EXPECT_TRUE(RK512_IsOpen(0));
        EXPECT_FALSE(RK512_IsStarted(0));
        EXPECT_TRUE(Eventually([&] { return form.Panel1->text() == "COMM OPEN"; }));
        EXPECT_EQ(form.Panel2->text(), "Error: 0");
        EXPECT_EQ(form.Panel4->text(), "0");

        Click(form.RowDirectRead[4]);
        Click(form.RowDirectRead[5]);
        EXPECT_EQ(form.RowEdit[4]->text(), "16650.00");
        EXPECT_EQ(form.RowEdit[5]->text(), "1665");
        EXPECT_TRUE(sim.jobs().empty()) << "Snapbench sends nothing on its own";

        Click(form.Button3);
        EXPECT_FALSE(RK512_IsOpen(0));
        EXPECT_TRUE(Eventually([&] { return form.Panel1->text() == "COMM CLOSE"; }));
        EXPECT_TRUE(DebugBoxes().empty());
        Click(form.Button2);
        EXPECT_TRUE(RK512_IsOpen(0));
    }
    EXPECT_FALSE(RK512_IsOpen(0)) << "destroying the window closes the port";
    ResetChannel();
}

} // namespace
