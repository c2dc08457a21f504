/*
 * Sondrik: RK 512 / 3964(R) access to S5 PLCs over a serial line.
 *
 * Flat C interface. Every function takes the channel number (0..255) first;
 * a bad channel or a bad argument gives the function's failure value.
 * No function throws, prints or allocates memory that the caller frees.
 */
#ifndef SONDRIK_H
#define SONDRIK_H

#include <stdint.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(_WIN32)
#  if defined(SONDRIK_BUILD)
#    define RK512_EXPORT /* exported by name through sondrik.def */
#  else
#    define RK512_EXPORT __declspec(dllimport)
#  endif
#  define RK512_CALL __stdcall
#else
#  if defined(SONDRIK_BUILD)
#    define RK512_EXPORT __attribute__((visibility("default")))
#  else
#    define RK512_EXPORT
#  endif
#  define RK512_CALL
#endif

#define RK512_API(ret) RK512_EXPORT ret RK512_CALL

/* The version of this header; RK512_GetVersion gives the loaded library's as
   SONDRIK_VERSION_NUMBER does (major * 10000 + minor * 100 + patch). */
#define SONDRIK_VERSION_MAJOR 1
#define SONDRIK_VERSION_MINOR 4
#define SONDRIK_VERSION_PATCH 9
#define SONDRIK_VERSION_STRING "1.4.9"
#define SONDRIK_VERSION_NUMBER \
    (SONDRIK_VERSION_MAJOR * 10000 + SONDRIK_VERSION_MINOR * 100 + SONDRIK_VERSION_PATCH)

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)

/* One item of the item table, as exchanged by RK512_GetItem / RK512_SetItem. */
typedef struct RK512ItemInfo {
    int16_t Page;
    int16_t Type;
    int16_t NumDB;
    int16_t NumDW;
    int16_t ReadMode;
} RK512ItemInfo;

/* Protocol parameters, as exchanged by RK512_GetCommParam / RK512_SetCommParam. */
typedef struct RK512CommParam {
    int32_t TimeOut;     /* ms */
    int32_t TimeScan;    /* ms */
    int32_t TimeReset;   /* ms */
    int16_t AttemptsCom;
    uint8_t BlockCheck;  /* 0 or 1 */
    uint8_t Reserved1;
    int16_t ActivePage;
    uint8_t PeripheryIO; /* 0 or 1 */
    uint8_t Reserved2;
} RK512CommParam;

/* Serial line settings, as exchanged by RK512_GetCommSetting / RK512_SetCommSetting. */
typedef struct CommSetting {
    int16_t CommPort;
    uint16_t Reserved;
    uint32_t BaudRate;
    uint16_t Parity;      /* 0 none, 1 odd, 2 even, 3 mark, 4 space */
    uint16_t DataBits;    /* 4..8 */
    uint16_t StopBits;    /* 0 one, 1 one and a half, 2 two */
    int16_t FlowControl;  /* 0 none, 1 hardware, 2 XON/XOFF */
} CommSetting;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(RK512ItemInfo) == 10, "RK512ItemInfo must be 10 bytes");
static_assert(sizeof(RK512CommParam) == 20, "RK512CommParam must be 20 bytes");
static_assert(sizeof(CommSetting) == 16, "CommSetting must be 16 bytes");
#else
_Static_assert(sizeof(RK512ItemInfo) == 10, "RK512ItemInfo must be 10 bytes");
_Static_assert(sizeof(RK512CommParam) == 20, "RK512CommParam must be 20 bytes");
_Static_assert(sizeof(CommSetting) == 16, "CommSetting must be 16 bytes");
#endif

/* Area types (item Type, type argument of the direct functions). */
enum {
    RK512_AREA_DW = 0, RK512_AREA_EB = 1, RK512_AREA_AB = 2, RK512_AREA_MB = 3,
    RK512_AREA_T = 4,  RK512_AREA_Z = 5,  RK512_AREA_EW = 6, RK512_AREA_AW = 7,
    RK512_AREA_MW = 8, RK512_AREA_PE = 9, RK512_AREA_PA = 10
};

