// RK512_Save and RK512_Load through the C interface: default name, refusals on an open
// port, pending writes and settings that come back from the file.
#include "sondrik.h"
#include "../support/pty_pair.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using configtest::ChangeDir;
using configtest::ReadFile;
using configtest::TempDir;
using configtest::WriteFile;
using testsupport::PtyPair;

namespace {

// Drives two channels through the C interface: one is filled and saved to a file in a temporary
// directory, then that file is loaded, mostly on the other channel, and the getters are compared
// with what went in. Channel state lives in the library for the whole process, not in the fixture,
// so SetUp closes the ports, resets the device paths and clears the items before a test and again
// after it. Communication settings are outside that reset, so tests that change them set them back
// themselves.
class ConfigApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The close result is not checked because the port is normally closed already. Clearing
        // matters for the tests' first RK512_AddItem, which they expect to return index 0.
        for (short ch : {kA, kB}) {
            RK512_CloseComm(ch);
            RK512_SetCommDevice(ch, nullptr);
            ASSERT_TRUE(RK512_ClearItems(ch));
        }
    }
    void TearDown() override { SetUp(); }

    // With two channels, a value found on the second one must have come through the file and not
    // from the first one's memory.
    static constexpr short kA = 40;
    static constexpr short kB = 41;
    TempDir dir;
};

} // namespace

TEST_F(ConfigApi, NullAndEmptyNamesAddressTheDefaultFileInTheCurrentDirectory)
{
    // The default name carries no directory, so the working directory has to be the temporary one
    // for dir.entries() to see the file.
    ChangeDir here(dir.path());
    ASSERT_EQ(RK512_AddItem(kA, 0, 0, 10, 0, 2), 0);
    ASSERT_TRUE(RK512_Save(kA, nullptr));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"v5ev512.cfg"});
    EXPECT_NE(ReadFile(dir.file("v5ev512.cfg")).find("NumDB=10"), std::string::npos);

    // Null and empty are crossed here: saved under one and loaded under the other, then the
    // reverse below.
    ASSERT_TRUE(RK512_Load(kB, ""));
    EXPECT_EQ(RK512_ItemsCount(kB), 1);
    EXPECT_EQ(RK512_GetNumDB(kB, 0), 10);

    ASSERT_EQ(RK512_AddItem(kA, 0, 0, 11, 0, 2), 1);
    ASSERT_TRUE(RK512_Save(kA, ""));
    ASSERT_TRUE(RK512_Load(kB, nullptr));
    // The table had one item before this load. A count of 2 shows that the newer file was read and
    // that loading replaces the table; adding to it would give 3.
    EXPECT_EQ(RK512_ItemsCount(kB), 2);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"v5ev512.cfg"});
}

TEST_F(ConfigApi, BadChannelNumbersWriteAndChangeNothing)
{
    const std::string path = dir.file("x.cfg");
    // Neither -1 nor 256 may reach the file code, so the directory must still be empty afterwards.
    EXPECT_FALSE(RK512_Save(-1, path.c_str()));
    EXPECT_FALSE(RK512_Save(256, path.c_str()));
    EXPECT_TRUE(dir.entries().empty());
    // A real file is put in place so that the refused loads cannot be explained by a missing one.
    WriteFile(path, "[CommParam]\nValueCount=0\n");
    EXPECT_FALSE(RK512_Load(256, path.c_str()));
    EXPECT_FALSE(RK512_Load(-32768, path.c_str()));
}

