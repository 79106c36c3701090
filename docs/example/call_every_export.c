/* Loads Kestrune.dll by name, as a terminal does, and calls every export. */
#include <stdio.h>
#include <time.h>
#include <windows.h>

typedef int (WINAPI *EntryRule)(double, double, int, int, double, double,
                                int, double, int);
typedef int (WINAPI *TradeTime)(unsigned int);
typedef int (WINAPI *GmtOffset)(unsigned int, int, double *);

int main(void)
{
    HMODULE dll = LoadLibraryA("Kestrune.dll");
    if (!dll) {
        printf("cannot load Kestrune.dll (Windows error %lu)\n", GetLastError());
        return 2;
    }
    EntryRule open_buy = (EntryRule)(void *)GetProcAddress(dll, "open_buy");
    EntryRule open_sell = (EntryRule)(void *)GetProcAddress(dll, "open_sell");
    TradeTime trade_time = (TradeTime)(void *)GetProcAddress(dll, "trade_time");
    GmtOffset get_gmt_offset = (GmtOffset)(void *)GetProcAddress(dll, "GetGmtOffset");
    if (!open_buy || !open_sell || !trade_time || !get_gmt_offset) {
        printf("Kestrune.dll lacks an export\n");
        return 3;
    }

    printf("open_buy = %d\n", open_buy(1.3002, 1.3, 4, 1, -0.2, 1.3012, 10, 0.0001, 1));
    printf("open_sell = %d\n", open_sell(1.3003, 1.3001, 4, 1, 0.2, 1.3012, 10, 0.0001, 1));
    /* Monday 2024-01-08 22:10:00 UTC, then Tuesday 2023-10-17, a blackout day. */
    printf("trade_time(1704751800) = %d\n", trade_time(1704751800u));
    printf("trade_time(1697580600) = %d\n", trade_time(1697580600u));

    /* A clock two hours ahead of UTC; 1 = the time service answered. */
    double offset_hours = 0.0;
    unsigned int wall_time = (unsigned int)time(NULL) + 2 * 3600;
    int result = get_gmt_offset(wall_time, 1, &offset_hours);
    printf("GetGmtOffset = %d, offset_hours = %.2f\n", result, offset_hours);

    FreeLibrary(dll);
    return 0;
}