/* Line settings (RK512_SetComm, CommSetting), read modes and states of an item. */
enum {
    RK512_PARITY_NONE = 0, RK512_PARITY_ODD = 1, RK512_PARITY_EVEN = 2, RK512_PARITY_MARK = 3,
    RK512_PARITY_SPACE = 4
};
enum { RK512_STOP_BITS_1 = 0, RK512_STOP_BITS_1_5 = 1, RK512_STOP_BITS_2 = 2 };
enum { RK512_FLOW_NONE = 0, RK512_FLOW_HARDWARE = 1, RK512_FLOW_XONXOFF = 2 };
enum { RK512_READ_OFF = 0, RK512_READ_ON_REQUEST = 1, RK512_READ_CYCLIC = 2 };
enum {
    RK512_STATE_NONE = 0, RK512_STATE_READ = 1, RK512_STATE_READ_REQUESTED = 2,
    RK512_STATE_WRITE_REQUESTED = 3, RK512_STATE_WRITTEN = 4
};

/* Library */
RK512_API(void) RK512_AboutBox(void);
/* The loaded library's version as major * 10000 + minor * 100 + patch (10409 for 1.4.9),
   to compare with SONDRIK_VERSION_NUMBER of the header a program was built with. */
RK512_API(int) RK512_GetVersion(void);

/* Serial port settings and state */
RK512_API(bool) RK512_SetComm(short Channel, short CommPort, uint32_t BaudRate, uint8_t Parity,
                              uint8_t DataBits, uint8_t StopBits, short FlowControl);
RK512_API(bool) RK512_SetCommSetting(short Channel, CommSetting Setting);
RK512_API(bool) RK512_GetCommSetting(short Channel, CommSetting *Setting);
RK512_API(bool) RK512_OpenComm(short Channel);
RK512_API(bool) RK512_CloseComm(short Channel);
RK512_API(bool) RK512_IsOpen(short Channel);
/* Device that the channel's port opens instead of the one derived from its port
   number; refused while the port is open; NULL or "" restores the default. */
RK512_API(bool) RK512_SetCommDevice(short Channel, const char *Device);
/* Why the channel's last open of its port failed, written as RK512_ErrorText writes: the
   step and the device, then the system's own text ("open /dev/ttyUSB9: No such file or
   directory"; on Windows the Win32 message). "" when the last open succeeded or none was
   tried; kept until the next open (also the reopen after a link reset). Returns the
   length of the whole text, -1 for a bad channel. After RK512_OpenComm failed to open the
   port, RK512_ErrorCode is RK512_ERROR_OPEN_FAILED. */
RK512_API(int) RK512_GetPortErrorText(short Channel, char *Buffer, int Size);
/* Data bytes per telegram: 0 (the default) sends every FETCH and SEND as one telegram; an
   even count 2..1024 (128 for standard RK 512 partners) splits longer ones into
   continuation telegrams. Refused while the port is open or polling runs. The getter
   returns -1 for an invalid channel. */
RK512_API(bool) RK512_SetTelegramDataLimit(short Channel, short MaxBytes);
RK512_API(short) RK512_GetTelegramDataLimit(short Channel);

/* Protocol parameters and channel status */
RK512_API(bool) RK512_SetParam(short Channel, int TimeOut, int TimeScan, int TimeReset,
                               short AttemptsCom, bool BlockCheck, bool PeripheryIO);
RK512_API(bool) RK512_SetCommParam(short Channel, RK512CommParam Param);
RK512_API(bool) RK512_GetCommParam(short Channel, RK512CommParam *Param);
RK512_API(bool) RK512_IsStarted(short Channel);
RK512_API(bool) RK512_IsOnLine(short Channel);
RK512_API(int) RK512_ErrorCode(short Channel);
RK512_API(int) RK512_LastErrorCode(short Channel);
RK512_API(int) RK512_ErrorCount(short Channel);
RK512_API(int) RK512_ElapsedTime(short Channel);
RK512_API(bool) RK512_GetReadActivity(short Channel);
RK512_API(bool) RK512_GetWriteActivity(short Channel);

