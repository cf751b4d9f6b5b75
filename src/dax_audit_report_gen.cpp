// Report generation entry, reader, document writer and finishing. (Skeleton.)
#include <cstdlib>

#include "dax_audit_report_gen.h"

void audit_free_elem(gpointer elem) { free(elem); }
int process_audit_report(int, audit_rec *) { return -1; }