TEST_F(ConfigApi, LoadIsRefusedOnAnOpenPortAndLeavesTheItems)
{
    const std::string path = dir.file("three.cfg");
    // Three MB items go to the file against two DW items on the other channel, so count, block
    // number and type each tell which table is present.
    for (short i = 0; i < 3; ++i)
        ASSERT_EQ(RK512_AddItem(kA, 0, RK512_AREA_MB, 0, i, 2), i);
    ASSERT_TRUE(RK512_Save(kA, path.c_str()));

    ASSERT_EQ(RK512_AddItem(kB, 0, RK512_AREA_DW, 7, 1, 2), 0);
    ASSERT_EQ(RK512_AddItem(kB, 0, RK512_AREA_DW, 7, 2, 2), 1);
    PtyPair pty;
    // The device path is set before the port is opened, so the open uses the pseudo-terminal.
    ASSERT_TRUE(RK512_SetCommDevice(kB, pty.path().c_str()));
    ASSERT_TRUE(RK512_OpenComm(kB));

    EXPECT_FALSE(RK512_Load(kB, path.c_str()));
    EXPECT_EQ(RK512_ItemsCount(kB), 2);
    EXPECT_EQ(RK512_GetNumDB(kB, 0), 7);
    EXPECT_EQ(RK512_GetNumDW(kB, 1), 2);
    // Saving works on an open port.
    EXPECT_TRUE(RK512_Save(kB, dir.file("open.cfg").c_str()));
    EXPECT_NE(ReadFile(dir.file("open.cfg")).find("ValueCount=2"), std::string::npos);

    // The same file loads once the port is closed, which shows that the open port caused the
    // refusal and not the file. Index 2 exists only in the loaded table.
    ASSERT_TRUE(RK512_CloseComm(kB));
    ASSERT_TRUE(RK512_Load(kB, path.c_str()));
    EXPECT_EQ(RK512_ItemsCount(kB), 3);
    EXPECT_EQ(RK512_GetType(kB, 2), RK512_AREA_MB);
}

TEST_F(ConfigApi, MissingFileFailsWithAnEmptyTable)
{
    // An item is added first so that the count of 0 is an effect of the failed load and not the
    // starting state.
    ASSERT_EQ(RK512_AddItem(kA, 0, 0, 1, 0, 2), 0);
    EXPECT_FALSE(RK512_Load(kA, dir.file("absent.cfg").c_str()));
    EXPECT_EQ(RK512_ItemsCount(kA), 0);
    ASSERT_EQ(RK512_AddItem(kA, 0, 0, 1, 0, 2), 0);
    // A directory exists but cannot be read as a file; it must fail and empty the table just as a
    // missing file does.
    EXPECT_FALSE(RK512_Load(kA, dir.path().c_str()));
    EXPECT_EQ(RK512_ItemsCount(kA), 0);
}

TEST_F(ConfigApi, PendingWriteComesBackPending)
{
    const std::string path = dir.file("pending.cfg");
    ASSERT_EQ(RK512_AddItem(kA, 0, RK512_AREA_DW, 5, 3, 2), 0);
    ASSERT_EQ(RK512_SetValue(kA, 0, 1234), 1);
    // Setting a value on the closed port leaves the item in state 3, a requested write. State and
    // value must both survive the file, or the write would be lost or repeated with a wrong
    // number.
    ASSERT_EQ(RK512_GetState(kA, 0), 3);
    ASSERT_TRUE(RK512_Save(kA, path.c_str()));

    ASSERT_TRUE(RK512_Load(kB, path.c_str()));
    ASSERT_EQ(RK512_ItemsCount(kB), 1);
    EXPECT_EQ(RK512_GetState(kB, 0), 3);
    EXPECT_EQ(RK512_GetWriteValue(kB, 0), 1234);
}

// A write that is requested or done shows the written value; otherwise the read one.
// Written (state 4) comes only from a poll pass or a file, so the file sets each state.
TEST_F(ConfigApi, ValueFollowsTheLoadedState)
{
    const std::string path = dir.file("states.cfg");
    std::string text = "[CommParam]\r\nValueCount=5\r\n";
    // The item index equals its state, so the loop below can use one number for both. Read value
    // 111 and write value 222 differ to show which one a getter returns.
    for (int state = 0; state <= 4; ++state)
        text += "[ValIndex0000" + std::to_string(state) + "]\r\nPage=0\r\nType=0\r\nNumDB=10\r\nNumDW=" +
                std::to_string(state) + "\r\nValue=111\r\nNewValue=222\r\nState=" + std::to_string(state) + "\r\n";
    WriteFile(path, text);
    ASSERT_TRUE(RK512_Load(kA, path.c_str()));
    ASSERT_EQ(RK512_ItemsCount(kA), 5);
    const int expected[] = {111, 111, 111, 222, 222};
    for (short state = 0; state <= 4; ++state) {
        ASSERT_EQ(RK512_GetState(kA, state), state);
        EXPECT_EQ(RK512_GetValue(kA, state), expected[state]) << "state " << state;
        EXPECT_EQ(RK512_GetReadValue(kA, state), 111) << "state " << state;
        EXPECT_EQ(RK512_GetWriteValue(kA, state), 222) << "state " << state;
        // This getter gives the read value in state 1 alone; in states 0, 2, 3 and 4 it answers
        // -1.
        EXPECT_EQ(RK512_GetValueReadable(kA, state), state == 1 ? 111 : -1) << "state " << state;
    }
}

