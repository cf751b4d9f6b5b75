// Side-file merges. (Skeleton.)
#include "dax_audit_report_gen.h"

void audit_pull_file_info_records(gpointer, gpointer) {}
void audit_pull_file_err_info_records(gpointer, gpointer) {}
void audit_pull_push_info_records(gpointer, gpointer) {}
