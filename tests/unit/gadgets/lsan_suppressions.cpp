// FLTK's fonts come through Xft and fontconfig, which keep what they load for the life of the
// process; LeakSanitizer would report it at exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libXft.so\n";
}