/* Item table */
RK512_API(bool) RK512_ClearItems(short Channel);
RK512_API(int) RK512_AddItem(short Channel, short Page, short Type, short NumDB, short NumDW,
                             short ReadMode);
RK512_API(bool) RK512_InsertItem(short Channel, short Index, short Page, short Type, short NumDB,
                                 short NumDW, short ReadMode);
RK512_API(bool) RK512_DeleteItem(short Channel, short Index);
RK512_API(bool) RK512_GetItem(short Channel, short Index, RK512ItemInfo *Info);
RK512_API(bool) RK512_SetItem(short Channel, short Index, RK512ItemInfo Info);
RK512_API(int) RK512_ItemsCount(short Channel);

/* Polling */
RK512_API(bool) RK512_StartPolling(short Channel);
RK512_API(bool) RK512_StopPolling(short Channel);
RK512_API(bool) RK512_DirectRead(short Channel, short First, short Last);
RK512_API(bool) RK512_DirectWrite(short Channel, short First, short Last);
/* Polling cycles finished on the channel since it was created, counting on from 0 and
   back to 0 after 2147483647; -1 for a bad channel. A client that wants a snapshot of a
   whole cycle waits until the count has gone up by 2 (the cycle under way may have begun
   before its request). */
RK512_API(int) RK512_PollCycles(short Channel);
/* What the link did on the channel since it was created: counts go on from 0 and wrap at
   4294967295 (a reader takes differences). A job is one read or write of polling or of a
   direct call, with all its attempts; it failed when it ended with an error (the attempts
   ran out, or the PLC answered with an error number). Attempts counts the exchanges tried
   (each piece of a split transfer), Naks the NAKs the partner sent, Timeouts the attempts
   that ended for want of an answer, LinkResets the closings and reopenings of the port after
   a job's attempts ran out. */
#pragma pack(push, 1)
typedef struct RK512LinkCounters {
    uint32_t Jobs;
    uint32_t JobsFailed;
    uint32_t Attempts;
    uint32_t Naks;
    uint32_t Timeouts;
    uint32_t LinkResets;
    uint32_t Reserved[2]; /* 0 */
} RK512LinkCounters;      /* 32 bytes */
#pragma pack(pop)
#ifdef __cplusplus
static_assert(sizeof(RK512LinkCounters) == 32, "RK512LinkCounters must be 32 bytes");
#else
_Static_assert(sizeof(RK512LinkCounters) == 32, "RK512LinkCounters must be 32 bytes");
#endif
/* Fills *Counters; false for a bad channel, NULL Counters or SizeInBytes below 32. */
RK512_API(bool) RK512_GetLinkCounters(short Channel, RK512LinkCounters *Counters, int SizeInBytes);
/* How long the jobs RK512_GetLinkCounters counts took, each from its first attempt to its end
   (a link reset after the attempts included): Count[k] is the number of jobs that took at most
   5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000 ms for k = 0..10 (each job in the first
   bucket it fits) and Count[11] those that took longer; TotalMicroseconds is their time
   together. Counts go on from 0 and wrap. */
#pragma pack(push, 1)
typedef struct RK512JobDurations {
    uint32_t Count[12];
    uint64_t TotalMicroseconds;
    uint32_t Reserved[2]; /* 0 */
} RK512JobDurations;      /* 64 bytes */
#pragma pack(pop)
#ifdef __cplusplus
static_assert(sizeof(RK512JobDurations) == 64, "RK512JobDurations must be 64 bytes");
#else
_Static_assert(sizeof(RK512JobDurations) == 64, "RK512JobDurations must be 64 bytes");
#endif
/* Fills *Durations; false for a bad channel, NULL Durations or SizeInBytes below 64. */
RK512_API(bool) RK512_GetJobDurations(short Channel, RK512JobDurations *Durations, int SizeInBytes);

