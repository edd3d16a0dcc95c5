// A program with an icon resource 1 (this test carries Pyrola's resources): its windows take
// their icon from the class, and an icon given to the toolkit is not used.
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/gadgets/win32/win32_toolkit.hpp"
#include "pyrola/resources/icon.hpp"
#include "tests/unit/gadgets/win32_test_support.hpp"

namespace gadgets::win32 {
namespace {

TEST(Win32ToolkitIconResource, WindowClassCarriesTheProgramsIconOne) {
  HICON resource = ::LoadIconA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(1));
  ASSERT_NE(resource, nullptr);
  Win32Toolkit toolkit;
  toolkit.SetWindowIcon(pyrola::kIcon);
  ASSERT_NE(toolkit.OpenWindow(0, 0, 0, 230, 220, "Quelvo", 0x10CA0001), 0);
  HWND window = toolkit.WindowHandle(0);
  const auto icon = reinterpret_cast<HICON>(::GetClassLongPtrA(window, GCLP_HICON));
  EXPECT_EQ(icon, resource);
  EXPECT_EQ(::SendMessageA(window, WM_GETICON, ICON_BIG, 0), 0);
  EXPECT_EQ(testing::IconPixelsOver(icon, testing::kBackdrop),
            testing::ExpectedPixels(pyrola::kIcon));
}

}  // namespace
}  // namespace gadgets::win32
