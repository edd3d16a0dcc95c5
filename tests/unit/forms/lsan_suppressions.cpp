// fontconfig keeps the patterns of the fonts FLTK opened until the process ends, and FLTK never
// releases them; LeakSanitizer would count them against the tests of windows.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
