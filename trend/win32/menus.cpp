/*
 * Turns App's menu descriptions into a Win32 menu bar and an accelerator table, and maps each
 * command to one WM_COMMAND number and back. CommandNumber packs a command's id and index into a
 * WORD. BuildMenuBar and BuildAccelerators both call it and skip items whose command does not fit,
 * so a click on an item and its shortcut reach the window as the same number, which CommandOf
 * decodes. ShortcutText gives the text shown after the item's tab, and Accelerator gives the key
 * the table matches.
 */
#include "trend/win32/menus.hpp"

#include <cctype>

#include "trend/win32/utf.hpp"

namespace trend::win32 {
namespace {

// Below this the numbers are the system's (IDOK ...), and each command has 256 indices.
constexpr int kFirstCommand = 0x100;
constexpr int kIndices = 256;
// Ids above kBoard are refused in both directions.
constexpr int kLastId = static_cast<int>(CommandId::kBoard);

bool IsLetterOrDigit(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

std::optional<WORD> CommandNumber(const Command& command) {
  const int id = static_cast<int>(command.id);
  if (id < 0 || id > kLastId || command.index < 0 || command.index >= kIndices) {
    return std::nullopt;
  }
  // For example, id 2 with index 3 gives 0x100 + 2 * 256 + 3 = 0x303.
  return static_cast<WORD>(kFirstCommand + id * kIndices + command.index);
}

std::optional<Command> CommandOf(WORD number) {
  const int offset = static_cast<int>(number) - kFirstCommand;
  // Decoding 0x303: the offset is 0x203, so the id is 515 / 256 = 2 and the index is 515 % 256 =
  // 3. Numbers below 0x100 give a negative offset and are refused.
  if (offset < 0 || offset / kIndices > kLastId) return std::nullopt;
  return Command{static_cast<CommandId>(offset / kIndices), offset % kIndices};
}

std::wstring ShortcutText(const Shortcut& shortcut) {
  std::wstring key;
  switch (shortcut.key) {
    case Shortcut::Key::kNone: return {};
    case Shortcut::Key::kChar:
      // The letter is shown as a capital, so 'r' reads "R". A sign such as '+' is unchanged by
      // toupper.
      key = Widen(std::string(
          1, static_cast<char>(std::toupper(static_cast<unsigned char>(shortcut.character)))));
      break;
    case Shortcut::Key::kSpace: key = L"Space"; break;
    case Shortcut::Key::kLeft: key = L"Left"; break;
    case Shortcut::Key::kRight: key = L"Right"; break;
    case Shortcut::Key::kPageUp: key = L"PgUp"; break;
    case Shortcut::Key::kPageDown: key = L"PgDn"; break;
    case Shortcut::Key::kHome: key = L"Home"; break;
    case Shortcut::Key::kEnd: key = L"End"; break;
  }
  return shortcut.ctrl ? L"Ctrl+" + key : key;
}

std::optional<ACCEL> Accelerator(const Shortcut& shortcut, WORD command) {
  ACCEL accel{};
  accel.cmd = command;
  // Most keys are virtual keys with optional Ctrl. The kChar branches below may change these
  // flags.
  accel.fVirt = FVIRTKEY | (shortcut.ctrl ? FCONTROL : 0);
  switch (shortcut.key) {
    case Shortcut::Key::kNone: return std::nullopt;
    case Shortcut::Key::kChar: {
      const char c = shortcut.character;
      if (IsLetterOrDigit(c)) {
        // A letter's key is its capital, whatever the state of Shift and Caps Lock.
        accel.key = static_cast<WORD>(std::toupper(static_cast<unsigned char>(c)));
      } else if (!shortcut.ctrl) {
        // A sign as typed, on whatever key the keyboard's layout has it.
        accel.fVirt = 0;
        // Without FVIRTKEY the key is a character code, matched against the typed character. Shift
        // is then implied by the character itself, whatever the layout.
        accel.key = static_cast<WORD>(static_cast<unsigned char>(c));
      } else {
        // Ctrl with a sign: the key that types it on this layout, with Shift where it needs it.
        const SHORT scan = ::VkKeyScanW(static_cast<WCHAR>(static_cast<unsigned char>(c)));
        // VkKeyScanW returns -1 when no key on the current layout types the character, and then
        // the shortcut gets no entry. Otherwise the low byte is the virtual key and the 0x100 bit
        // means Shift is needed.
        if (scan == -1) return std::nullopt;
        accel.key = static_cast<WORD>(scan & 0xFF);
        if (scan & 0x100) accel.fVirt |= FSHIFT;
      }
      break;
    }
    case Shortcut::Key::kSpace: accel.key = VK_SPACE; break;
    case Shortcut::Key::kLeft: accel.key = VK_LEFT; break;
    case Shortcut::Key::kRight: accel.key = VK_RIGHT; break;
    case Shortcut::Key::kPageUp: accel.key = VK_PRIOR; break;
    case Shortcut::Key::kPageDown: accel.key = VK_NEXT; break;
    case Shortcut::Key::kHome: accel.key = VK_HOME; break;
    case Shortcut::Key::kEnd: accel.key = VK_END; break;
  }
  return accel;
}

HMENU BuildMenuBar(const std::vector<Menu>& menus) {
  HMENU bar = ::CreateMenu();
  if (!bar) return nullptr;
  for (const Menu& menu : menus) {
    HMENU popup = ::CreatePopupMenu();
    // If a popup cannot be made, that whole menu is left off the bar.
    if (!popup) continue;
    // Indexing by i keeps separator positions tied to menu.items. A skipped item also skips any
    // separator meant to follow it.
    for (std::size_t i = 0; i < menu.items.size(); ++i) {
      const MenuItem& item = menu.items[i];
      const auto number = CommandNumber(item.command);
      if (!number) continue;
      std::wstring text = Widen(item.label);
      if (const std::wstring keys = ShortcutText(item.shortcut); !keys.empty()) {
        // Text after a tab is shown in the menu's shortcut column.
        text += L"\t" + keys;
      }
      MENUITEMINFOW info{};
      info.cbSize = sizeof info;
      info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING;
      info.fType = MFT_STRING | (item.radio ? MFT_RADIOCHECK : 0);
      info.fState = (item.checked ? MFS_CHECKED : MFS_UNCHECKED) |
                    (item.enabled ? MFS_ENABLED : MFS_DISABLED);
      info.wID = *number;
      info.dwTypeData = text.data();
      ::InsertMenuItemW(popup, ::GetMenuItemCount(popup), TRUE, &info);
      for (std::size_t after : menu.separators_after) {
        if (after == i) {
          ::AppendMenuW(popup, MF_SEPARATOR, 0, nullptr);
          break;
        }
      }
    }
    const std::wstring label = Widen(menu.label);
    ::AppendMenuW(bar, MF_POPUP | MF_STRING, reinterpret_cast<UINT_PTR>(popup), label.c_str());
  }
  return bar;
}

HACCEL BuildAccelerators(const std::vector<Menu>& menus) {
  std::vector<ACCEL> table;
  for (const Menu& menu : menus) {
    for (const MenuItem& item : menu.items) {
      const auto number = CommandNumber(item.command);
      if (!number) continue;
      if (const auto accel = Accelerator(item.shortcut, *number)) table.push_back(*accel);
    }
  }
  // The window checks for null before translating keys, so no table is made when no item has a
  // shortcut.
  if (table.empty()) return nullptr;
  return ::CreateAcceleratorTableW(table.data(), static_cast<int>(table.size()));
}

}  // namespace trend::win32
