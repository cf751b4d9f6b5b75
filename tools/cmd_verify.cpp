// daxaudit verify and keygen. (Skeleton.)
#include "daxaudit.h"

int daxaudit_verify(int, char **) { return daxaudit_fail(2, "verify: not built yet"); }
int daxaudit_keygen(int, char **) { return daxaudit_fail(2, "keygen: not built yet"); }
