// Saving and loading a channel: the file's text, round trips, defaults, item sections,
// junk and huge counts.
#include "config/channel_file.h"
#include "config/profile_file.h"
#include "items/item_table.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <random>
#include <string>
#include <tuple>
#include <vector>

using configtest::Lines;
using configtest::ReadFile;
using configtest::TempDir;
using configtest::WriteFile;
using namespace sondrik;
using namespace std::string_literals;

namespace {

// Packs the twelve item fields into one tuple, so a single EXPECT_EQ compares them all. A field
// left out here would go unchecked in each test that compares whole items.
auto Fields(const RK512Item &i)
{
    return std::make_tuple(i.Page, i.Type, i.NumDB, i.NumDW, i.OldValue, i.Value, i.NewValue, i.OldState, i.State,
                           i.ReadMode, i.Events, i.Error);
}

// Copies the items out of the channel's owning pointers, so they can be compared by value and in
// list order.
std::vector<RK512Item> ItemsOf(const TV5EV512 &ch)
{
    std::vector<RK512Item> out;
    for (const auto &p : ch.Items)
        out.push_back(*p);
    return out;
}

void ExpectSameItems(const std::vector<RK512Item> &got, const std::vector<RK512Item> &want)
{
    // A size mismatch must end the comparison before want is indexed past its end. ASSERT_EQ
    // returns from this helper only; a caller that has to stop as well must ask HasFatalFailure.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(Fields(got[i]), Fields(want[i])) << "item " << i;
}

RK512Item MakeItem(int32_t page, int32_t type = 0, int32_t db = 1, int32_t dw = 0)
{
    RK512Item it;
    it.Page = page;
    it.Type = type;
    it.NumDB = db;
    it.NumDW = dw;
    return it;
}

// What a load must give: the sections for index 0 .. ValueCount-1 read one by one.
std::vector<RK512Item> ItemsReadOneByOne(const std::string &text)
{
    TProfileFile f;
    f.Parse(text);
    std::vector<RK512Item> out;
    // A zero or negative count leaves the loop below without a pass, so the result is empty.
    const int32_t count = ConfigNumber(f.Get("CommParam", "ValueCount", "0"));
    for (int32_t i = 0; i < count; ++i) {
        char sec[32];
        // %05d pads to at least five digits: index 7 gives ValIndex00007, while index 100000 gives
        // ValIndex100000.
        std::snprintf(sec, sizeof sec, "ValIndex%05d", i);
        const std::string page = f.Get(sec, "Page", "");
        // Page decides whether an item exists. Without it, or with an empty one, the index is
        // skipped and the later items move up in the list.
        if (page.empty())
            continue;
        RK512Item it;
        it.Page = ConfigNumber(page);
        it.Type = ConfigNumber(f.Get(sec, "Type", "0"));
        it.NumDB = ConfigNumber(f.Get(sec, "NumDB", "1"));
        it.NumDW = ConfigNumber(f.Get(sec, "NumDW", "0"));
        it.OldValue = ConfigNumber(f.Get(sec, "OldValue", "0"));
        it.Value = ConfigNumber(f.Get(sec, "Value", "0"));
        it.NewValue = ConfigNumber(f.Get(sec, "NewValue", "0"));
        it.OldState = ConfigNumber(f.Get(sec, "OldState", "0"));
        it.State = ConfigNumber(f.Get(sec, "State", "0"));
        it.ReadMode = ConfigNumber(f.Get(sec, "ReadMode", "2"));
        // The Events text doubles as the default for Error: with Events=17 and no Error key both
        // become 17. An Error key that is present but empty does not fall back and converts to 0.
        const std::string events = f.Get(sec, "Events", "0");
        it.Events = ConfigNumber(events);
        it.Error = ConfigNumber(f.Get(sec, "Error", events));
        out.push_back(it);
    }
    return out;
}

// Gives each test its own directory and a file path in it. Members are initialised in declaration
// order, so dir must stay above path, whose initialiser calls it.
class ChannelFile : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("channel.cfg");

    // Loads text written to the file into ch.
    bool LoadText(TV5EV512 &ch, const std::string &text)
    {
        WriteFile(path, text);
        return LoadChannel(ch, path.c_str());
    }
};

} // namespace

