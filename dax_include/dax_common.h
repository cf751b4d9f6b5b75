/* Common platform library (libdax_common.so): daemon start and stop, file touching, character
 * replacement, HTML and PDF rendering of reports, and platform identification. C ABI. */
#ifndef DAX_COMMON_H
#define DAX_COMMON_H

#ifdef __cplusplus
extern "C" {
#endif

/* The daemon's settings, parsed from its command line by daemon_start. */
struct dax_settings {
    int foreground;
    const char *root;            /* root prefix, "" for none */
    const char *log_file;        /* NULL: syslog, or stderr in the foreground */
    const char *passphrase_file; /* never NULL after daemon_start */
    const char *event_group;     /* NULL: none */
};

/* Parses the settings (exits 0 on --help/--version, 2 on a bad option), detaches unless
 * --foreground, and writes the pid file under an exclusive lock (exits 1 when another
 * instance holds it). pidfile is resolved under the root prefix. */
int daemon_start(int argc, char **argv, const char *pidfile);
const struct dax_settings *daemon_settings(void);
/* Logs its tag and removes the pid file. Async-signal-safe. */
int daemon_stop(const char *tag, const char *pidfile);
/* In a forked child of the daemon: lets go of the pid file (its lock stays with the daemon)
 * so that the child never holds the lock after the daemon ended and never removes the file. */
void daemon_forget_in_child(void);

/* Creates the empty file dir/file if it does not exist. 0 on success. */
int touch_file(const char *dir, const char *file);
/* *out becomes a newly allocated copy of text with every character of set replaced by '_'
 * (or stays NULL on failure). 0 on success. */
int strreplace(const char *text, const char *set, char **out);

/* Renders the XML report through the stylesheet into html_path. 0 on success. */
int generate_report_html(const char *xslt_path, const char *xml_path, const char *html_path);
/* Lays the HTML page out as an A4 PDF. 0 on success. */
int generate_report_pdf(const char *html_path, const char *pdf_path);

int platform_get_id_from_pic_str(const char *pic_str);
/* Owned by the library; NULL when the id has no name. */
const char *platform_get_name(int id);

#ifdef __cplusplus
}
#endif
#endif
