/* PIC utility library (libpic-util.so): platform string and unit serial number kept by the
 * unit's PIC controller. C ABI. */
#ifndef DAX_PIC_UTIL_H
#define DAX_PIC_UTIL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* buf holds *len bytes; on 0 it holds a NUL-terminated platform string. */
int picUtilGetPlatformString(char *buf, uint32_t *len);
/* buf holds 60 bytes; on 0 buf[0] is the serial's length n (at most 58) and n characters
 * follow, unterminated. */
int picUtilGetSerialNum(char *buf);

#ifdef __cplusplus
}
#endif
#endif
