// PDF rendering of the HTML page. (Skeleton.)
#include "dax_common.h"

extern "C" int generate_report_pdf(const char *, const char *) { return -1; }
