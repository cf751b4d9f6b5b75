// Benchmark driver: the daemon's file digest on the files named on the command line, printed
// like md5sum prints ("<hex>  <path>"), so that the two can be timed and compared side by side.
#include <cstdio>

#include "audit_crypto.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: digest_bench FILE...\n");
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; i++) {
        unsigned char d[16];
        if (gen_md5(argv[i], d) != 0) {
            status = 1;
            continue;
        }
        for (unsigned char b : d)
            printf("%02x", b);
        printf("  %s\n", argv[i]);
    }
    return status;
}
