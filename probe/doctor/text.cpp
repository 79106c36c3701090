/*
 * Formats what the doctor reports, for the Windows console and its own commands. It converts
 * UTF-16 to UTF-8, escapes raw bytes for display, turns Unix seconds into a calendar time through
 * FILETIME, compares names without regard to case, and builds set-host commands. Each function
 * stands alone and shares no state.
 */
#include "probe/doctor/text.h"

#include <windows.h>

#include <cstdio>

namespace kestrune::probe {

std::string narrow(const wchar_t* text) {
  if (!text) return {};
  // Passing -1 makes the size include the terminator, so an empty string or a failed conversion
  // returns 1 or 0.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  // Drops the terminator that WideCharToMultiByte wrote inside the string.
  out.resize(static_cast<size_t>(size - 1));
  return out;
}

// For example, the bytes a, 0x01 and a newline give "a\x01\n" in quotes. Input longer than `most`
// gets "..." after the closing quote.
std::string escaped(std::string_view bytes, size_t most) {
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size() && i < most; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    char hex[8];
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          std::snprintf(hex, sizeof hex, "\\x%02X", c);
          out += hex;
        }
    }
  }
  out += '"';
  if (bytes.size() > most) out += "...";
  return out;
}

std::string utc_text(int64_t seconds, bool utc) {
  // 11644473600 is the number of seconds from 1601 to 1970, and FILETIME counts 100 ns ticks, 10^7
  // to a second. Seconds 0 give 1970-01-01T00:00:00Z.
  const int64_t ticks = (seconds + 11644473600LL) * 10000000LL;  // since 1601
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME st{};
  // A time before 1601 gives negative ticks, which FILETIME cannot hold.
  if (ticks < 0 || !FileTimeToSystemTime(&ft, &st)) return "(not a time Windows can show)";
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u%s", st.wYear, st.wMonth,
                st.wDay, st.wHour, st.wMinute, st.wSecond, utc ? "Z" : "");
  return text;
}

bool ends_with_no_case(std::string_view text, std::string_view tail) {
  if (text.size() < tail.size()) return false;
  // Compares only the last tail.size() bytes, in the invariant locale so the result does not
  // depend on the machine's language.
  return CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, text.data() + text.size() - tail.size(),
                        static_cast<int>(tail.size()), tail.data(),
                        static_cast<int>(tail.size())) == CSTR_EQUAL;
}

bool same_no_case(const std::string& a, const std::string& b) {
  // With equal sizes, the suffix is the whole string.
  return a.size() == b.size() && ends_with_no_case(a, b);
}

std::string set_host_text(std::string_view arguments, const std::string& dll_named) {
  std::string text = "kestrune-probe set-host";
  if (!arguments.empty()) text.append(" ").append(arguments);
  if (dll_named.empty()) return text;
  // A name holding a space or another character cmd splits on is quoted. For example, "a b.dll"
  // gives set-host ... "a b.dll".
  const bool quote = dll_named.find_first_of(" \t&()^;,=") != std::string::npos;
  return text + (quote ? " \"" + dll_named + "\"" : " " + dll_named);
}

}  // namespace kestrune::probe
