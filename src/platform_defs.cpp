// Product name and unit serial steps of a task start. (Skeleton.)
#include "platform_defs.h"

const char *get_product_name(void) { return "Unknown"; }
const char *get_unit_serial(void) { return nullptr; }
