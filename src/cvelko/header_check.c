/* Compiled as C so that a change making the public header C++-only breaks
   the build of the hardware layer itself. */
#include "cvelko/velko.h"

typedef char velko_smc_value_fits_driver_bytes[sizeof(((SMCValue*)0)->bytes) == 32 ? 1 : -1];

int velko_header_is_c(void);

int velko_header_is_c(void) {
    SMCValue value = {{0}, {0}, 0, {0}};
    PowerSample sample = {0, 0, 0, 0, -1, 0, 0};
    return (int)value.size + sample.valid;
}
