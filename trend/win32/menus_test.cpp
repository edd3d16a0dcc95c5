// The menu bar and the shortcuts made from App's menus, read back through the system.
#include "trend/win32/menus.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace trend::win32 {
namespace {

using Key = Shortcut::Key;

// Indices 0, 1 and 255 are the first, second and last of each command's 256. Sorting the numbers
// and looking for adjacent equal ones finds any two commands that share a number.
TEST(CommandNumberTest, EveryCommandHasANumberThatLeadsBackToIt) {
  std::vector<WORD> seen;
  for (int id = 0; id <= static_cast<int>(CommandId::kBoard); ++id) {
    for (int index : {0, 1, 255}) {
      const Command command{static_cast<CommandId>(id), index};
      const auto number = CommandNumber(command);
      ASSERT_TRUE(number) << id << "/" << index;
      EXPECT_EQ(CommandOf(*number), command) << id << "/" << index;
      seen.push_back(*number);
    }
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "two share a number";
  // 256 and -1 fall outside the indices, IDOK lies below the first command, and 0xFFFF lies beyond
  // the last id.
  EXPECT_FALSE(CommandNumber({CommandId::kBoard, 256}));
  EXPECT_FALSE(CommandNumber({CommandId::kBoard, -1}));
  EXPECT_FALSE(CommandOf(IDOK));
  EXPECT_FALSE(CommandOf(0xFFFF));
}

TEST(ShortcutTest, TextAndKeyOfEachKind) {
  struct Case {
    Shortcut shortcut;
    const wchar_t* text;
    BYTE flags;
    WORD key;
  };
  // Letters, digits and named keys use FVIRTKEY, adding FCONTROL with Ctrl. An unmodified '+' has
  // flags 0 because it is matched as a typed character. Ctrl+r expects the key 'R', its capital.
  const Case cases[] = {
      {{Key::kChar, 'r', true}, L"Ctrl+R", FVIRTKEY | FCONTROL, 'R'},
      {{Key::kChar, '3', false}, L"3", FVIRTKEY, '3'},
      {{Key::kChar, '+', false}, L"+", 0, '+'},  // as typed, on any layout
      {{Key::kSpace, 0, false}, L"Space", FVIRTKEY, VK_SPACE},
      {{Key::kLeft, 0, false}, L"Left", FVIRTKEY, VK_LEFT},
      {{Key::kRight, 0, true}, L"Ctrl+Right", FVIRTKEY | FCONTROL, VK_RIGHT},
      {{Key::kPageUp, 0, false}, L"PgUp", FVIRTKEY, VK_PRIOR},
      {{Key::kPageDown, 0, false}, L"PgDn", FVIRTKEY, VK_NEXT},
      {{Key::kHome, 0, false}, L"Home", FVIRTKEY, VK_HOME},
      {{Key::kEnd, 0, false}, L"End", FVIRTKEY, VK_END},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShortcutText(c.shortcut), c.text);
    const auto accel = Accelerator(c.shortcut, 0x123);
    ASSERT_TRUE(accel) << c.text;
    EXPECT_EQ(accel->fVirt, c.flags) << c.text;
    EXPECT_EQ(accel->key, c.key) << c.text;
    EXPECT_EQ(accel->cmd, 0x123) << c.text;
  }
  // A value-initialised Shortcut must give neither text nor an accelerator entry.
  EXPECT_EQ(ShortcutText({}), L"");
  EXPECT_FALSE(Accelerator({}, 0x123));
}

std::vector<Menu> SomeMenus() {
  // separators_after {2} puts a separator after the third item, Save picture, so the separator
  // becomes position 3 of the menu's five.
  Menu file{"&File", {}, {2}};
  file.items = {{"&Open...", {CommandId::kOpen}, {Key::kChar, 'o', true}},
                {"&Record...", {CommandId::kRecord}, {Key::kChar, 'r', true}},
                {"Save &picture...", {CommandId::kSavePicture}, {Key::kChar, 's', true}},
                {"&Quit", {CommandId::kQuit}, {Key::kChar, 'q', true}}};
  Menu view{"&View", {}, {}};
  // The two span items are radio items, and only "1 min" is checked. The last item has no shortcut
  // and is disabled, and it is the one item the accelerator test expects to be missing.
  view.items = {{"10 s", {CommandId::kSpan, 0}, {Key::kChar, '1', false}, true, false},
                {"1 min", {CommandId::kSpan, 1}, {Key::kChar, '2', false}, true, true},
                {"Show the &board", {CommandId::kShowBoard}, {}, false, false, false}};
  return {file, view};
}

std::wstring ItemText(HMENU menu, UINT position) {
  wchar_t text[128] = L"";
  ::GetMenuStringW(menu, position, text, 128, MF_BYPOSITION);
  return text;
}

TEST(MenuBarTest, HoldsEveryItemWithItsShortcutStateAndSeparators) {
  HMENU bar = BuildMenuBar(SomeMenus());
  ASSERT_NE(bar, nullptr);
  ASSERT_EQ(::GetMenuItemCount(bar), 2);
  EXPECT_EQ(ItemText(bar, 0), L"&File");
  EXPECT_EQ(ItemText(bar, 1), L"&View");

  HMENU file = ::GetSubMenu(bar, 0);
  ASSERT_EQ(::GetMenuItemCount(file), 5);  // four items and the separator after the third
  EXPECT_EQ(ItemText(file, 0), L"&Open...\tCtrl+O");
  EXPECT_EQ(ItemText(file, 2), L"Save &picture...\tCtrl+S");
  EXPECT_TRUE(::GetMenuState(file, 3, MF_BYPOSITION) & MF_SEPARATOR);
  EXPECT_EQ(ItemText(file, 4), L"&Quit\tCtrl+Q");
  // GetMenuItemID returns the item's wID, which must decode back to the Quit command.
  EXPECT_EQ(CommandOf(static_cast<WORD>(::GetMenuItemID(file, 4))), (Command{CommandId::kQuit}));

  HMENU view = ::GetSubMenu(bar, 1);
  ASSERT_EQ(::GetMenuItemCount(view), 3);
  struct Expected {
    const wchar_t* text;
    Command command;
    bool radio, checked, enabled;
  };
  const Expected expected[] = {
      {L"10 s\t1", {CommandId::kSpan, 0}, true, false, true},
      {L"1 min\t2", {CommandId::kSpan, 1}, true, true, true},
      {L"Show the &board", {CommandId::kShowBoard}, false, false, false},
  };
  for (UINT i = 0; i < 3; ++i) {
    const Expected& e = expected[i];
    wchar_t text[128] = L"";
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING;
    info.dwTypeData = text;
    info.cch = 128;
    // TRUE means i is a position, and cch gives the buffer's size so the label can be copied.
    ASSERT_TRUE(::GetMenuItemInfoW(view, i, TRUE, &info));
    EXPECT_STREQ(text, e.text);
    EXPECT_EQ(CommandOf(static_cast<WORD>(info.wID)), e.command) << i;
    EXPECT_EQ((info.fType & MFT_RADIOCHECK) != 0, e.radio) << i;
    EXPECT_EQ((info.fState & MFS_CHECKED) != 0, e.checked) << i;
    EXPECT_EQ((info.fState & MFS_DISABLED) == 0, e.enabled) << i;
  }
  ::DestroyMenu(bar);
}

TEST(MenuBarTest, AcceleratorsRunTheSameCommandsAsTheItems) {
  HACCEL table = BuildAccelerators(SomeMenus());
  ASSERT_NE(table, nullptr);
  // With no buffer, CopyAcceleratorTableW returns the entry count, which sizes the vector for the
  // second call.
  std::vector<ACCEL> entries(static_cast<std::size_t>(::CopyAcceleratorTableW(table, nullptr, 0)));
  ::CopyAcceleratorTableW(table, entries.data(), static_cast<int>(entries.size()));
  ::DestroyAcceleratorTable(table);
  // Four File shortcuts and two View shortcuts, in item order: entry 0 is Open, with 'o' raised to
  // 'O', and entry 5 is "1 min" on '2'.
  ASSERT_EQ(entries.size(), 6u);  // every item but the one without a shortcut
  EXPECT_EQ(entries[0].key, 'O');
  EXPECT_EQ(CommandOf(entries[0].cmd), (Command{CommandId::kOpen}));
  EXPECT_EQ(entries[5].key, '2');
  EXPECT_EQ(CommandOf(entries[5].cmd), (Command{CommandId::kSpan, 1}));

  // No menus means no table.
  EXPECT_EQ(BuildAccelerators({}), nullptr);
}

}  // namespace
}  // namespace trend::win32
