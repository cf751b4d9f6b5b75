/* Shared platform definitions: the product-name and unit-serial steps of a task start, on top
 * of the device platform libraries. */
#ifndef DAX_PLATFORM_DEFS_H
#define DAX_PLATFORM_DEFS_H

#include "dax_common.h"
#include "pic_util.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PLATFORM_STR_LEN 50
#define PLATFORM_SERIAL_LEN 60

/* The product name of the unit's platform, or "Unknown". Owned by the platform library. */
const char *get_product_name(void);
/* The unit serial number (cached once obtained), or NULL when it is not available. */
const char *get_unit_serial(void);

#ifdef __cplusplus
}
#endif
#endif
