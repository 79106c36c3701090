/* Loads Kestrune.dll by name, as a terminal does, and calls every export.
 * Built in the unpacked ZIP's folder, beside kestrune.h, e.g. with mingw-w64:
 *   i686-w64-mingw32-gcc -I. docs/example/call_every_export.c -o call_every_export.exe
 * (x86_64-w64-mingw32-gcc for the 64-bit DLL). */
#include <stdio.h>
#include <time.h>
#include <windows.h>

#include "kestrune.h" /* the calling convention, GMT_FROM_SERVER and GMT_FROM_CLOCK */

typedef int32_t (KESTRUNE_CALL *EntryRule)(double, double, int32_t, int32_t, double,
                                           double, int32_t, double, int32_t);
typedef int32_t (KESTRUNE_CALL *TradeTime)(uint32_t);
typedef int32_t (KESTRUNE_CALL *GmtOffset)(uint32_t, int32_t, double *);

static const char *gmt_source(int32_t result)
{
    return result == GMT_FROM_SERVER ? "GMT_FROM_SERVER"
         : result == GMT_FROM_CLOCK  ? "GMT_FROM_CLOCK"
                                     : "not a result of GetGmtOffset";
}

int main(void)
{
    HMODULE dll = LoadLibraryA("Kestrune.dll");
    if (!dll) {
        printf("cannot load Kestrune.dll (Windows error %lu)\n", GetLastError());
        return 2;
    }
    EntryRule buy = (EntryRule)(void *)GetProcAddress(dll, "open_buy");
    EntryRule sell = (EntryRule)(void *)GetProcAddress(dll, "open_sell");
    TradeTime window = (TradeTime)(void *)GetProcAddress(dll, "trade_time");
    GmtOffset gmt_offset = (GmtOffset)(void *)GetProcAddress(dll, "GetGmtOffset");
    if (!buy || !sell || !window || !gmt_offset) {
        printf("Kestrune.dll lacks an export\n");
        return 3;
    }

    printf("open_buy = %d\n", (int)buy(1.3002, 1.3, 4, 1, -0.2, 1.3012, 10, 0.0001, 1));
    printf("open_sell = %d\n", (int)sell(1.3003, 1.3001, 4, 1, 0.2, 1.3012, 10, 0.0001, 1));
    /* Monday 2024-01-08 22:10:00 UTC, then Tuesday 2023-10-17, a blackout day. */
    printf("trade_time(1704751800) = %d\n", (int)window(1704751800u));
    printf("trade_time(1697580600) = %d\n", (int)window(1697580600u));

    /* A clock two hours ahead of UTC. */
    double offset_hours = 0.0;
    uint32_t wall_time = (uint32_t)time(NULL) + 2 * 3600;
    int32_t result = gmt_offset(wall_time, 1, &offset_hours);
    printf("GetGmtOffset = %d (%s), offset_hours = %.2f\n", (int)result, gmt_source(result),
           offset_hours);

    FreeLibrary(dll);
    return 0;
}