/* Pages and waiting */
RK512_API(bool) RK512_SetActivePage(short Channel, short Page);
RK512_API(int) RK512_GetActivePage(short Channel);
RK512_API(int) RK512_GetPageValue(short Channel, short Index);
RK512_API(bool) RK512_WaitPageRead(short Channel, uint32_t Timeout);
RK512_API(bool) RK512_WaitPageWrite(short Channel, uint32_t Timeout);
RK512_API(int) RK512_WaitReadValue(short Channel, short Index, uint32_t Timeout);
RK512_API(bool) RK512_WaitWriteValue(short Channel, short Index, int Value, uint32_t Timeout);

/* Item values, states, bits and masks */
RK512_API(int) RK512_SetValue(short Channel, short Index, int Value);
RK512_API(int) RK512_GetValue(short Channel, short Index);
/* RK512_SetValue for the Count items from First on, all at once: no write pass sees part of
   them, so neighbouring items (the two words of a KG, DD or DW32 value) go out in one SEND.
   Returns Count when stored; 0 for a bad channel, range, NULL Values or SizeInBytes below
   4 x Count (nothing stored). */
RK512_API(int) RK512_SetValues(short Channel, short First, short Count, const int *Values, int SizeInBytes);
/* RK512_SetState for the Count items from First on, all at once: a write of several items
   (RK512_SetValues) taken back this way never goes out in part. Returns Count when set; 0
   for a bad channel, range or state (nothing changed). */
RK512_API(int) RK512_SetStates(short Channel, short First, short Count, short NewState);
/* RK512_GetValue for the Count items from First on, all at once: the values one polling
   telegram brought (the two words of a KG, DD or DW32 value) are seen all or none, never
   half of them. Returns Count when filled; 0 for a bad channel, range, NULL Values or
   SizeInBytes below 4 x Count (Values untouched). */
RK512_API(int) RK512_GetValues(short Channel, short First, short Count, int *Values, int SizeInBytes);
RK512_API(int) RK512_GetValueReadable(short Channel, short Index);
RK512_API(int) RK512_GetReadValue(short Channel, short Index);
RK512_API(int) RK512_GetWriteValue(short Channel, short Index);
RK512_API(bool) RK512_SetState(short Channel, short Index, short NewState);
RK512_API(int) RK512_GetState(short Channel, short Index);
RK512_API(int) RK512_SetReadMode(short Channel, short Index, short Mode);
RK512_API(int) RK512_GetReadMode(short Channel, short Index);
RK512_API(bool) RK512_SetBit(short Channel, short Index, short Bit);
RK512_API(bool) RK512_ResetBit(short Channel, short Index, short Bit);
RK512_API(bool) RK512_GetBit(short Channel, short Index, short Bit);
RK512_API(int) RK512_GetBitReadable(short Channel, short Index, short Bit);
RK512_API(bool) RK512_SetOrMask(short Channel, short Index, int Mask);
RK512_API(bool) RK512_SetAndMask(short Channel, short Index, int Mask);
RK512_API(int) RK512_GetErrorValue(short Channel, short Index);
RK512_API(int) RK512_GetType(short Channel, short Index);
RK512_API(int) RK512_GetNumDB(short Channel, short Index);
RK512_API(int) RK512_GetNumDW(short Channel, short Index);

/* Direct data transfer */
RK512_API(int) RK512_DirectReadData(short Channel, short Type, short NumDB, short Address,
                                    int *Value);
RK512_API(int) RK512_DirectWriteData(short Channel, short Type, short NumDB, short Address,
                                     int Value);
RK512_API(int) RK512_DirectMultiReadData(short Channel, short Type, short NumDB, short Start,
                                         short Count, int *Values, int SizeInBytes);
