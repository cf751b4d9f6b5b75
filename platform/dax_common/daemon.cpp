// Daemon start and stop, touch_file, strreplace, platform table. (Skeleton.)
#include "dax_common.h"

extern "C" {
static dax_settings settings = {0, "", nullptr, "", nullptr};
int daemon_start(int, char **, const char *) { return 0; }
const dax_settings *daemon_settings(void) { return &settings; }
int daemon_stop(const char *, const char *) { return 0; }
int touch_file(const char *, const char *) { return -1; }
int strreplace(const char *, const char *, char **) { return -1; }
int platform_get_id_from_pic_str(const char *) { return 0; }
const char *platform_get_name(int) { return nullptr; }
}
