// daxaudit report. (Skeleton.)
#include "daxaudit.h"

int daxaudit_report(int, char **) { return daxaudit_fail(2, "report: not built yet"); }
