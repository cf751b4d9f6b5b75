// Bay table and ErrorInfo section. (Skeleton.)
#include "dax_audit_report_gen.h"

int audit_gather_error_line(bs_info_rec *, char *line, GPtrArray *plain) { g_ptr_array_add(plain, line); return 0; }
int audit_write_error_info(xmlTextWriterPtr, const bs_info_rec *) { return 0; }
void audit_free_bs_info(bs_info_rec *) {}
