// Sends this program's calls to a function it imports from a DLL elsewhere, for the life of the
// object: every call into a DLL goes through the program's import address table, whose slots
// this rewrites. Lets a test stand in for what the system does in conditions it cannot make,
// such as a driver that ignores cancels or an older loader.
#pragma once

#include <windows.h>

#include <cstring>
#include <vector>

namespace hidsys::testing {

class ImportPatch {
 public:
  ImportPatch(const char* dll, const char* function, const void* replacement)
      : slots_(Slots(dll, function)) {
    for (void** slot : slots_) originals_.push_back(Swap(slot, replacement));
  }
  ~ImportPatch() {
    for (std::size_t i = 0; i < slots_.size(); ++i) Swap(slots_[i], originals_[i]);
  }
  ImportPatch(const ImportPatch&) = delete;
  ImportPatch& operator=(const ImportPatch&) = delete;

  // False when the program does not import the function: none of its calls can reach it.
  bool applied() const { return !slots_.empty(); }
  // What the calls reached before; null when not applied.
  const void* original() const { return originals_.empty() ? nullptr : originals_.front(); }

 private:
  static std::vector<void**> Slots(const char* dll, const char* function) {
    auto* base = reinterpret_cast<BYTE*>(::GetModuleHandleA(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    std::vector<void**> slots;
    for (auto* entry =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         entry->Name != 0; ++entry) {
      if (::lstrcmpiA(reinterpret_cast<const char*>(base + entry->Name), dll) != 0) continue;
      const auto* names =
          reinterpret_cast<const IMAGE_THUNK_DATA*>(base + entry->OriginalFirstThunk);
      auto* addresses = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
      for (; names->u1.AddressOfData != 0; ++names, ++addresses) {
        if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
        const auto* by_name =
            reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
        if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) == 0) {
          slots.push_back(reinterpret_cast<void**>(&addresses->u1.Function));
        }
      }
    }
    return slots;
  }

  static const void* Swap(void** slot, const void* target) {
    DWORD protection = 0;
    ::VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection);
    const void* previous = *slot;
    *slot = const_cast<void*>(target);
    ::VirtualProtect(slot, sizeof *slot, protection, &protection);
    return previous;
  }

  std::vector<void**> slots_;
  std::vector<const void*> originals_;
};

}  // namespace hidsys::testing
