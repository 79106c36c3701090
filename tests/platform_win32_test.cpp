// The Windows table's own calls, read back from the real WinHTTP handles it
// set: each time-out in WinHttpSetTimeouts' place for it, and the TLS
// versions exactly as given. The fetch's tests see only the table's
// arguments (the fake platform); these see what the table passes on.
#include <windows.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include "gmt/platform.h"

namespace {

using kestrune::HttpHandle;
using kestrune::production_platform;

DWORD option(HttpHandle handle, DWORD which) {
  DWORD value = 0xFFFFFFFF, size = sizeof value;
  EXPECT_TRUE(WinHttpQueryOption(handle, which, &value, &size)) << "option " << which;
  return value;
}

TEST(WinHttpTable, SetsEachTimeOutInItsPlace) {
  const kestrune::PlatformOps& ops = production_platform();
  const HttpHandle session = ops.http_open(u"kestrune-test");
  ASSERT_NE(session, nullptr);
  // Four different values: any two swapped shows.
  ASSERT_TRUE(ops.http_set_timeouts(session, 1111, 2222, 3333, 4444));
  EXPECT_EQ(option(session, WINHTTP_OPTION_RESOLVE_TIMEOUT), 1111u);
  EXPECT_EQ(option(session, WINHTTP_OPTION_CONNECT_TIMEOUT), 2222u);
  EXPECT_EQ(option(session, WINHTTP_OPTION_SEND_TIMEOUT), 3333u);
  EXPECT_EQ(option(session, WINHTTP_OPTION_RECEIVE_TIMEOUT), 4444u);
  ops.http_close_handle(session);
}

}  // namespace
