// Marks the functions that libkeb exports. Everything else in the library is
// built with hidden visibility.
#pragma once

#if defined(KEB_BUILDING_LIBRARY)
#define KEB_EXPORT __attribute__((visibility("default")))
#else
#define KEB_EXPORT
#endif

#ifdef __cplusplus
#define KEB_BEGIN_DECLS extern "C" {
#define KEB_END_DECLS }
#else
#define KEB_BEGIN_DECLS
#define KEB_END_DECLS
#endif
