// What Windows' own console programs write to a pipe is in the OEM code page;
// read in the ANSI one, a localized message comes out garbled. The rows are
// ping's reply in a few languages, written as ping writes it: each row whose
// letters this prefix's OEM code page holds is read back whole.
#include "core/base/win32/console_text.h"

#include <windows.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using zelk::win32::fromCodePage;
using zelk::win32::fromConsoleCodePage;

// The text in `codePage`; none when the code page lacks one of its letters.
std::optional<std::string> written(const std::wstring& text, UINT codePage) {
  BOOL lacking = FALSE;
  const int size = static_cast<int>(text.size());
  const int length =
      WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, text.data(), size, nullptr, 0, nullptr, &lacking);
  std::string bytes(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, text.data(), size, bytes.data(), length, nullptr,
                      &lacking);
  if (lacking) return std::nullopt;
  return bytes;
}

TEST(ConsoleText, APingReplyInTheOemCodePageReadsWhole) {
  if (GetOEMCP() == GetACP()) GTEST_SKIP() << "this prefix's OEM and ANSI code pages are one: " << GetACP();
  const struct {
    const char* language;
    std::wstring reply;
  } rows[] = {
      {"French", L"R\u00e9ponse de 127.0.0.1 : octets=32 temps<1ms TTL=128"},
      {"Russian",
       L"\u041e\u0442\u0432\u0435\u0442 \u043e\u0442 127.0.0.1: \u0447\u0438\u0441\u043b\u043e "
       L"\u0431\u0430\u0439\u0442=32 \u0432\u0440\u0435\u043c\u044f<1\u043c\u0441 TTL=128"},
      {"Czech", L"Odpov\u011b\u010f od 127.0.0.1: bajty=32 \u010das<1ms TTL=128"},
      {"German", L"Antwort von 127.0.0.1: Bytes=32 Zeit<1ms TTL=128"},
  };
  int garbledAsAnsi = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.language);
    const std::optional<std::string> bytes = written(row.reply, CP_OEMCP);
    if (!bytes) continue;  // not a language of this code page
    EXPECT_EQ(fromConsoleCodePage(*bytes), row.reply);
    if (fromCodePage(*bytes, CP_ACP) != row.reply) ++garbledAsAnsi;
  }
  // Else the rows would pass whichever code page is read.
  EXPECT_GT(garbledAsAnsi, 0) << "OEM " << GetOEMCP() << ", ANSI " << GetACP();
  EXPECT_EQ(fromConsoleCodePage(""), L"");
}

}  // namespace
