#ifndef CVELKO_VELKO_H
#define CVELKO_VELKO_H

/* The hardware layer: the SMC, temperature sensors, energy counters and the
   responsible-process lookup, as plain C functions. Return codes are signed
   32-bit: 0 success, -1 failure, -2 refused by the SMC, -3 size mismatch.
   Nothing here raises or prints; the one thing worth a log line (a fan mode
   that could not be put back) goes to the log given to velko_configure_state. */

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Chooses where the hardware layer reads the machine, before first use.
   sysRoot: root of the sysfs tree (NULL or "" means "/sys").
   smcEmulator: path of an SMC emulator file (NULL or "" means the real driver,
   which Linux does not have).
   Each call replaces both settings and drops any open SMC connection and
   energy subscription, so the next call starts over with the new settings.
   Returns 0. */
int velko_configure(const char* sysRoot, const char* smcEmulator);

/* Where the hardware layer remembers what it changed on the machine, so that
   it can be put back later, by this process or by the next one: a fan chip's
   own control mode before a fan was first taken manual, a battery's charge
   thresholds before they were first set. folder: an existing folder writable
   by this process (NULL or "" keeps the records in memory only). log: receives
   one line when something could not be put back as it was (NULL: no log).
   Drops any open SMC connection. Returns 0. */
int velko_configure_state(const char* folder, void (*log)(const char* message));

/* ---- SMC ---- */

/* One key's value as the SMC returned it. */
typedef struct SMCValue {
    char key[5];       /* four characters and a NUL */
    char type[5];      /* type code such as "sp78", and a NUL */
    uint32_t size;     /* valid bytes in `bytes`, at most 32 */
    uint8_t bytes[32]; /* raw value; bytes beyond `size` are zero */
} SMCValue;

/* Opens the connection if it is not open yet: 0 when open, -1 when there is
   no SMC. Every other SMC function opens it on demand. */
int32_t velko_smc_open(void);

/* Reads one key (its first four characters; a shorter key is padded with
   spaces). 0 and a filled `out`, or -1 with `out` untouched. */
int32_t velko_smc_read(const char* key, SMCValue* out);

/* Writes `len` raw bytes to a key. 0 success; -1 no connection, unknown key
   or failed call; -2 the SMC refused; -3 `len` differs from the key's size. */
int32_t velko_smc_write(const char* key, const uint8_t* bytes, uint32_t len);

/* Number of keys ("#KEY"); 0 on failure. */
uint32_t velko_smc_key_count(void);

/* The key at `index` (0-based) as four characters and a NUL; 0 or -1. */
int32_t velko_smc_key_at(uint32_t index, char out[5]);

/* The number a value stands for; NaN for an unknown type. */
double velko_smc_decode(const SMCValue* value);

/* ---- Temperature sensors ---- */

/* Fills up to `max` entries: entry i gets a NUL-terminated UTF-8 name at
   names + i * nameSize (at most nameSize bytes with the NUL) and degrees
   Celsius in values[i]. Only readings in (0, 150) are kept. Returns the
   number of entries filled, 0 on any failure. */
int32_t velko_hid_temperatures(char* names, int32_t nameSize, double* values, int32_t max);

/* ---- Energy counters ---- */

/* Average power since the previous read. */
typedef struct PowerSample {
    double cpu;     /* milliwatts */
    double gpu;     /* milliwatts */
    double ane;     /* milliwatts */
    double dram;    /* milliwatts */
    double gpuBusy; /* fraction of time the GPU was active, 0 to 1; -1 when unknown */
    int32_t valid;  /* 1 when the fields hold a measurement, 0 when all are zero */
    double seconds; /* the interval the measurement covers; 0 when not valid */
} PowerSample;

/* 0 when the energy counters are followed (now or already), -1 when there
   are none to follow (or none this process may read). */
int32_t velko_power_open(void);

/* One measurement since the previous call; `valid` 0 when there is none,
   including calls 50 ms or less after the previous one. Not for concurrent
   use from several threads. */
PowerSample velko_power_read(void);

/* Counters this process may not read itself (a zone's energy_uj is root-only on current
   kernels) are asked of `reader`, which gets the zones' names ("intel-rapl:0:1") and, for
   each it could read, sets values[i] in microjoules and known[i] to 1. NULL reads only
   what this process may. Takes effect at the next subscription (velko_power_open). */
typedef void (*velko_counter_reader)(const char* const* zones, uint64_t* values, int32_t* known,
                                     int32_t count);
void velko_power_set_counter_reader(velko_counter_reader reader);

/* The energy counter of one powercap zone under the configured sys root, in microjoules.
   `zone` must be a zone's own name ("intel-rapl:0" or "intel-rapl:0:1"), nothing else.
   Returns 1 with *value set when it can be read, else 0. */
int32_t velko_power_zone_counter(const char* zone, uint64_t* value);

/* ---- Processes ---- */

/* The process responsible for `pid` (the app that launched it), or -1 when
   the system has no such notion (as on Linux). */
pid_t velko_responsible_pid(pid_t pid);

#ifdef __cplusplus
}
#endif

#endif
