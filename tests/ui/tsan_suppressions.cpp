// Under ThreadSanitizer: pango sets fontconfig up on a glib thread of its own, which the sanitizer
// cannot follow (neither library is built with it), so it reports the font look-ups of the window
// thread against that thread. Reports inside those two libraries are theirs, not ours; every
// other report still fails the test. Other builds never read this.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libfontconfig.so.1\n"
         "race:libpangoft2-1.0.so.0\n";
}
