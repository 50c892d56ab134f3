// Leak checking in sanitizer builds of programs that show pages: the font stack and the
// JavaScript engine keep process-lifetime data that they never free. Only libraries that never
// call back into our code are named, so a leak of ours is still reported.

extern "C" const char* __lsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier)
  return "leak:libfontconfig.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libexpat.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n";
}
