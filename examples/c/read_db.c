/*
 * Reads data word 0 of block 10 through channel 0 and prints it. Device and line settings go in
 * before the open, and the read's code becomes both the printed text and the exit status.
 */
#include <sondrik.h>
#include <stdio.h>

int main(int argc, char **argv)
{
    const char *device = argc > 1 ? argv[1] : "/dev/ttyUSB0";
    char text[256];
    int value = 0;
    RK512_SetCommDevice(0, device);
    RK512_SetComm(0, 1, 9600, RK512_PARITY_EVEN, 8, RK512_STOP_BITS_1, RK512_FLOW_NONE);
    if (!RK512_OpenComm(0)) {
        RK512_GetPortErrorText(0, text, sizeof text); /* "open /dev/ttyUSB9: No such file or directory" */
        fprintf(stderr, "cannot open the serial port: %s\n", text);
        return 1;
    }
    int code = RK512_DirectReadData(0, RK512_AREA_DW, 10, 0, &value);
    RK512_ErrorText(code, text, sizeof text);
    printf("DB10.DW0 = %d (%s)\n", value, text);
    RK512_CloseComm(0);
    return code != 0;
}
