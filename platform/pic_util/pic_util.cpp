// PIC utility stand-in. (Skeleton.)
#include "pic_util.h"

extern "C" {
int picUtilGetPlatformString(char *, uint32_t *) { return -1; }
int picUtilGetSerialNum(char *) { return -1; }
}
