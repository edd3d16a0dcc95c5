// The window's menu bar and keyboard shortcuts, both made from App::Menus(): each command is one
// WM_COMMAND number, whether it comes from the menu or from a key.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "trend/app.hpp"

namespace trend::win32 {

// The WM_COMMAND number of a command, and back. Nothing for an index that does not fit.
std::optional<WORD> CommandNumber(const Command& command);
std::optional<Command> CommandOf(WORD number);

// As the menu shows a shortcut after the item's label: "Ctrl+R", "Space", "Left", "+".
std::wstring ShortcutText(const Shortcut& shortcut);
// The accelerator table's entry for a shortcut; nothing for none.
std::optional<ACCEL> Accelerator(const Shortcut& shortcut, WORD command);

// A menu bar of the menus' items, each labelled "label\tshortcut". The caller owns it (a
// window's menu is destroyed with the window).
HMENU BuildMenuBar(const std::vector<Menu>& menus);
// Every item's shortcut, or nothing when no item has one. The caller destroys it.
HACCEL BuildAccelerators(const std::vector<Menu>& menus);

}  // namespace trend::win32
