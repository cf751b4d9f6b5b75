// Record element writer. (Skeleton.)
#include "dax_audit_report_gen.h"

void process_audit_record(gpointer, gpointer) {}
void write_audit_record(GQuark, gpointer, gpointer) {}
