// The daxauditd executable: a thin shell over the daemon core.
int dax_auditd_main(int argc, char **argv);

int main(int argc, char **argv) { return dax_auditd_main(argc, argv); }
