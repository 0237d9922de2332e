// Keeps the modules loadable on glibc 2.28 (the manylinux_2_28 wheels) when they are built against
// glibc 2.34 or newer with the C++ runtime linked in (CMakeLists.txt, NORVANE_STATIC_CXX_RUNTIME).
//
// Such a static libstdc++ refers to glibc symbols that 2.28 does not have in the version the linker
// would pick: `__libc_single_threaded` (new in 2.32), and `pthread_once`, `__pthread_key_create`,
// `pthread_create` and `pthread_join` (the last two for std::thread, which the chunk reader uses),
// which moved from libpthread into libc in 2.34 and got a new version there.
// This object is linked into each module ahead of libstdc++, so those references resolve here, and
// its definitions stay private to the module:
// - `__libc_single_threaded` is always 0 ("other threads may exist"): libstdc++ then always takes its
//   atomic paths (reference counts, locale and pool locks), which are correct in every process.
// - the pthread functions forward to their glibc 2.2.5 versions, which every glibc since keeps.
// Nothing here includes <pthread.h>: the declarations below must not meet glibc's own.

extern "C" {

int norvane_pthread_once_2_2_5(void *once_control, void (*init_routine)());
int norvane_pthread_key_create_2_2_5(void *key, void (*destructor)(void *));
__asm__(".symver norvane_pthread_once_2_2_5, pthread_once@GLIBC_2.2.5");
__asm__(".symver norvane_pthread_key_create_2_2_5, __pthread_key_create@GLIBC_2.2.5");
// pthread_t is an unsigned long on Linux.
int norvane_pthread_create_2_2_5(unsigned long *thread, const void *attr, void *(*start)(void *), void *arg);
int norvane_pthread_join_2_2_5(unsigned long thread, void **result);
__asm__(".symver norvane_pthread_create_2_2_5, pthread_create@GLIBC_2.2.5");
__asm__(".symver norvane_pthread_join_2_2_5, pthread_join@GLIBC_2.2.5");

__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;

__attribute__((visibility("hidden"))) int pthread_once(void *once_control, void (*init_routine)()) {
    return norvane_pthread_once_2_2_5(once_control, init_routine);
}

__attribute__((visibility("hidden"))) int __pthread_key_create(void *key, void (*destructor)(void *)) {
    return norvane_pthread_key_create_2_2_5(key, destructor);
}

__attribute__((visibility("hidden"))) int pthread_create(unsigned long *thread, const void *attr,
                                                         void *(*start)(void *), void *arg) {
    return norvane_pthread_create_2_2_5(thread, attr, start, arg);
}

__attribute__((visibility("hidden"))) int pthread_join(unsigned long thread, void **result) {
    return norvane_pthread_join_2_2_5(thread, result);
}

}  // extern "C"
