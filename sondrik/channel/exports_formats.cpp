// S5 data formats: no channel; bad arguments give the export's failure value.
#include "channel/export_guard.h"
#include "channel/text_out.h"
#include "convert/s5_formats.h"
#include "convert/symbol_table.h"
#include "convert/value_operand.h"

#include <vector>

using namespace sondrik;

namespace {

// The words of a format from the caller's ints, or empty when there are too few.
bool TakeWords(int format, int length, const int *words, int count, std::vector<uint16_t> &out, int32_t &code)
{
    const int32_t n = FormatWords(format, length);
    if (n < 0) {
        code = kValueFormat;
        return false;
    }
    if (!words) {
        code = kValueNull;
        return false;
    }
    if (count < n) {
        code = kValueSize;
        return false;
    }
    out.assign(static_cast<size_t>(n), 0);
    for (int32_t i = 0; i < n; ++i)
        out[static_cast<size_t>(i)] = static_cast<uint16_t>(words[i]);
    return true;
}

void GiveWords(const std::vector<uint16_t> &in, int *words)
{
    for (size_t i = 0; i < in.size(); ++i)
        words[i] = in[i];
}

int Empty(char *Buffer, int Size)
{
    if (Buffer && Size > 0)
        Buffer[0] = '\0';
    return -1;
}

} // namespace

RK512_API(int) RK512_ParseFormat(const char *Text, int *Format, int *Length)
{
    return GuardedNoChannel(static_cast<int>(kValueNull), [&]() -> int {
        if (!Text || !Format || !Length)
            return kValueNull;
        int32_t f = 0, l = 0;
        const int32_t r = ParseFormatName(Text, f, l);
        if (r == kValueOk) {
            *Format = f;
            *Length = l;
        }
        return r;
    });
}

RK512_API(int) RK512_FormatWords(int Format, int Length)
{
    return GuardedNoChannel(-1, [&] { return FormatWords(Format, Length); });
}

RK512_API(int) RK512_FormatKind(int Format)
{
    return GuardedNoChannel(0, [&]() -> int {
        const FormatRow *row = FindFormat(Format);
        return row ? row->kind : 0;
    });
}

RK512_API(int) RK512_FormatText(int Format, int Length, int What, char *Buffer, int Size)
{
    return GuardedNoChannel(-1, [&]() -> int {
        const FormatRow *row = FindFormat(Format);
        if (!row || FormatWords(Format, Length) < 0)
            return Empty(Buffer, Size);
        switch (What) {
        case RK512_FORMAT_NAME:
            return PutText(FormatName(Format, Length), Buffer, Size);
        case RK512_FORMAT_RANGE:
            return PutText(FormatRange(Format, Length), Buffer, Size);
        case RK512_FORMAT_EXAMPLE:
            return PutText(row->example, Buffer, Size);
        case RK512_FORMAT_MEANING:
            return PutText(row->meaning, Buffer, Size);
        default:
            return Empty(Buffer, Size);
        }
    });
}

RK512_API(int) RK512_ParseValueOperand(const char *Text, short *Type, short *NumDB, short *Address, int *Format,
                                       int *Length)
{
    return GuardedNoChannel(static_cast<int>(kOperandNull), [&]() -> int {
        if (!Text || !Type || !NumDB || !Address || !Format || !Length)
            return kOperandNull;
        ValueOperand v;
        const int32_t r = ParseValueOperand(Text, v);
        if (r == kOperandOk) {
            *Type = v.operand.type;
            *NumDB = v.operand.db;
            *Address = v.operand.address;
            *Format = v.format;
            *Length = v.length;
        }
        return r;
    });
}

RK512_API(int) RK512_WordsToText(int Format, int Length, const int *Words, int Count, int Flags, char *Buffer,
                                 int Size)
{
    return GuardedNoChannel(-1, [&]() -> int {
        std::vector<uint16_t> w;
        int32_t code = 0;
        std::string text;
        if (!TakeWords(Format, Length, Words, Count, w, code) ||
            WordsToText(Format, Length, w.data(), (Flags & RK512_TEXT_BARE) != 0, text) != kValueOk)
            return Empty(Buffer, Size);
        return PutText(text, Buffer, Size);
    });
}

RK512_API(int) RK512_TextToWords(int Format, int Length, const char *Text, int Flags, int *Words, int Count)
{
    return GuardedNoChannel(static_cast<int>(kValueNull), [&]() -> int {
        std::vector<uint16_t> w;
        int32_t code = 0;
        if (!TakeWords(Format, Length, Words, Count, w, code))
            return code;
        if (!Text)
            return kValueNull;
        const int32_t r = TextToWords(Format, Length, Text, (Flags & RK512_TEXT_BARE) != 0, w.data());
        if (r == kValueOk)
            GiveWords(w, Words);
        return r;
    });
}

RK512_API(int) RK512_WordsToNumber(int Format, int Length, const int *Words, int Count, double *Value)
{
    return GuardedNoChannel(static_cast<int>(kValueNull), [&]() -> int {
        std::vector<uint16_t> w;
        int32_t code = 0;
        if (!TakeWords(Format, Length, Words, Count, w, code))
            return code;
        if (!Value)
            return kValueNull;
        double v = 0;
        const int32_t r = WordsToNumber(Format, Length, w.data(), v);
        if (r == kValueOk)
            *Value = v;
        return r;
    });
}

RK512_API(int) RK512_NumberToWords(int Format, int Length, double Value, int *Words, int Count)
{
    return GuardedNoChannel(static_cast<int>(kValueNull), [&]() -> int {
        std::vector<uint16_t> w;
        int32_t code = 0;
        if (!TakeWords(Format, Length, Words, Count, w, code))
            return code;
        const int32_t r = NumberToWords(Format, Length, Value, w.data());
        if (r == kValueOk)
            GiveWords(w, Words);
        return r;
    });
}

RK512_API(double) RK512_KGToDouble(int High, int Low)
{
    return GuardedNoChannel(0.0, [&] { return KGToDouble(static_cast<uint16_t>(High), static_cast<uint16_t>(Low)); });
}

RK512_API(int) RK512_DoubleToKG(double Value, int *High, int *Low)
{
    return GuardedNoChannel(static_cast<int>(kValueNull), [&]() -> int {
        if (!High || !Low)
            return kValueNull;
        uint16_t h = 0, l = 0;
        const int32_t r = DoubleToKG(Value, h, l);
        if (r == kValueOk) {
            *High = h;
            *Low = l;
        }
        return r;
    });
}

RK512_API(int) RK512_WordsToLong(int High, int Low)
{
    return GuardedNoChannel(0, [&] {
        return static_cast<int>(static_cast<uint32_t>(High & 0xFFFF) << 16 | static_cast<uint32_t>(Low & 0xFFFF));
    });
}

RK512_API(int) RK512_SymbolOperand(const char *File, const char *Symbol, char *Buffer, int Size)
{
    return GuardedNoChannel(-1, [&]() -> int {
        std::string operand, error;
        if (!File || !Symbol)
            error = "no symbol table or symbol given";
        else if (LookupSymbol(File, Symbol, operand, error))
            return PutText(operand, Buffer, Size);
        return -1 - PutText(error, Buffer, Size);
    });
}
