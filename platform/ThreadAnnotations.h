// Clang thread-safety annotations; empty on other compilers.
#pragma once

#if defined(__clang__)
// Maps the APB_ names onto Clang's thread-safety attributes, which are checked at compile time and
// add no run-time code.
#define APB_THREAD_ANNOTATION(x) __attribute__((x))
#else
// Expands to nothing, so the arguments are dropped before the compiler sees them.
#define APB_THREAD_ANNOTATION(x)
#endif

#define APB_CAPABILITY(x) APB_THREAD_ANNOTATION(capability(x))
#define APB_SCOPED_CAPABILITY APB_THREAD_ANNOTATION(scoped_lockable)
#define APB_GUARDED_BY(x) APB_THREAD_ANNOTATION(guarded_by(x))
// Guards the data pointed to, whereas APB_GUARDED_BY guards the variable itself.
#define APB_PT_GUARDED_BY(x) APB_THREAD_ANNOTATION(pt_guarded_by(x))
#define APB_REQUIRES(...) APB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define APB_ACQUIRE(...) APB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define APB_RELEASE(...) APB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define APB_EXCLUDES(...) APB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define APB_RETURN_CAPABILITY(x) APB_THREAD_ANNOTATION(lock_returned(x))
#define APB_NO_THREAD_SAFETY_ANALYSIS APB_THREAD_ANNOTATION(no_thread_safety_analysis)
