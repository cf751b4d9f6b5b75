// Destination paths and sign requests. (Skeleton.)
#include "dax_audit_proc_event.h"

int process_audit_dest(int, audit_rec *, const char *) { return 0; }
int process_audit_sign_file(int, const char *) { return 0; }
