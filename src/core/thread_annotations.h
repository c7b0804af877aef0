// Lock rules the compiler checks. Under clang these expand to its thread-safety attributes
// and `-Wthread-safety` proves, function by function, that guarded data is touched only
// with its lock held (scripts/check-thread-safety.sh runs that analysis over src/); under
// other compilers they expand to nothing.
//
//   GUARDED_BY(mu)       the member is read and written only while `mu` is held
//   PT_GUARDED_BY(mu)    what the pointer member points to is, likewise
//   REQUIRES(mu)         the caller holds `mu` (exclusively)
//   REQUIRES_SHARED(mu)  the caller holds `mu` at least shared
//   EXCLUDES(mu)         the caller does not hold `mu` (the function takes it)
//   ACQUIRE / RELEASE    the function takes / gives back the lock (or, without argument,
//                        the object's own capability)
//   CAPABILITY, SCOPED_CAPABILITY   mark a lock type and a guard type (core/mutex.h)
//
// The analysis sees only locks of annotated types: data guarded this way is guarded by a
// Mutex (core/mutex.h), not by a bare std::mutex.
#pragma once

#if defined(__clang__)
#define CV_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define CV_THREAD_ANNOTATION_(x)
#endif

#define CAPABILITY(x) CV_THREAD_ANNOTATION_(capability(x))
#define SCOPED_CAPABILITY CV_THREAD_ANNOTATION_(scoped_lockable)
#define GUARDED_BY(x) CV_THREAD_ANNOTATION_(guarded_by(x))
#define PT_GUARDED_BY(x) CV_THREAD_ANNOTATION_(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) CV_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) CV_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#define REQUIRES(...) CV_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) CV_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) CV_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) CV_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) CV_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) CV_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CV_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) CV_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) CV_THREAD_ANNOTATION_(assert_capability(x))
#define RETURN_CAPABILITY(x) CV_THREAD_ANNOTATION_(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS CV_THREAD_ANNOTATION_(no_thread_safety_analysis)
