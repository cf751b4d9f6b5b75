// Destination table and SegmentInfo section. (Skeleton.)
#include "dax_audit_report_gen.h"

void audit_file_segment_line(audit_seg_table *, char *line, GPtrArray *plain) { g_ptr_array_add(plain, line); }
int audit_reallocate_seg_info(audit_seg_table *) { return -1; }
int audit_write_segment_info(xmlTextWriterPtr, const audit_seg_table *) { return 0; }
void audit_free_seg_table(audit_seg_table *) {}
