/* The root prefix under which every path that the system itself names is resolved.
 * daemon_start and the CLI put --root into DAXAUDIT_ROOT; everything reads it from there,
 * through this header only. Paths that arrive inside events are never resolved. */
#ifndef DAX_ROOT_H
#define DAX_ROOT_H

#include <stdio.h>
#include <stdlib.h>

#define DAX_ROOT_ENV "DAXAUDIT_ROOT"

static inline const char *dax_root(void)
{
    const char *root = getenv(DAX_ROOT_ENV);
    return root ? root : "";
}

/* out = root + path (path absolute). Returns the length snprintf reports; the text is cut
 * and terminated when it does not fit. */
static inline int dax_root_path(char *out, unsigned long size, const char *path)
{
    return snprintf(out, size, "%s%s", dax_root(), path);
}

#endif
