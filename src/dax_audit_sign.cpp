// File digest, signature file and the signing key's pass phrase. (Skeleton.)
#include "dax_audit_utils.h"

int gen_md5(const char *, unsigned char *) { return 1; }
int sign_report(const char *, const unsigned char *) { return -1; }
int audit_passphrase_load(const char *) { return 0; }
const char *audit_passphrase(void) { return nullptr; }
void audit_passphrase_wipe(void) {}
