// HTML rendering of reports. (Skeleton.)
#include "dax_common.h"

extern "C" int generate_report_html(const char *, const char *, const char *) { return -1; }
