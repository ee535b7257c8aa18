#ifndef VQZ_VERSION_H
#define VQZ_VERSION_H

#ifdef __cplusplus
extern "C" {
#endif

/* The motion library's version text, "3.1.6": static storage, the same pointer on every call; the caller
 * neither frees nor changes it. Any thread. */
const char* vqz_version(void);

#ifdef __cplusplus
}
#endif

#endif /* VQZ_VERSION_H */
