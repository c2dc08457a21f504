/* The public header is valid C. */
#include "sondrik.h"

static void RK512_CALL trace(short channel, int direction, const unsigned char *data, int count, void *user)
{
    (void)channel;
    (void)direction;
    (void)data;
    (void)count;
    (void)user;
}

int sondrik_header_check_c(void)
{
    char text[16];
    short type = 0, db = 0, address = 0;
    RK512TraceProc proc = trace;
    RK512ItemInfo info = {0, 0, 10, 0, 2};
    RK512CommParam param;
    CommSetting setting;
    (void)param;
    (void)setting;
    return sizeof(RK512ItemInfo) + sizeof(RK512CommParam) + sizeof(CommSetting) + info.NumDB +
           (RK512_IsOpen(0) ? 1 : 0) + RK512_ParseOperand("T 3", &type, &db, &address) + address +
           RK512_FormatOperand(RK512_AREA_MB, 0, 7, text, (int)sizeof text) + (RK512_SetTraceProc(-1, proc, 0) ? 1 : 0);
}
