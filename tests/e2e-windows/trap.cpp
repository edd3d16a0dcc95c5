// Stands for a DLL planted beside a program under the name of one it uses: once loaded, it ends
// the process with exit code 77, before the program can show a window.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) ::TerminateProcess(::GetCurrentProcess(), 77);
  return TRUE;
}
