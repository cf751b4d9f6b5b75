// daxaudit send and replay. (Skeleton.)
#include "daxaudit.h"

int daxaudit_send(int, char **) { return daxaudit_fail(2, "send: not built yet"); }
int daxaudit_replay(int, char **) { return daxaudit_fail(2, "replay: not built yet"); }
