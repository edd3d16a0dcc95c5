// Stands for a DLL planted beside a program under the name of a system library.
extern "C" __declspec(dllexport) int Planted() { return 1; }