RK512_API(int) RK512_DirectMultiWriteData(short Channel, short Type, short NumDB, short Start,
                                          short Count, const int *Values, int SizeInBytes);

/* RK512_DirectMultiWriteData for every area, data block words (Type 0) included: the Count
   values in one SEND (the words of a KG, DD or DW32 value are never torn apart). Codes of
   RK512_DirectMultiWriteData (40000 + d; 4: Type outside 0 to 10). */
RK512_API(int) RK512_DirectWriteWords(short Channel, short Type, short NumDB, short Start, short Count,
                                      const int *Values, int SizeInBytes);

/* Configuration file */
RK512_API(bool) RK512_Save(short Channel, const char *FileName);
RK512_API(bool) RK512_Load(short Channel, const char *FileName);

/* S5 value conversions */
RK512_API(int) RK512_TimeToS5Time(double Time);
RK512_API(double) RK512_S5TimeToTime(int S5Time);
RK512_API(int) RK512_CountToS5Count(int Count);
RK512_API(int) RK512_S5CountToCount(int S5Count);
RK512_API(int) RK512_DecimalToBCD(int Value);
RK512_API(int) RK512_BCDToDecimal(int Value);

/* Error codes as text: writes the English meaning of any code the library returns
   (composite codes taken apart: direct function, read or write telegram, link step or the
   PLC's error number) into Buffer, always NUL-terminated when Size > 0, and returns the
   length of the whole text without the NUL (call with Size 0 to learn it). */
RK512_API(int) RK512_ErrorText(int Code, char *Buffer, int Size);
/* Codes of their own: no error, a refused call, and the channel's ErrorCode after
   RK512_OpenComm failed to open the port (RK512_GetPortErrorText tells why). */
enum { RK512_ERROR_NONE = 0, RK512_ERROR_REFUSED = -1, RK512_ERROR_OPEN_FAILED = 1001 };
/* The families of composite codes (docs/error-codes.md): a direct function adds its detail
   to its base; a read telegram (FETCH) reports 2000 + its attempt code, a write telegram
   (SEND) 3000 + its attempt code; an attempt code above 500 is 500 + the PLC's error
   number. An item's error 2 or 3 is a failure on the link, 2500 + n or 3500 + n the PLC's n. */
enum {
    RK512_ERROR_DIRECT_READ = 10000, RK512_ERROR_DIRECT_WRITE = 20000,
    RK512_ERROR_DIRECT_MULTI_READ = 30000, RK512_ERROR_DIRECT_MULTI_WRITE = 40000,
    RK512_ERROR_READ_TELEGRAM = 2000, RK512_ERROR_WRITE_TELEGRAM = 3000, RK512_ERROR_PLC = 500
};
/* A code taken apart (each macro evaluates its argument more than once); for 12510, a
   direct read the PLC refused with error number 10: FAMILY 10000, DETAIL 2510, TELEGRAM
   2000, ATTEMPT 510, PLC_NUMBER 10. For 12061: ATTEMPT 61 (no DLE after STX), PLC_NUMBER 0. */
#define RK512_ERROR_FAMILY(c) ((c) >= 10000 && (c) < 50000 ? (c) / 10000 * 10000 : 0)
#define RK512_ERROR_DETAIL(c) ((c) - RK512_ERROR_FAMILY(c))
#define RK512_ERROR_TELEGRAM(c) \
    (RK512_ERROR_DETAIL(c) > 2000 && RK512_ERROR_DETAIL(c) < 4000 ? RK512_ERROR_DETAIL(c) / 1000 * 1000 : 0)
#define RK512_ERROR_ATTEMPT(c) (RK512_ERROR_TELEGRAM(c) ? RK512_ERROR_DETAIL(c) - RK512_ERROR_TELEGRAM(c) : 0)
#define RK512_ERROR_PLC_NUMBER(c) \
    (RK512_ERROR_ATTEMPT(c) > 500 && RK512_ERROR_ATTEMPT(c) <= 755 ? RK512_ERROR_ATTEMPT(c) - 500 : 0)

