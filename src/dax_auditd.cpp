// Daemon shell: start-up, signal handlers, working areas, the stylesheet link and the event
// callback. (Skeleton: filled in by the foundation work.)
#include "dax_audit.h"

audit_rec audit_record[AUDIT_MAX_TASKS];
evm_handle_t evmp;

int dax_auditd_main(int, char **) { return 0; }
