// Compiled only into a module built against an older C library (see
// VELMORA_SYSROOT in CMakeLists.txt). The C++ runtime linked into it reads
// glibc's __libc_single_threaded (glibc 2.32 and later) to skip atomic
// reference counting while a process has one thread. Older C libraries do not
// define it, so the module defines its own copy, hidden from every other
// library: zero says "more than one thread may run", which keeps every
// reference count atomic and is always correct; the worker pool makes the
// process multi-threaded anyway.
extern "C" {
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;
}
