/* A program built against an installed Sondrik: links, loads and answers. */
#include <sondrik.h>

#include <stdio.h>
#include <string.h>

int main(void)
{
    char text[128];
    short type = 0, db = 0, address = 0;
    if (RK512_ParseOperand("DB10.DW3", &type, &db, &address) != RK512_OPERAND_OK || db != 10 || address != 3)
        return 1;
    if (RK512_ErrorText(12061, text, (int)sizeof text) <= 0 || strstr(text, "no DLE after STX") == NULL)
        return 1;
    if (RK512_IsOpen(0) || RK512_ErrorCode(256) != -1)
        return 1;
    printf("sondrik consumer: %s\n", text);
    return 0;
}
