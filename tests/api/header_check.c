/* The public header is valid C. */
#include "sondrik.h"

int sondrik_header_check_c(void)
{
    RK512ItemInfo info = {0, 0, 10, 0, 2};
    RK512CommParam param;
    CommSetting setting;
    (void)param;
    (void)setting;
    return sizeof(RK512ItemInfo) + sizeof(RK512CommParam) + sizeof(CommSetting) + info.NumDB +
           (RK512_IsOpen(0) ? 1 : 0);
}
