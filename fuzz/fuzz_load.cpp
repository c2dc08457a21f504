// Fuzz target: the profile-file layer and RK512_Load. Any text parses into a model whose
// text parses to the same model; any file either loads or is refused, and what loaded
// is saved and loaded again unchanged.
#include "config/profile_file.h"
#include "sondrik.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr short kChannel = 3;

struct ChannelState {
    CommSetting setting{};
    RK512CommParam param{};
    short limit = 0;
    std::vector<RK512ItemInfo> items;
    std::vector<int> values; // value and state of each item

    bool operator==(const ChannelState &o) const
    {
        if (std::memcmp(&setting, &o.setting, sizeof setting) != 0 || std::memcmp(&param, &o.param, sizeof param) != 0 ||
            limit != o.limit || items.size() != o.items.size() || values != o.values)
            return false;
        for (size_t i = 0; i < items.size(); ++i)
            if (std::memcmp(&items[i], &o.items[i], sizeof(RK512ItemInfo)) != 0)
                return false;
        return true;
    }
};

ChannelState Capture()
{
    ChannelState s;
    if (!RK512_GetCommSetting(kChannel, &s.setting) || !RK512_GetCommParam(kChannel, &s.param))
        abort();
    s.limit = RK512_GetTelegramDataLimit(kChannel);
    const int n = RK512_ItemsCount(kChannel);
    for (int i = 0; i < n; ++i) {
        RK512ItemInfo info{};
        if (!RK512_GetItem(kChannel, static_cast<short>(i), &info))
            abort();
        s.items.push_back(info);
        s.values.push_back(RK512_GetValue(kChannel, static_cast<short>(i)));
        s.values.push_back(RK512_GetState(kChannel, static_cast<short>(i)));
    }
    return s;
}

const std::string &Directory()
{
    static const std::string dir = [] {
        char templ[] = "/tmp/sondrik-fuzz-load-XXXXXX";
        if (!mkdtemp(templ))
            abort();
        return std::string(templ);
    }();
    return dir;
}

void WriteFile(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size)
        abort();
    std::fclose(f);
}

void ProfileRoundTrip(const uint8_t *data, size_t size)
{
    sondrik::TProfileFile model;
    model.Parse(std::string_view(reinterpret_cast<const char *>(data), size));
    const std::string first = model.Text();
    const std::vector<std::string> names = model.SectionNames();
    sondrik::TProfileFile again;
    again.Parse(first);
    if (again.Text() != first || again.SectionNames() != names)
        abort();
    // A value set in every section reads back, also after the text is parsed once more.
    for (const std::string &name : names) {
        if (!again.Set(name, "FuzzKey", "value 1"))
            continue; // names that would not read back are refused
        if (again.Find(name, "FuzzKey") != std::optional<std::string>("value 1"))
            abort();
    }
    sondrik::TProfileFile third;
    third.Parse(again.Text());
    if (third.Text() != again.Text())
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 64 * 1024)
        return 0; // long files add nothing but time
    ProfileRoundTrip(data, size);

    const std::string input = Directory() + "/input.cfg";
    const std::string saved = Directory() + "/saved.cfg";
    WriteFile(input, data, size);
    if (!RK512_Load(kChannel, input.c_str()))
        return 0;
    const ChannelState loaded = Capture();
    unlink(saved.c_str()); // a save keeps what else the file holds: start from none
    if (!RK512_Save(kChannel, saved.c_str()))
        abort();
    // Start from other settings, so that the second load has to set everything itself.
    RK512_ClearItems(kChannel);
    RK512_SetParam(kChannel, 1000, 10, 5000, 2, true, false);
    if (!RK512_Load(kChannel, saved.c_str()))
        abort();
    if (!(Capture() == loaded))
        abort();
    return 0;
}