/* Operands in S5 notation: DB10.DW0, EB3, AB4, MB7, T5, Z3, EW4, AW6, MW8, PE0, PA2;
   without regard to case, blanks ignored. RK512_ParseOperand gives 0 and fills the three
   numbers (NumDB 0 outside data blocks), or one of the codes below and leaves them alone. */
enum {
    RK512_OPERAND_OK = 0,
    RK512_OPERAND_NULL = 1,   /* Text or an out pointer is NULL */
    RK512_OPERAND_AREA = 2,   /* no known area name */
    RK512_OPERAND_NUMBER = 3, /* number missing, not decimal, or followed by other text */
    RK512_OPERAND_RANGE = 4   /* data block or address above 255 */
};
RK512_API(int) RK512_ParseOperand(const char *Text, short *Type, short *NumDB, short *Address);
/* The S5 notation of an operand, written as RK512_ErrorText writes; returns the length of
   the whole text, or -1 (and "" when Size > 0) for a type outside 0..10 or a data block or
   address outside 0..255. */
RK512_API(int) RK512_FormatOperand(short Type, short NumDB, short Address, char *Buffer, int Size);

/* S5 data formats (docs/exports.md): the values that words of a PLC hold, as numbers and as
   the text STEP 5 shows. Words are passed one to an int (low 16 bits), high word first. */
enum {
    RK512_FORMAT_NONE = 0, /* the raw word, as without a format */
    RK512_FORMAT_KF = 1,   /* signed 16-bit: KF +123 */
    RK512_FORMAT_KH = 2,   /* unsigned 16-bit in hex: KH 1A2F */
    RK512_FORMAT_KY = 3,   /* two bytes: KY 12,255 */
    RK512_FORMAT_KM = 4,   /* bit pattern: KM 00010010 11111111 */
    RK512_FORMAT_KC = 5,   /* text, Length characters (ISO 8859-1), two a word: KC 'AB' */
    RK512_FORMAT_KT = 6,   /* S5 time word: KT 123.2; as a number in seconds */
    RK512_FORMAT_KZ = 7,   /* S5 counter word: KZ 123 */
    RK512_FORMAT_KG = 8,   /* S5 floating point, two words: KG +0.1234567+03 */
    RK512_FORMAT_DD = 9,   /* signed 32-bit, two words */
    RK512_FORMAT_DW32 = 10, /* unsigned 32-bit, two words */
    RK512_FORMAT_BIT = 11  /* bit number Length (0..15) of a byte or word */
};
/* What a format's value is to a program (RK512_FormatKind). */
enum { RK512_KIND_INTEGER = 1, RK512_KIND_REAL = 2, RK512_KIND_TEXT = 3, RK512_KIND_BOOL = 4 };
/* Results of the value conversions. */
enum {
    RK512_VALUE_OK = 0,
    RK512_VALUE_NULL = 1,   /* a pointer argument is NULL */
    RK512_VALUE_SYNTAX = 2, /* the text is no value of the format */
    RK512_VALUE_RANGE = 3,  /* outside the format's range, or not finite: never wrapped */
    RK512_VALUE_FORMAT = 4, /* unknown format or length, or a conversion the format has not */
    RK512_VALUE_SIZE = 5    /* Count is smaller than the words the format takes */
};
/* RK512_FormatText: which text of a format. */
enum { RK512_FORMAT_NAME = 0, RK512_FORMAT_RANGE = 1, RK512_FORMAT_EXAMPLE = 2, RK512_FORMAT_MEANING = 3 };
/* Flags of the text conversions: the value alone, without the format's name (and KC's quotes). */
enum { RK512_TEXT_BARE = 1 };
/* RK512_ParseValueOperand: a format the operand cannot hold, or an unknown one. */
enum { RK512_OPERAND_FORMAT = 5 };
/* A format by its name, without regard to case: KF KH KY KM KC<n> KT KZ KG DD DW32 (KC alone
   is KC2). Gives 0 and fills Format and Length (KC: characters 1..256, else 0), or a code. */
