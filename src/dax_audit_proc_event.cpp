// Dispatch of audit events by type. (Skeleton.)
#include "dax_audit_proc_event.h"

int process_audit_event(int, int, audit_rec *, char *) { return 0; }
int process_audit_start(int, audit_rec *, const char *) { return 0; }
int process_audit_end(int, audit_rec *) { return 0; }