TEST_F(ConfigApi, LoadedSettingsAreReportedBack)
{
    const std::string path = dir.file("settings.cfg");
    // DataBits, TimeScan and PeripheryIO are left out on purpose; they must still report 8, 10 and
    // 1 below.
    WriteFile(path, "[CommParam]\r\nTimeOut=250\r\nTimeReset=700\r\nBlockCheck=0\r\nActivePage=3\r\n"
                    "[CommSettings]\r\nCommPort=5\r\nBaudRate=19200\r\nParity=258\r\n");
    ASSERT_TRUE(RK512_Load(kA, path.c_str()));
    CommSetting cs{};
    ASSERT_TRUE(RK512_GetCommSetting(kA, &cs));
    EXPECT_EQ(cs.CommPort, 5);
    EXPECT_EQ(cs.BaudRate, 19200u);
    // 258 is 0x102 and comes back as its low byte, 2.
    EXPECT_EQ(cs.Parity, 2);
    EXPECT_EQ(cs.DataBits, 8);
    RK512CommParam cp{};
    ASSERT_TRUE(RK512_GetCommParam(kA, &cp));
    EXPECT_EQ(cp.TimeOut, 250);
    EXPECT_EQ(cp.TimeScan, 10);
    EXPECT_EQ(cp.TimeReset, 700);
    EXPECT_EQ(cp.BlockCheck, 0);
    EXPECT_EQ(cp.PeripheryIO, 1);
    EXPECT_EQ(RK512_GetActivePage(kA), 3);

    // Restore the construction settings for later tests of this process.
    ASSERT_TRUE(RK512_SetComm(kA, 1, 9600, 0, 8, 0, 0));
    ASSERT_TRUE(RK512_SetParam(kA, 1000, 10, 5000, 2, true, false));
}

TEST_F(ConfigApi, SaveRunsAlongsidePollingAndLoadIsRefusedMeanwhile)
{
    // The line stays silent: every polled telegram times out quickly and the link resets.
    for (short i = 0; i < 8; ++i)
        ASSERT_EQ(RK512_AddItem(kA, 0, RK512_AREA_DW, 1, i, 2), i);
    // The short times are set before the port opens, so polling is already failing and resetting
    // while the saves run.
    ASSERT_TRUE(RK512_SetParam(kA, 20, 1, 20, 1, true, false));
    PtyPair pty;
    ASSERT_TRUE(RK512_SetCommDevice(kA, pty.path().c_str()));
    ASSERT_TRUE(RK512_OpenComm(kA));
    ASSERT_TRUE(RK512_StartPolling(kA));

    const std::string path = dir.file("polling.cfg");
    // The 200 writes go round the eight items, so n = 199 lands on item 7. They overlap the saves
    // below to exercise both on the same table.
    std::thread writer([] {
        for (int n = 0; n < 200; ++n)
            RK512_SetValue(kA, static_cast<short>(n % 8), n);
    });
    // EXPECT is used and not ASSERT: an ASSERT would return from the test before the join, and
    // destroying a joinable std::thread ends the process.
    for (int n = 0; n < 20; ++n)
        EXPECT_TRUE(RK512_Save(kA, path.c_str()));
    writer.join();

    EXPECT_FALSE(RK512_Load(kA, path.c_str()));
    EXPECT_EQ(RK512_ItemsCount(kA), 8);
    EXPECT_TRUE(RK512_IsStarted(kA));

    ASSERT_TRUE(RK512_CloseComm(kA));
    // The last file saved during the writes must be complete enough to load all eight items.
    ASSERT_TRUE(RK512_Load(kA, path.c_str()));
    EXPECT_EQ(RK512_ItemsCount(kA), 8);
    ASSERT_TRUE(RK512_SetParam(kA, 1000, 10, 5000, 2, true, false));
}

