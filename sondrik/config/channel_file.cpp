// The configuration file of a channel: [CommParam] and [CommSettings] with the protocol
// and line settings, one [ValIndexNNNNN] section per item, and [ServedBlocks] with the data
// blocks served to the PLC and the priority.
#include "config/channel_file.h"

#include "config/profile_file.h"
#include "platform/files.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace sondrik {

namespace {

constexpr const char *kCommParam = "CommParam";
constexpr const char *kCommSettings = "CommSettings";
constexpr const char *kServed = "ServedBlocks";

std::string ConfigFileName(const char *fileName)
{
    return (fileName && *fileName) ? std::string(fileName) : std::string(kDefaultConfigFile);
}

std::string ItemSectionName(size_t index)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "ValIndex%05d", static_cast<int>(index));
    return buf;
}

std::string Dec(int64_t v)
{
    return std::to_string(v);
}

} // namespace

int32_t ConfigNumber(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    uint32_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        v = v * 10u + static_cast<uint32_t>(text[i] - '0');
    if (negative)
        v = 0u - v;
    return static_cast<int32_t>(v);
}

std::optional<int32_t> ItemSectionIndex(std::string_view name)
{
    constexpr std::string_view prefix = "valindex";
    if (name.size() < prefix.size() + 5 || name.size() > prefix.size() + 10)
        return std::nullopt;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return std::nullopt;
    }
    const std::string_view digits = name.substr(prefix.size());
    // "%05d" pads to five digits; a longer number never starts with a zero.
    if (digits.size() > 5 && digits[0] == '0')
        return std::nullopt;
    int64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v > INT32_MAX)
        return std::nullopt;
    return static_cast<int32_t>(v);
}

bool SaveChannel(TV5EV512 &ch, const char *fileName)
{
    const std::string name = ConfigFileName(fileName);
    std::unique_lock<std::shared_mutex> lock(ch.ItemLock);

    // Start from the file's present text so that everything this code does not write
    // stays. A name that exists but cannot be read is left alone rather than replaced
    // by a file that would lose its contents.
    TProfileFile file;
    if (file.Read(name) == TProfileFile::ReadResult::Failed)
        return true;

    file.Set(kCommParam, "TimeOut", Dec(ch.TimeOut));
    file.Set(kCommParam, "TimeScan", Dec(ch.TimeScan));
    file.Set(kCommParam, "TimeReset", Dec(ch.TimeReset));
    file.Set(kCommParam, "AttemptsCom", Dec(ch.AttemptsCom));
    file.Set(kCommParam, "BlockCheck", ch.BlockCheck ? "1" : "0");
    file.Set(kCommParam, "PeripheryIO", ch.PeripheryIO ? "1" : "0");
    file.Set(kCommParam, "ActivePage", Dec(ch.ActivePage.load()));
    file.Set(kCommParam, "ValueCount", Dec(static_cast<int32_t>(ch.Items.size())));
    // Written only where it matters, so a file of a channel without the limit stays in the
    // format other tools know; a key already there is kept up to date.
    if (ch.TelegramDataLimit != 0 || file.Find(kCommParam, "TelegramDataLimit"))
        file.Set(kCommParam, "TelegramDataLimit", Dec(ch.TelegramDataLimit));

    file.Set(kCommSettings, "CommPort", Dec(ch.CommPort));
    file.Set(kCommSettings, "BaudRate", Dec(static_cast<int32_t>(ch.BaudRate)));
    file.Set(kCommSettings, "Parity", Dec(ch.Parity));
    file.Set(kCommSettings, "DataBits", Dec(ch.DataBits));
    file.Set(kCommSettings, "StopBits", Dec(ch.StopBits));
    file.Set(kCommSettings, "FlowControl", Dec(ch.FlowControl));
    // The device the port opens (a serial device path, tcp://HOST:PORT, rfc2217://HOST:PORT):
    // written only when one is set, or when the file already has the key.
    const std::string device = ch.Port.Device();
    if (!device.empty() || file.Find(kCommSettings, "Device"))
        file.Set(kCommSettings, "Device", device);

    for (size_t i = 0; i < ch.Items.size(); ++i) {
        const RK512Item &it = *ch.Items[i];
        const std::string sec = ItemSectionName(i);
        file.Set(sec, "Page", Dec(it.Page));
        file.Set(sec, "Type", Dec(it.Type));
        file.Set(sec, "NumDB", Dec(it.NumDB));
        file.Set(sec, "NumDW", Dec(it.NumDW));
        file.Set(sec, "OldValue", Dec(it.OldValue));
        file.Set(sec, "Value", Dec(it.Value));
        file.Set(sec, "NewValue", Dec(it.NewValue));
        file.Set(sec, "OldState", Dec(it.OldState));
        file.Set(sec, "State", Dec(it.State));
        file.Set(sec, "ReadMode", Dec(it.ReadMode));
        file.Set(sec, "Events", Dec(it.Events));
        file.Set(sec, "Error", Dec(it.Error));
    }

    // The served blocks and the priority, in a section of their own: written when the
    // channel serves a block or has high priority, or when the file has the section already.
    const std::vector<ServedBlockInfo> blocks = ch.Served.Blocks();
    if (!blocks.empty() || ch.HighPriority || file.Find(kServed, "Count")) {
        file.Set(kServed, "HighPriority", ch.HighPriority ? "1" : "0");
        file.Set(kServed, "Count", Dec(static_cast<int32_t>(blocks.size())));
        for (size_t k = 0; k < blocks.size(); ++k)
            file.Set(kServed, "Block" + std::to_string(k),
                     Dec(blocks[k].NumDB) + "," + Dec(blocks[k].Words) + "," + Dec(blocks[k].Access));
    }

    // One write of the whole file; when it fails the old file stays as it was. The
    // result reports nothing about the writing.
    (void)file.Write(name);
    return true;
}

