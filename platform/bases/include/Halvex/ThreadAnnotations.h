// ThreadAnnotations: clang's thread-safety attributes behind short macros.
//
// With clang and -Wthread-safety the compiler checks that members marked
// HALVEX_GUARDED_BY are only touched with their lock held. Other compilers
// see empty macros.

#ifndef HALVEX_THREAD_ANNOTATIONS_H_
#define HALVEX_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define HALVEX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HALVEX_THREAD_ANNOTATION(x)
#endif

#define HALVEX_CAPABILITY(name) HALVEX_THREAD_ANNOTATION(capability(name))
#define HALVEX_SCOPED_CAPABILITY HALVEX_THREAD_ANNOTATION(scoped_lockable)
#define HALVEX_GUARDED_BY(x) HALVEX_THREAD_ANNOTATION(guarded_by(x))
#define HALVEX_PT_GUARDED_BY(x) HALVEX_THREAD_ANNOTATION(pt_guarded_by(x))
#define HALVEX_ACQUIRE(...) \
  HALVEX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define HALVEX_RELEASE(...) \
  HALVEX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define HALVEX_TRY_ACQUIRE(...) \
  HALVEX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define HALVEX_REQUIRES(...) \
  HALVEX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define HALVEX_EXCLUDES(...) \
  HALVEX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define HALVEX_NO_THREAD_SAFETY_ANALYSIS \
  HALVEX_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // HALVEX_THREAD_ANNOTATIONS_H_