// Served blocks and the priority go to a section of their own; their data does not. A file
// without the section serves nothing, and a channel that serves nothing writes no section.
TEST_F(ConfigApi, ServedBlocksAndPriorityAreSavedAndLoaded)
{
    const std::string path = dir.file("served.cfg");
    // This relies on the channel serving nothing at low priority, which the end of the test
    // restores for it.
    ASSERT_TRUE(RK512_Save(kA, path.c_str()));
    EXPECT_EQ(ReadFile(path).find("ServedBlocks"), std::string::npos);

    ASSERT_TRUE(RK512_DefineServedBlock(kA, 20, 64, RK512_SERVE_READ | RK512_SERVE_WRITE));
    ASSERT_TRUE(RK512_DefineServedBlock(kA, 7, 2048, RK512_SERVE_READ));
    ASSERT_TRUE(RK512_SetHighPriority(kA, true));
    // A non-zero word is stored so that the 0 read on the other channel proves the data stayed out
    // of the file.
    const int v = 0x1234;
    ASSERT_EQ(RK512_WriteServedBlock(kA, 20, 5, 1, &v, sizeof v), 0);
    ASSERT_TRUE(RK512_Save(kA, path.c_str()));

    ASSERT_TRUE(RK512_Load(kB, path.c_str()));
    // Starting from -1 shows that the 0 was really delivered by the read.
    int r = -1;
    EXPECT_EQ(RK512_ReadServedBlock(kB, 20, 5, 1, &r, sizeof r), 0);
    EXPECT_EQ(r, 0) << "the data is not saved";
    // Word offsets start at 0, so 2047 is the last word of a 2048-word block, while 64 is one past
    // the end of the 64-word block and gives 2. An undefined block gives 1.
    EXPECT_EQ(RK512_ReadServedBlock(kB, 7, 2047, 1, &r, sizeof r), 0);
    EXPECT_EQ(RK512_ReadServedBlock(kB, 20, 64, 1, &r, sizeof r), 2) << "64 words, no more";
    EXPECT_EQ(RK512_ReadServedBlock(kB, 8, 0, 1, &r, sizeof r), 1);

    // Loading a file without the section removes them; saving then keeps the section,
    // now empty and low priority.
    const std::string plain = dir.file("plain.cfg");
    WriteFile(plain, "[CommParam]\r\nTimeOut=1000\r\n");
    ASSERT_TRUE(RK512_Load(kB, plain.c_str()));
    EXPECT_EQ(RK512_ReadServedBlock(kB, 20, 0, 1, &r, sizeof r), 1);
    ASSERT_TRUE(RK512_SetHighPriority(kA, false));
    // Size 0 removes a block. The file already holds the section from the earlier save, so it has
    // to be rewritten as empty or a later load would bring the old blocks back.
    ASSERT_TRUE(RK512_DefineServedBlock(kA, 20, 0, 0));
    ASSERT_TRUE(RK512_DefineServedBlock(kA, 7, 0, 0));
    ASSERT_TRUE(RK512_Save(kA, path.c_str()));
    const std::string text = ReadFile(path);
    EXPECT_NE(text.find("Count=0"), std::string::npos);
    EXPECT_NE(text.find("HighPriority=0"), std::string::npos);
    ASSERT_TRUE(RK512_Load(kB, path.c_str()));
    EXPECT_EQ(RK512_ReadServedBlock(kB, 20, 0, 1, &r, sizeof r), 1);
    ASSERT_TRUE(RK512_SetComm(kB, 1, 9600, 0, 8, 0, 0));
    ASSERT_TRUE(RK512_SetParam(kB, 1000, 10, 5000, 2, true, false));
}
