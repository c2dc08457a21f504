// Texts for users: error codes as sentences and operands in S5 notation.
#include "channel/export_guard.h"
#include "channel/text_out.h"
#include "convert/operand_notation.h"
#include "protocol/error_codes.h"


using namespace sondrik;

RK512_API(int) RK512_ErrorText(int Code, char *Buffer, int Size)
{
    return GuardedNoChannel(-1, [&] { return PutText(ErrorText(Code), Buffer, Size); });
}

RK512_API(int) RK512_ParseOperand(const char *Text, short *Type, short *NumDB, short *Address)
{
    return GuardedNoChannel(static_cast<int>(kOperandNull), [&]() -> int {
        if (!Text || !Type || !NumDB || !Address)
            return kOperandNull;
        Operand op;
        const int32_t r = ParseOperand(Text, op);
        if (r == kOperandOk) {
            *Type = op.type;
            *NumDB = op.db;
            *Address = op.address;
        }
        return r;
    });
}

RK512_API(int) RK512_FormatOperand(short Type, short NumDB, short Address, char *Buffer, int Size)
{
    return GuardedNoChannel(-1, [&] {
        const std::string text = FormatOperand(Type, NumDB, Address);
        if (text.empty()) {
            if (Buffer && Size > 0)
                Buffer[0] = '\0';
            return -1;
        }
        return PutText(text, Buffer, Size);
    });
}
