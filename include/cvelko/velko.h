#ifndef CVELKO_VELKO_H
#define CVELKO_VELKO_H

#ifdef __cplusplus
extern "C" {
#endif

/* Chooses where the hardware layer reads the machine, before first use.
   sysRoot: root of the sysfs tree (NULL keeps "/sys").
   smcEmulator: path of an SMC emulator file (NULL keeps the real driver).
   Returns 0. */
int velko_configure(const char *sysRoot, const char *smcEmulator);

#ifdef __cplusplus
}
#endif

#endif
