#pragma once

// Lock contracts the compiler checks. Under clang with -Wthread-safety (the build's thread-safety
// check, cmake/QuenlithThreadSafety.cmake) a member marked GUARDED_BY(m) may be touched only with `m`
// held, and a function marked REQUIRES(m) may be called only with `m` held; GCC sees nothing. The lock
// types that carry them are `locks::BasicCheckedMutex` and its guards (checked_mutex.hpp).
//
// A lambda is checked on its own, without the locks of the function that makes it: state read inside
// one goes through a member function marked REQUIRES instead.

#if defined(__clang__)
#define QUENLITH_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUENLITH_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define CAPABILITY(name) QUENLITH_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock from construction to destruction (a guard).
#define SCOPED_CAPABILITY QUENLITH_THREAD_ANNOTATION(scoped_lockable)
// A member touched only with the lock held.
#define GUARDED_BY(lock) QUENLITH_THREAD_ANNOTATION(guarded_by(lock))
// A pointer whose target is touched only with the lock held.
#define PT_GUARDED_BY(lock) QUENLITH_THREAD_ANNOTATION(pt_guarded_by(lock))
// A function called only with the locks held (and left holding them).
#define REQUIRES(...) QUENLITH_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function called only without the locks (it takes them itself).
#define EXCLUDES(...) QUENLITH_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes the locks and returns holding them.
#define ACQUIRE(...) QUENLITH_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that lets go of locks the caller held.
#define RELEASE(...) QUENLITH_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that takes the locks when it returns `result`.
#define TRY_ACQUIRE(...) QUENLITH_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function that returns only when the calling thread holds the lock (it ends the process otherwise).
#define ASSERT_CAPABILITY(lock) QUENLITH_THREAD_ANNOTATION(assert_capability(lock))
// A function whose locking the analysis cannot follow; say why wherever it is used.
#define NO_THREAD_SAFETY_ANALYSIS QUENLITH_THREAD_ANNOTATION(no_thread_safety_analysis)
