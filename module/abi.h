// Export conventions of the library.
//
// Every symbol the host sees carries an explicit assembler name, because the
// host protocol uses names with dots, colons and angle brackets. clang passes
// such a name through as it is; gcc writes it into its assembly text verbatim,
// so there it needs quotes.
#pragma once

#if defined(__clang__)
#define ZINTO_NAME(text) __asm__(text)
#else
#define ZINTO_NAME(text) __asm__("\"" text "\"")
#endif

// Host protocol: GLOBAL binding, default visibility.
#define ZINTO_EXPORT __attribute__((visibility("default")))
// Shared helpers: WEAK binding, default visibility.
#define ZINTO_WEAK __attribute__((visibility("default"), weak))

#define ZINTO_INLINE inline __attribute__((always_inline))
#define ZINTO_NOINLINE __attribute__((noinline))

// Module ids: 32 lower-case hex digits, the names of the module entries.
#define ZINTO_MODULE_FLATTEN "392b7b32333743504166fb9ca0945a4b"
#define ZINTO_MODULE_CONVERT "e6ab3f957f2022d40db671289fd01a1e"
