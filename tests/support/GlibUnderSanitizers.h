#pragma once
// GLib, GIO and libsecret are not built with the sanitizers: their hand-offs between their own
// threads look like races to ThreadSanitizer, and GIO's process-lifetime bus singletons look like
// leaks to LeakSanitizer. Include this header in exactly one file of a test executable that
// drives GLib; the sanitizer runtimes call these hooks at start.

extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "called_from_lib:libsecret-1.so.0\n"
           "race:libglib-2.0.so.0\n"
           "race:libgio-2.0.so.0\n"
           "race:libgobject-2.0.so.0\n"
           "race:libsecret-1.so.0\n";
}

// With the fast unwinder a GIO allocation often shows only as g_malloc0 in libglib.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgio-2.0.so.0\n"
           "leak:libglib-2.0.so.0\n";
}