// The rule: leading white space, one optional sign, then digits up to the first other character,
// with the result wrapped to 32 bits. No digits give 0, which is why "0x10" yields 0: it stops at
// the x.
TEST(ConfigNumber, FollowsTheConversionRule)
{
    struct Case {
        std::string text;
        int32_t value;
    };
    // Wrapping is modulo 4294967296. For 12345678901, taking off 2 * 4294967296 leaves 3755744309,
    // which as a signed number is -539222987. The twenty nines do not even fit 64 bits, so a
    // conversion that clamps at the 64-bit limit would miss the expected value. In the last case
    // the literal is split because "\07" would be read as one octal escape; the s suffix keeps the
    // embedded NUL, where the conversion stops.
    const Case cases[] = {
        {"123", 123},
        {"  \t-45x", -45},
        {"+7", 7},
        {"\n\v\f\r 9", 9},
        {"1 2", 1},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"--5", 0},
        {"- 5", 0},
        {"0x10", 0},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MIN},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MAX},
        {"4294967296", 0},
        {"4294967297", 1},
        {"12345678901", -539222987},
        {"99999999999999999999", 1661992959},
        {"5\0" "7"s, 5},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ConfigNumber(c.text), c.value) << '"' << c.text << '"';
}

// A name counts as an item section only if printing its index with "%05d" gives the same digits
// back; the letters before them match in either case. Other spellings of a number, such as a sign,
// a space or too few digits, yield no index, and neither does a value above INT32_MAX.
TEST(ConfigNumber, ItemSectionNamesAreTheFiveDigitForm)
{
    struct Case {
        const char *name;
        std::optional<int32_t> index;
    };
    const Case cases[] = {
        {"ValIndex00000", 0},
        {"valINDEX00001", 1},
        {"ValIndex99999", 99999},
        {"ValIndex100000", 100000},
        {"ValIndex2147483647", INT32_MAX},
        {"ValIndex2147483648", std::nullopt},
        {"ValIndex000001", std::nullopt}, // six digits with a leading zero is not "%05d"
        {"ValIndex0001", std::nullopt},
        {"ValIndex1", std::nullopt},
        {"ValIndex-0001", std::nullopt},
        {"ValIndex+0001", std::nullopt},
        {"ValIndex0000a", std::nullopt},
        {"ValIndex 00001", std::nullopt},
        {"ValIndx00001", std::nullopt},
        {"ValIndex12345678901", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ItemSectionIndex(c.name), c.index) << c.name;
}

// Pins the exact keys, their order and the defaults of a new channel. The item shows that AddItem
// starts OldState and State at 2, not 0. The optional TelegramDataLimit and Device keys are absent
// because neither was set.
TEST_F(ChannelFile, NewChannelWithOneItemGivesTheReferenceText)
{
    TV5EV512 ch;
    ASSERT_EQ(AddItem(ch, ItemFields{0, 0, 10, 0, 2}), 0);
    ASSERT_TRUE(SaveChannel(ch, path.c_str()));
    const std::vector<std::string> expected = {
        "[CommParam]", "TimeOut=1000", "TimeScan=10", "TimeReset=5000", "AttemptsCom=2", "BlockCheck=1",
        "PeripheryIO=0", "ActivePage=0", "ValueCount=1", "[CommSettings]", "CommPort=1", "BaudRate=9600",
        "Parity=0", "DataBits=8", "StopBits=0", "FlowControl=0", "[ValIndex00000]", "Page=0", "Type=0",
        "NumDB=10", "NumDW=0", "OldValue=0", "Value=0", "NewValue=0", "OldState=2", "State=2", "ReadMode=2",
        "Events=0", "Error=0"};
    EXPECT_EQ(Lines(ReadFile(path)), expected);
    // The saved file must be the only entry, so a save may not leave a helper file behind in the
    // directory.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"channel.cfg"});
}

TEST_F(ChannelFile, EmptyItemListWritesValueCountZeroAndNoItemSection)
{
    TV5EV512 ch;
    ASSERT_TRUE(SaveChannel(ch, path.c_str()));
    const std::string text = ReadFile(path);
    // The search includes the line end, so it also shows that a newly created file is written with
    // a bare LF.
    EXPECT_NE(text.find("ValueCount=0\n"), std::string::npos);
    EXPECT_EQ(text.find("ValIndex"), std::string::npos);
}

TEST_F(ChannelFile, RoundTripKeepsEverySettingAndItemField)
{
    TV5EV512 src;
    src.TimeOut = 1234;
    // Negative and extreme values are used on purpose: neither saving nor loading may clamp or
    // reject them.
    src.TimeScan = -7;
    src.TimeReset = 2500;
    src.AttemptsCom = INT32_MIN;
    src.BlockCheck = false;
    src.PeripheryIO = true;
    src.ActivePage = -1;
    src.CommPort = 17;
    // 4000000000 - 4294967296 = -294967296 is the number that stands in the file; converting it
    // back to unsigned restores the original.
    src.BaudRate = 4000000000u; // written as a negative 32-bit number, read back wrapped
    src.Parity = 255;
    src.DataBits = 7;
    src.StopBits = 2;
    src.FlowControl = -2;
    std::vector<RK512Item> items;
    for (int32_t i = 0; i < 12; ++i) {
        RK512Item it;
        it.Page = i;
        it.Type = i % 11;
        it.NumDB = 300 + i;
        it.NumDW = -i;
        // These values start at both ends of the 32-bit range and move inwards, so the sign and
        // the full width of each field have to survive the text form.
        it.OldValue = INT32_MIN + i;
        it.Value = INT32_MAX - i;
        it.NewValue = 1000 * i;
        it.OldState = i % 5;
        it.State = i % 2 ? StateWriteRequested : StateRead; // pending writes included
        it.ReadMode = i % 8;
        it.Events = 77 + i;
        it.Error = 3500 + i;
        items.push_back(it);
        src.Items.push_back(std::make_unique<RK512Item>(it));
    }
    ASSERT_TRUE(SaveChannel(src, path.c_str()));

    TV5EV512 dst;
    // The target already holds an item with page 99. It must be gone after the load, since loading
    // replaces the list and does not append to it.
    dst.Items.push_back(std::make_unique<RK512Item>(MakeItem(99)));
    ASSERT_TRUE(LoadChannel(dst, path.c_str()));
    EXPECT_EQ(dst.TimeOut, 1234);
    EXPECT_EQ(dst.TimeScan, -7);
    EXPECT_EQ(dst.TimeReset, 2500);
    EXPECT_EQ(dst.AttemptsCom, INT32_MIN);
    EXPECT_FALSE(dst.BlockCheck);
    EXPECT_TRUE(dst.PeripheryIO);
    EXPECT_EQ(dst.ActivePage.load(), -1);
    EXPECT_EQ(dst.CommPort, 17);
    EXPECT_EQ(dst.BaudRate, 4000000000u);
    EXPECT_EQ(dst.Parity, 255);
    EXPECT_EQ(dst.DataBits, 7);
    EXPECT_EQ(dst.StopBits, 2);
    EXPECT_EQ(dst.FlowControl, -2);
    ExpectSameItems(ItemsOf(dst), items);

    // Saving the loaded channel over the file changes nothing.
    const std::string first = ReadFile(path);
    ASSERT_TRUE(SaveChannel(dst, path.c_str()));
    EXPECT_EQ(ReadFile(path), first);
}

// The file defaults differ from those of a new channel in three places: TimeReset is 1000 and not
// 5000, PeripheryIO is true and not false, and Parity is 2 and not 0.
TEST_F(ChannelFile, MissingKeysLoadTheFileDefaultsNotTheConstructionDefaults)
{
    TV5EV512 ch;
    // Each setting first gets a value unlike its expected default, so one that the load leaves
    // alone shows up as a failure.
    ch.TimeOut = 1;
    ch.TimeScan = 2;
    ch.TimeReset = 3;
    ch.AttemptsCom = 4;
    ch.BlockCheck = false;
    ch.PeripheryIO = false;
    ch.ActivePage = 6;
    ch.CommPort = 7;
    ch.BaudRate = 8;
    ch.Parity = 9;
    ch.DataBits = 10;
    ch.StopBits = 11;
    ch.FlowControl = 12;
    // TimeOut=5 stands in a foreign section and must not be picked up. The item section has a
    // Page, but without ValueCount no index is in range.
    ASSERT_TRUE(LoadText(ch, "[Unrelated]\nTimeOut=5\n[CommParam]\n[ValIndex00000]\nPage=1\n"));
    EXPECT_EQ(ch.TimeOut, 1000);
    EXPECT_EQ(ch.TimeScan, 10);
    EXPECT_EQ(ch.TimeReset, 1000);
    EXPECT_EQ(ch.AttemptsCom, 2);
    EXPECT_TRUE(ch.BlockCheck);
    EXPECT_TRUE(ch.PeripheryIO);
    EXPECT_EQ(ch.ActivePage.load(), 0);
    EXPECT_EQ(ch.CommPort, 1);
    EXPECT_EQ(ch.BaudRate, 9600u);
    EXPECT_EQ(ch.Parity, 2);
    EXPECT_EQ(ch.DataBits, 8);
    EXPECT_EQ(ch.StopBits, 0);
    EXPECT_EQ(ch.FlowControl, 0);
    EXPECT_TRUE(ch.Items.empty()); // ValueCount defaults to 0
}

TEST_F(ChannelFile, TheTelegramDataLimitIsSavedAndLoadedWhenSet)
{
    TV5EV512 src;
    ASSERT_TRUE(src.SetTelegramDataLimit(128));
    ASSERT_TRUE(SaveChannel(src, path.c_str()));
    EXPECT_NE(ReadFile(path).find("TelegramDataLimit=128\n"), std::string::npos);
    TV5EV512 dst;
    ASSERT_TRUE(LoadChannel(dst, path.c_str()));
    EXPECT_EQ(dst.TelegramDataLimit, 128);
    // Back to 0: the key stays and says so.
    ASSERT_TRUE(src.SetTelegramDataLimit(0));
    ASSERT_TRUE(SaveChannel(src, path.c_str()));
    ASSERT_TRUE(LoadChannel(dst, path.c_str()));
    EXPECT_EQ(dst.TelegramDataLimit, 0);
    // Files without the key, or with a value the setter refuses, load 0.
    for (const char *text : {"[CommParam]\n", "[CommParam]\nTelegramDataLimit=127\n",
                             "[CommParam]\nTelegramDataLimit=4096\n"}) {
        // The field is set directly to a non-zero value, so the 0 expected below can only come
        // from the load.
        dst.TelegramDataLimit = 64;
        ASSERT_TRUE(LoadText(dst, text));
        EXPECT_EQ(dst.TelegramDataLimit, 0) << text;
    }
}

TEST_F(ChannelFile, TheDeviceIsSavedAndLoadedWhenSet)
{
    TV5EV512 src;
    ASSERT_TRUE(src.Port.SetDevice("rfc2217://[::1]:2217"));
    ASSERT_TRUE(SaveChannel(src, path.c_str()));
    EXPECT_NE(ReadFile(path).find("Device=rfc2217://[::1]:2217\n"), std::string::npos);
    TV5EV512 dst;
    ASSERT_TRUE(LoadChannel(dst, path.c_str()));
    EXPECT_EQ(dst.Port.Device(), "rfc2217://[::1]:2217");
    EXPECT_EQ(dst.Port.DevicePath(), "rfc2217://[::1]:2217");
    // Back to the default: the key stays, empty.
    ASSERT_TRUE(src.Port.SetDevice(""));
    // The same file already names a device, so the save has to overwrite that key with an empty
    // value; otherwise the load would restore the old device.
    ASSERT_TRUE(SaveChannel(src, path.c_str()));
    EXPECT_NE(ReadFile(path).find("Device=\n"), std::string::npos);
    ASSERT_TRUE(LoadChannel(dst, path.c_str()));
    EXPECT_EQ(dst.Port.Device(), "");
    // A file without the key loads the default device.
    ASSERT_TRUE(dst.Port.SetDevice("tcp://127.0.0.1:4001"));
    ASSERT_TRUE(LoadText(dst, "[CommSettings]\nCommPort=3\n"));
    EXPECT_EQ(dst.Port.Device(), "");
    // A channel without a device writes no key.
    TV5EV512 plain;
    // A second file is needed because the first already contains a Device key, which a save would
    // keep.
    const std::string other = path + ".plain";
    ASSERT_TRUE(SaveChannel(plain, other.c_str()));
    EXPECT_EQ(ReadFile(other).find("Device="), std::string::npos);
    std::remove(other.c_str());
}

// Byte-sized settings keep the low eight bits: 258 - 256 = 2 and -1 becomes 255. Text without
// digits gives 0, and a flag is true for any non-zero number. The section names are in other
// letter cases to show that they still match.
TEST_F(ChannelFile, SettingsAreStoredWithoutRangeChecksAndNarrowedWhereTheyAreBytes)
{
    TV5EV512 ch;
    ASSERT_TRUE(LoadText(ch, "[commparam]\nBlockCheck=5\nPeripheryIO=0\nTimeOut=-3\n"
                             "[COMMSETTINGS]\nParity=258\nDataBits=-1\nStopBits=abc\nBaudRate=50\n"));
    EXPECT_TRUE(ch.BlockCheck);
    EXPECT_FALSE(ch.PeripheryIO);
    EXPECT_EQ(ch.TimeOut, -3);
    EXPECT_EQ(ch.Parity, 2);
    EXPECT_EQ(ch.DataBits, 255);
    EXPECT_EQ(ch.StopBits, 0);
    EXPECT_EQ(ch.BaudRate, 50u);

    ASSERT_TRUE(SaveChannel(ch, path.c_str()));
    TProfileFile saved;
    ASSERT_EQ(saved.Read(path), TProfileFile::ReadResult::Read);
    // The file gets the value as it was stored, not the text that was loaded: BlockCheck=5 became
    // true and is written as 1, and Parity=258 is written as 2.
    EXPECT_EQ(saved.Find("CommParam", "BlockCheck"), "1");
    EXPECT_EQ(saved.Find("CommSettings", "Parity"), "2");
    EXPECT_EQ(saved.Find("CommSettings", "DataBits"), "255");
}

TEST_F(ChannelFile, LoadChangesTheChannelCopiesButNotThePortSettings)
{
    TV5EV512 ch;
    // SetComm hands these settings to the port as well as to the channel. The load below gives
    // different ones, so the two sets can be told apart.
    ASSERT_TRUE(ch.SetComm(3, 19200, 2, 7, 0, 0));
    // Taken before the load, to be compared with the port's state after it.
    const std::string devicePath = ch.Port.DevicePath();
    const uint32_t readBuffer = ch.Port.ReadBufferSize();
    ASSERT_TRUE(LoadText(ch, "[CommSettings]\nCommPort=9\nBaudRate=4800\nParity=1\nDataBits=6\n"
                             "[CommParam]\nTimeOut=77\n"));
    EXPECT_EQ(ch.CommPort, 9);
    EXPECT_EQ(ch.BaudRate, 4800u);
    EXPECT_EQ(ch.TimeOut, 77);
    // The port opens with the settings last given to it.
    EXPECT_EQ(ch.Port.PortNumber(), 3u);
    EXPECT_EQ(ch.Port.BaudRate(), 19200u);
    EXPECT_EQ(ch.Port.Parity(), 2);
    EXPECT_EQ(ch.Port.DataBits(), 7);
    EXPECT_EQ(ch.Port.DevicePath(), devicePath);
    EXPECT_EQ(ch.Port.ReadBufferSize(), readBuffer);
}

TEST_F(ChannelFile, ItemSectionsAreReadByTheFirstMatchUpToValueCount)
{
    struct Case {
        const char *what;
        std::string text;
        std::vector<int32_t> pages; // pages of the items loaded, in list order
    };
    // A count of 3 admits the indices 0 to 2; ValIndex00003 is already out of range.
    const std::string head = "[CommParam]\nValueCount=3\n";
    // In the case where the first section of a name wins, that section has no Page. The later one
    // of the same name, which does have one, is not consulted, so the index yields no item. The
    // count " 2 items" converts to 2 and therefore still admits index 1.
    const Case cases[] = {
        {"gap in the indices", head + "[ValIndex00000]\nPage=10\n[ValIndex00002]\nPage=12\n", {10, 12}},
        {"beyond ValueCount ignored", head + "[ValIndex00003]\nPage=13\n[ValIndex00001]\nPage=11\n", {11}},
        {"file order does not matter", head + "[ValIndex00002]\nPage=12\n[ValIndex00000]\nPage=10\n", {10, 12}},
        {"missing Page skips", head + "[ValIndex00000]\nType=3\nNumDB=4\n[ValIndex00001]\nPage=11\n", {11}},
        {"empty Page skips", head + "[ValIndex00000]\nPage=   \nType=3\n[ValIndex00001]\nPage=11\n", {11}},
        {"letters give page 0", head + "[ValIndex00000]\nPage=abc\n", {0}},
        {"letter case of the name", head + "[vALiNDEX00001]\nPage=11\n", {11}},
        {"six digits are another name", head + "[ValIndex000001]\nPage=11\n", {}},
        {"first section of a name wins",
         head + "[ValIndex00001]\nType=1\n[valindex00001]\nPage=99\n", {}},
        {"first key wins", head + "[ValIndex00001]\nPage=11\npage=99\n", {11}},
        {"negative count", "[CommParam]\nValueCount=-1\n[ValIndex00000]\nPage=1\n", {}},
        {"count with junk", "[CommParam]\nValueCount= 2 items\n[ValIndex00001]\nPage=1\n", {1}},
    };
    for (const Case &c : cases) {
        TV5EV512 ch;
        ASSERT_TRUE(LoadText(ch, c.text)) << c.what;
        std::vector<int32_t> pages;
        for (const auto &it : ch.Items)
            pages.push_back(it->Page);
        EXPECT_EQ(pages, c.pages) << c.what;
        // The page list checks only one field, so the whole items are also compared with the plain
        // index-by-index reading of the same text.
        ExpectSameItems(ItemsOf(ch), ItemsReadOneByOne(c.text));
    }
}

TEST_F(ChannelFile, ItemDefaultsAndErrorFollowingEvents)
{
    TV5EV512 ch;
    ASSERT_TRUE(LoadText(ch, "[CommParam]\nValueCount=2\n"
                             "[ValIndex00000]\nPage=4\nEvents=  17 \n"
                             "[ValIndex00001]\nPage=5\nEvents=9\nError=\n"));
    ASSERT_EQ(ch.Items.size(), 2u);
    // The arguments after the page are the defaults for the absent Type, NumDB and NumDW keys: 0,
    // 1 and 0.
    RK512Item want = MakeItem(4, 0, 1, 0);
    want.ReadMode = 2;
    want.Events = 17;
    want.Error = 17; // no Error key: the Events text
    EXPECT_EQ(Fields(*ch.Items[0]), Fields(want));
    EXPECT_EQ(ch.Items[1]->Events, 9);
    EXPECT_EQ(ch.Items[1]->Error, 0); // an empty Error is a number without digits
}

TEST_F(ChannelFile, SavingFewerItemsLeavesTheOldSectionsWhichLoadIgnores)
{
    TV5EV512 ch;
    for (int i = 0; i < 10; ++i)
        AddItem(ch, ItemFields{i, 0, 1, i, 2});
    ASSERT_TRUE(SaveChannel(ch, path.c_str()));
    // Clearing the list does not touch the file: after the second save, sections 0 to 4 are
    // rewritten and 5 to 9 remain from the first.
    ASSERT_TRUE(ch.ClearItems());
    for (int i = 0; i < 5; ++i)
        AddItem(ch, ItemFields{20 + i, 0, 1, i, 2});
    ASSERT_TRUE(SaveChannel(ch, path.c_str()));

    const std::string text = ReadFile(path);
    EXPECT_NE(text.find("ValueCount=5\n"), std::string::npos);
    // Old sections stay readable in the file, and only ValueCount=5 keeps index 9 out of a load.
    // Raising the count by hand would bring such items back.
    EXPECT_NE(text.find("[ValIndex00009]\nPage=9\n"), std::string::npos);

    TV5EV512 back;
    ASSERT_TRUE(LoadChannel(back, path.c_str()));
    ASSERT_EQ(back.Items.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(back.Items[static_cast<size_t>(i)]->Page, 20 + i);
}

TEST_F(ChannelFile, SaveKeepsContentItDoesNotWrite)
{
    // The original uses CRLF, other letter cases, spaces around "=", a comment line, an unknown
    // section and a line that is no key at all. The save has to cope with each of them.
    const std::string original = "; site notes\r\n"
                                 "[commparam]\r\n"
                                 "TIMEOUT = 1\r\n"
                                 "Comment=keep me\r\n"
                                 "\r\n"
                                 "[Extra]\r\n"
                                 "Anything=goes\r\n"
                                 "line without equals\r\n";
    WriteFile(path, original);
    TV5EV512 ch;
    AddItem(ch, ItemFields{0, 0, 10, 0, 2});
    ASSERT_TRUE(SaveChannel(ch, path.c_str()));
    const std::string text = ReadFile(path);
    const auto lines = Lines(text);
    // An existing key keeps its place and spelling while its value is replaced: "TIMEOUT = 1"
    // becomes "TIMEOUT=1000". Keys that were missing, such as TimeScan, follow the last filled
    // line of the section, ahead of the blank line that closed it.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
              (std::vector<std::string>{"; site notes", "[commparam]", "TIMEOUT=1000", "Comment=keep me",
                                        "TimeScan=10"}));
    EXPECT_NE(text.find("[Extra]\r\nAnything=goes\r\nline without equals\r\n"), std::string::npos);
    // A blank line in a CRLF file reads "\r\n\r\n", so two LF characters side by side would mean
    // one that was ended with a bare LF.
    EXPECT_EQ(text.find("\n\n"), std::string::npos) << "CRLF file written with bare LF somewhere";

    TV5EV512 back;
    ASSERT_TRUE(LoadChannel(back, path.c_str()));
    EXPECT_EQ(back.TimeOut, 1000);
    EXPECT_EQ(back.Items.size(), 1u);
}

TEST_F(ChannelFile, MissingFileOrDirectoryFailsWithTheItemsCleared)
{
    // Three ways to fail: no such file, a directory in its place, and a missing parent directory.
    for (const std::string &name : {dir.file("absent.cfg"), dir.path(), dir.file("absent-dir/x.cfg")}) {
        TV5EV512 ch;
        AddItem(ch, ItemFields{0, 0, 1, 0, 2});
        ch.TimeOut = 4321;
        EXPECT_FALSE(LoadChannel(ch, name.c_str())) << name;
        // The list is emptied even though nothing could be read, while the settings keep their
        // values. A caller that gets false therefore has a channel without items but with its old
        // TimeOut.
        EXPECT_TRUE(ch.Items.empty());
        EXPECT_EQ(ch.TimeOut, 4321);
    }
}

// The result of SaveChannel does not tell whether the file was written: it is true in each of
// these cases. Callers that need to know must look at the file.
TEST_F(ChannelFile, SaveThatCannotWriteReportsTrueAndKeepsTheOldFile)
{
    TV5EV512 ch;
    AddItem(ch, ItemFields{0, 0, 1, 0, 2});

    const std::string readOnly = dir.file("readonly.cfg");
    WriteFile(readOnly, "[CommParam]\nTimeOut=1\n");
    ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
    EXPECT_TRUE(SaveChannel(ch, readOnly.c_str()));
    // The old content must be intact as a whole, neither truncated nor partly rewritten.
    EXPECT_EQ(ReadFile(readOnly), "[CommParam]\nTimeOut=1\n");

    EXPECT_TRUE(SaveChannel(ch, dir.path().c_str()));
    EXPECT_TRUE(SaveChannel(ch, dir.file("absent-dir/x.cfg").c_str()));

    // Opening a FIFO that has no process at the other end can block, so this case also shows that
    // a save returns. The FIFO must not be replaced by a regular file either.
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(SaveChannel(ch, fifo.c_str()));
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    auto entries = dir.entries();
    // readdir gives names in no fixed order, so they are sorted first. The list also proves that
    // absent-dir was not created and that no helper file stayed behind.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"fifo", "readonly.cfg"}));
}

// With such a count the load cannot try each index in turn; it has to start from the sections
// present in the file. The count is exclusive, so index 1999999999 loads and 2000000000 does not,
// and the ten-digit form of 1 is no item name. The two items left come in index order, not file
// order.
TEST_F(ChannelFile, HugeValueCountLoadsOnlyTheSectionsPresent)
{
    TV5EV512 ch;
    ASSERT_TRUE(LoadText(ch, "[CommParam]\nValueCount=2000000000\n"
                             "[ValIndex2000000000]\nPage=3\n"
                             "[ValIndex1999999999]\nPage=2\n"
                             "[ValIndex0000000001]\nPage=9\n"
                             "[ValIndex00000]\nPage=1\n"
                             "[ValIndex2147483647]\nPage=4\n"));
    ASSERT_EQ(ch.Items.size(), 2u);
    EXPECT_EQ(ch.Items[0]->Page, 1);
    EXPECT_EQ(ch.Items[1]->Page, 2);

    // The largest count still stops below index 2147483647.
    ASSERT_TRUE(LoadText(ch, "[CommParam]\nValueCount=2147483647\n"
                             "[ValIndex2147483646]\nPage=5\n[ValIndex2147483647]\nPage=6\n"));
    ASSERT_EQ(ch.Items.size(), 1u);
    EXPECT_EQ(ch.Items[0]->Page, 5);

    // 4294967295 wraps to -1: no items.
    ASSERT_TRUE(LoadText(ch, "[CommParam]\nValueCount=4294967295\n[ValIndex00000]\nPage=5\n"));
    EXPECT_TRUE(ch.Items.empty());
}

TEST_F(ChannelFile, ThousandsOfSectionsLoadInIndexOrder)
{
    // Written backwards, with every third section in lower case and some doubled.
    const int n = 20000;
    std::string text = "[CommParam]\nValueCount=2000000000\n";
    char sec[40];
    for (int i = n - 1; i >= 0; --i) {
        // Multiples of 3 get the lower-case name. The text already ends in a line break, so it can
        // be appended as it is, here and for the doubled section below.
        std::snprintf(sec, sizeof sec, i % 3 ? "[ValIndex%05d]\n" : "[valindex%05d]\n", i);
        text += sec;
        // NumDW is twice the index, so the check at the end also notices an item whose fields come
        // from different sections.
        text += "Page=" + std::to_string(i) + "\nNumDW=" + std::to_string(2 * i) + "\n";
        if (i % 7 == 0)
            text += std::string(sec) + "Page=-1\n"; // a later section of the same name is never read
    }
    TV5EV512 ch;
    ASSERT_TRUE(LoadText(ch, text));
    ASSERT_EQ(ch.Items.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(ch.Items[static_cast<size_t>(i)]->Page, i);
        // The index-ordered list must be the reverse of the file order, and no Page=-1 from a
        // doubled section may show up.
        ASSERT_EQ(ch.Items[static_cast<size_t>(i)]->NumDW, 2 * i);
    }
}

TEST_F(ChannelFile, JunkFilesLoadWithoutHarm)
{
    const std::string longLine(3'000'000, 'x');
    // Odd but harmless input: no final line end, a line of three million characters, NUL bytes,
    // unclosed brackets and stray separators. The s suffix keeps text after a NUL, and the split
    // literal stops "\05" from being read as one octal escape.
    const std::vector<std::string> files = {
        "",
        "\n\n\n",
        "[CommParam]\nValueCount=1\n[ValIndex00000]\nPage=7",  // no final line end
        "[CommParam]\nValueCount=1\n[ValIndex00000]\nPage=" + longLine + "\n",
        longLine + "[CommParam]\n",
        "[CommParam]\0\nValueCount=1\n[ValIndex00000]\nPage=\0" "5\n"s,
        "[CommParam\nValueCount=1\n[ValIndex00000\nPage=1\n",
        "]]]]][[[[[====\r\r\r\n\n=\n[\n]\n",
    };
    for (const std::string &text : files) {
        TV5EV512 ch;
        ASSERT_TRUE(LoadText(ch, text));
        // What junk should yield is not spelled out; it is enough that LoadChannel agrees with the
        // one-by-one reading of the same text.
        ExpectSameItems(ItemsOf(ch), ItemsReadOneByOne(text));
    }

    // Random bytes and mutations of a saved file.
    TV5EV512 src;
    // Six items on two pages with four types give the mutations below several sections to damage.
    for (int i = 0; i < 6; ++i)
        AddItem(src, ItemFields{i % 2, i % 4, 10, i, 2});
    ASSERT_TRUE(SaveChannel(src, path.c_str()));
    const std::string saved = ReadFile(path);

    // The fixed seed repeats the same inputs on each run with the same standard library, so a
    // reported iteration can be reproduced.
    std::mt19937 rng(5120);
    for (int iter = 0; iter < 600; ++iter) {
        std::string text;
        // Iterations 0, 3, 6 and so on use pure random bytes, 200 of the 600. The others edit the
        // saved file, which stays close enough to valid to get deeper into the loader.
        if (iter % 3 == 0) {
            text.resize(std::uniform_int_distribution<size_t>(0, 2000)(rng));
            for (char &c : text)
                c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
        } else {
            text = saved;
            const int edits = std::uniform_int_distribution<int>(1, 10)(rng);
            for (int e = 0; e < edits; ++e) {
                // The position needs a non-empty text, because size() - 1 would wrap round for an
                // empty one. The refill at the end of each edit keeps that true.
                const size_t at = std::uniform_int_distribution<size_t>(0, text.size() - 1)(rng);
                switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
                case 0:
                    text[at] = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
                    break;
                case 1:
                    // erase stops at the end of the text by itself, so the length may reach past
                    // it.
                    text.erase(at, std::uniform_int_distribution<size_t>(1, 20)(rng));
                    break;
                case 2:
                    // Repeating a passage in place can double keys and whole section headers,
                    // which exercises the rule that the first match wins.
                    text.insert(at, text.substr(at, std::uniform_int_distribution<size_t>(1, 60)(rng)));
                    break;
                default:
                    // The set holds 16 characters, hence the index range 0 to 15. They are digits
                    // and the ones that give the format its structure, so a single insertion can
                    // change a count, a section or a line.
                    text.insert(at, 1, "0123456789[]=\n\r-"[std::uniform_int_distribution<int>(0, 15)(rng)]);
                }
                if (text.empty())
                    text = "x";
            }
        }
        TV5EV512 ch;
        ASSERT_TRUE(LoadText(ch, text)) << "iteration " << iter;
        TProfileFile f;
        f.Parse(text);
        // The one-by-one reading is only affordable for small counts.
        if (ConfigNumber(f.Get("CommParam", "ValueCount", "0")) <= 100000)
            ExpectSameItems(ItemsOf(ch), ItemsReadOneByOne(text));
        // ExpectSameItems can only leave itself on a size mismatch. This check ends the test at
        // that point and names the iteration.
        if (HasFatalFailure())
            FAIL() << "iteration " << iter;
    }
}