RK512_API(int) RK512_ParseFormat(const char *Text, int *Format, int *Length);
/* Words a value of the format takes (a bit: the 1 word or byte holding it); -1 when unknown. */
RK512_API(int) RK512_FormatWords(int Format, int Length);
/* RK512_KIND_* of a format, 0 when unknown. */
RK512_API(int) RK512_FormatKind(int Format);
/* The name ("KC16"), range, example or meaning of a format, written as RK512_ErrorText
   writes; -1 (and "" when Size > 0) when unknown. */
RK512_API(int) RK512_FormatText(int Format, int Length, int What, char *Buffer, int Size);
/* An operand with its format: DB10.DD4 (DD of DW4 and DW5), DB10.DD4:KG, DB10.DW0:KC16,
   MW10:KF, bits M7.3 E0.1 A4.7 DB10.DW3.15 (RK512_FORMAT_BIT, Length the bit). An operand
   without suffix gives RK512_FORMAT_NONE. RK512_OPERAND_* result; on 0 all five are filled. */
RK512_API(int) RK512_ParseValueOperand(const char *Text, short *Type, short *NumDB, short *Address, int *Format,
                                       int *Length);
/* Text of a value (UTF-8), written as RK512_ErrorText writes; -1 (and "") on a bad format,
   a NULL Words or too few of them. */
RK512_API(int) RK512_WordsToText(int Format, int Length, const int *Words, int Count, int Flags, char *Buffer,
                                 int Size);
/* Words of a text (STEP 5 form, the format's name optional; with RK512_TEXT_BARE the value
   alone). For a bit, Words[0] holds the byte or word to change. RK512_VALUE_* result; the
   words are changed only on 0. */
RK512_API(int) RK512_TextToWords(int Format, int Length, const char *Text, int Flags, int *Words, int Count);
/* The number of an integer, real or bool format (KT in seconds, KZ its count). */
RK512_API(int) RK512_WordsToNumber(int Format, int Length, const int *Words, int Count, double *Value);
RK512_API(int) RK512_NumberToWords(int Format, int Length, double Value, int *Words, int Count);
/* S5 floating point (KG) of two words; RK512_DoubleToKG rounds to nearest and refuses with
   RK512_VALUE_RANGE what the format cannot hold. */
RK512_API(double) RK512_KGToDouble(int High, int Low);
RK512_API(int) RK512_DoubleToKG(double Value, int *High, int *Low);
/* The signed 32-bit value of two words (high word first). */
RK512_API(int) RK512_WordsToLong(int High, int Low);
/* The operand of a symbol in a symbol table File: the STEP 5 assignment list (tab separated
   or in columns: operand, symbol, comment) or CSV/TSV of operand, symbol, comment, format.
   Writes the operand with its format ("DB10.DD4:KG", "M7.0") as RK512_ErrorText writes and
   returns its length; on failure writes why ("FILE:LINE: reason", "FILE: no symbol 'X'") and
   returns -1 - the length of that text. The file is read afresh at each call. */
RK512_API(int) RK512_SymbolOperand(const char *File, const char *Symbol, char *Buffer, int Size);

/* Line trace: Proc sees every chunk of bytes the channel sends (Direction
   RK512_TRACE_SENT) and receives (RK512_TRACE_RECEIVED), called on the thread doing the
   I/O while that thread owns the channel's port and holds its item table. It may call the
   status functions (RK512_IsOpen, RK512_IsOnLine, RK512_ErrorCode, RK512_ErrorCount ...)
   of any channel and the item getters (RK512_ItemsCount, RK512_GetValue, RK512_GetState,
   RK512_GetBit ...) of its own channel, but no setter, wait or transfer function of its
   own channel. NULL removes it. When the call returns, a call of the previous Proc
   running on another thread has ended. */