namespace {
bool LoadIdleChannel(TV5EV512 &ch, const char *fileName);
} // namespace

bool LoadChannel(TV5EV512 &ch, const char *fileName)
{
    if (!ch.ClearItems())
        return false;
    std::unique_lock<std::shared_mutex> lock(ch.ItemLock);
    // Settings change only while no exchange can use them (a link reset included).
    return ch.WhileIdle([&] { return LoadIdleChannel(ch, fileName); });
}

namespace {

bool LoadIdleChannel(TV5EV512 &ch, const char *fileName)
{
    const std::string name = ConfigFileName(fileName);
    if (!IsExistingFile(name))
        return false;
    TProfileFile file;
    if (file.Read(name) != TProfileFile::ReadResult::Read)
        return false;

    auto number = [&](const char *sec, const char *key, const char *def) {
        return ConfigNumber(file.Get(sec, key, def));
    };

    ch.TimeOut = number(kCommParam, "TimeOut", "1000");
    ch.TimeScan = number(kCommParam, "TimeScan", "10");
    ch.TimeReset = number(kCommParam, "TimeReset", "1000");
    ch.AttemptsCom = number(kCommParam, "AttemptsCom", "2");
    ch.BlockCheck = number(kCommParam, "BlockCheck", "1") != 0;
    ch.PeripheryIO = number(kCommParam, "PeripheryIO", "1") != 0;
    ch.ActivePage.store(number(kCommParam, "ActivePage", "0"));
    // Files from before the limit existed load the default, one telegram per job; a
    // value the setter would refuse counts as that default too.
    const int32_t limit = number(kCommParam, "TelegramDataLimit", "0");
    ch.TelegramDataLimit = (limit >= 2 && limit <= 1024 && limit % 2 == 0) ? limit : 0;

    ch.CommPort = number(kCommSettings, "CommPort", "1");
    ch.BaudRate = static_cast<uint32_t>(number(kCommSettings, "BaudRate", "9600"));
    ch.Parity = static_cast<uint8_t>(number(kCommSettings, "Parity", "2"));
    ch.DataBits = static_cast<uint8_t>(number(kCommSettings, "DataBits", "8"));
    ch.StopBits = static_cast<uint8_t>(number(kCommSettings, "StopBits", "0"));
    ch.FlowControl = number(kCommSettings, "FlowControl", "0");
    // Files without the key load the default device (the one the port number gives). The
    // port is closed here (WhileIdle), so the port takes it.
    (void)ch.Port.SetDevice(file.Get(kCommSettings, "Device", ""));

    // Served blocks (their data starts at 0) and the priority; a file without the section
    // serves none.
    ch.Served.RemoveAll();
    ch.HighPriority = number(kServed, "HighPriority", "0") != 0;
    const int32_t served = std::min(number(kServed, "Count", "0"), 255);
    for (int32_t k = 0; k < served; ++k) {
        const std::string entry = file.Get(kServed, "Block" + std::to_string(k), "");
        int db = 0, words = 0, access = 0;
        if (std::sscanf(entry.c_str(), "%d,%d,%d", &db, &words, &access) == 3 && words > 0)
            (void)ch.Served.Define(db, words, access); // a bad entry is skipped
    }

    const int32_t count = number(kCommParam, "ValueCount", "0");

    // Reading the sections for indices 0 .. count-1 one by one would take time in
    // proportion to count, which the file sets freely. Only the sections present can
    // yield items, so visit those whose name is an index below count, in index order.
    std::vector<std::pair<int32_t, std::string>> present;
    for (std::string &sec : file.SectionNames()) {
        const std::optional<int32_t> index = ItemSectionIndex(sec);
        if (index && *index < count)
            present.emplace_back(*index, std::move(sec));
    }
    // Distinct names give distinct indices (an index has one spelling, letter case aside).
    std::sort(present.begin(), present.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });

    for (const auto &[index, sec] : present) {
        (void)index;
        const std::string page = file.Get(sec, "Page", "");
        if (page.empty())
            continue;
        auto item = std::make_unique<RK512Item>();
        item->Page = ConfigNumber(page);
        item->Type = ConfigNumber(file.Get(sec, "Type", "0"));
        item->NumDB = ConfigNumber(file.Get(sec, "NumDB", "1"));
        item->NumDW = ConfigNumber(file.Get(sec, "NumDW", "0"));
        item->OldValue = ConfigNumber(file.Get(sec, "OldValue", "0"));
        item->Value = ConfigNumber(file.Get(sec, "Value", "0"));
        item->NewValue = ConfigNumber(file.Get(sec, "NewValue", "0"));
        item->OldState = ConfigNumber(file.Get(sec, "OldState", "0"));
        item->State = ConfigNumber(file.Get(sec, "State", "0"));
        item->ReadMode = ConfigNumber(file.Get(sec, "ReadMode", "2"));
        const std::string events = file.Get(sec, "Events", "0");
        item->Events = ConfigNumber(events);
        item->Error = ConfigNumber(file.Get(sec, "Error", events));
        ch.Items.push_back(std::move(item));
    }
    return true;
}

} // namespace

} // namespace sondrik
