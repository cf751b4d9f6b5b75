// Task end: report generation and delivery to the destinations. (Skeleton.)
#include "audit_log.h"
#include "dax_audit_proc_event.h"

int process_audit_finish(int task, audit_rec *)
{
    AUDIT_LOG(0, "Processing audit report for task<%d>", task);
    return 0;
}
