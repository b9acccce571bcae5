// The player reads its JSON with Qt 5.15, whose parser keeps no hold of the
// earlier array or object value of a key given twice in one object
// ({"a":[1],"a":[2]}) and never frees it. That leak is the library's, so the
// harnesses of the player's readers leave out the leaks allocated inside
// libQt5Core; the project's own allocations stay checked.
extern "C" const char *__lsan_default_suppressions() { return "leak:libQt5Core.so\n"; }
