// Fontconfig, pango and GTK keep their caches and type data until the process ends; the
// leak checker is told to ignore what they hold at exit.
extern "C" const char* __lsan_default_suppressions();  // NOLINT(bugprone-reserved-identifier)

extern "C" const char* __lsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier)
  return "leak:libfontconfig.so\n";
}