enum { RK512_TRACE_RECEIVED = 0, RK512_TRACE_SENT = 1 };
typedef void (RK512_CALL *RK512TraceProc)(short Channel, int Direction, const unsigned char *Data, int Count,
                                          void *User);
RK512_API(bool) RK512_SetTraceProc(short Channel, RK512TraceProc Proc, void *User);

/* Serving the PLC's own jobs: the channel holds data blocks that the PLC may write with a
   SEND (command 'A', area 'D') and read with a FETCH (command 'E', area 'D') of its own.
   A channel that serves no data block behaves as the requesting station only. */
enum { RK512_SERVE_READ = 1, RK512_SERVE_WRITE = 2 }; /* Access: what the PLC may do */
/* Data block NumDB (1..255) of Words words (1..2048, all 0 at first) that the PLC may read
   and/or write; Words 0 removes it. Allowed at any time; a job being served finishes first. */
RK512_API(bool) RK512_DefineServedBlock(short Channel, short NumDB, short Words, short Access);
/* The client's access to the served data: 0, or a code like the direct functions' (bad
   block, range, size). Each call is atomic with respect to whole PLC jobs. */
RK512_API(int) RK512_ReadServedBlock(short Channel, short NumDB, short Start, short Count, int *Values,
                                     int SizeInBytes);
RK512_API(int) RK512_WriteServedBlock(short Channel, short NumDB, short Start, short Count, const int *Values,
                                      int SizeInBytes);
#pragma pack(push, 1)
typedef struct RK512ServedJob {
    int16_t Command;   /* 'A' (the PLC wrote) or 'E' (the PLC read); a refused telegram: its command byte */
    int16_t NumDB;
    int16_t Start;     /* first data word */
    int16_t Count;     /* words */
    uint8_t CoordByte; /* coordination flag byte, 0xFF none */
    uint8_t CoordBit;  /* its bit 0..7, 0x0F none */
    uint8_t Cpu;       /* CPU number 1..4, 0x0F none */
    uint8_t Error;     /* the error number sent back in the reaction, 0 served; with
                          RK512_SERVED_UNCONFIRMED added when the PLC never acknowledged it */
    uint32_t Sequence; /* 1, 2, 3 ... per channel; a gap means records were dropped */
} RK512ServedJob;      /* 16 bytes */
#pragma pack(pop)
#ifdef __cplusplus
static_assert(sizeof(RK512ServedJob) == 16, "RK512ServedJob must be 16 bytes");
#else
_Static_assert(sizeof(RK512ServedJob) == 16, "RK512ServedJob must be 16 bytes");
#endif
/* Added to RK512ServedJob.Error: the PLC took the reaction's STX but never acknowledged the
   reaction telegram (a SEND's words are stored all the same). */
enum { RK512_SERVED_UNCONFIRMED = 0x80 };
typedef void (RK512_CALL *RK512ServeProc)(short Channel, const RK512ServedJob *Job, void *User);
/* Called on the I/O thread once the reaction is out (same rules as the line trace; it may
   also call RK512_ReadServedBlock of its channel). NULL removes it. */
RK512_API(bool) RK512_SetServeProc(short Channel, RK512ServeProc Proc, void *User);
/* Pull style: the oldest job not yet taken, from a queue of at most 1024 per channel (the
   oldest are dropped when full). false when none came within Timeout ms. */
RK512_API(bool) RK512_WaitServedJob(short Channel, RK512ServedJob *Job, uint32_t Timeout);
RK512_API(bool) RK512_GetCoordFlag(short Channel, short Byte, short Bit);
RK512_API(bool) RK512_ClearCoordFlag(short Channel, short Byte, short Bit);
/* The 3964R priority of the channel: low (the default) or high. Refused while open. */
RK512_API(bool) RK512_SetHighPriority(short Channel, bool High);

#ifdef __cplusplus
}
#endif

#endif /* SONDRIK_H */
