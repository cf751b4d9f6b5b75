/* Rate limit for log lines that outside input can cause in bulk (a sender's refused connections
 * or dropped events, a document's library messages), shared by our event-manager client and
 * the daemon. Per key (a user, a kind of line), the first lines of an interval are logged and
 * the rest only counted; when the interval ends, one line says how many were held back. One
 * flood then costs a few lines per interval, and it cannot push another sender's lines, or the
 * genuine level-4 and level-5 lines, out of a journal that limits the service as a whole.
 * Header only and C++ only: no state of its own, nothing for the outside components' ABI. */
#ifndef DAX_LOG_LIMIT_H
#define DAX_LOG_LIMIT_H

#ifdef __cplusplus
#include <stdint.h>

/* Keys places; a key that finds none takes the place whose interval began first, ending that
 * interval early (its count is said then). interval_ms <= 0: an interval never ends by itself,
 * only by end_all (a document's messages, counted until it is read). say(key, suppressed) logs
 * the line of an interval that held lines back. */
template <int Keys> struct dax_log_limit {
    struct place {
        bool used;
        uint64_t key;
        int64_t start_ms;
        unsigned logged;
        uint64_t suppressed;
    };
    place places[Keys] = {};
    unsigned burst = 5;
    int64_t interval_ms = 30000;

    template <typename Say> void end(place &p, Say &&say)
    {
        if (p.used && p.suppressed) say(p.key, p.suppressed);
        p = place{};
    }
    /* Ends every interval that is over by now. */
    template <typename Say> void end_due(int64_t now_ms, Say &&say)
    {
        if (interval_ms <= 0) return;
        for (place &p : places)
            if (p.used && now_ms - p.start_ms >= interval_ms) end(p, say);
    }
    template <typename Say> void end_all(Say &&say)
    {
        for (place &p : places) end(p, say);
    }
    /* Whether a line of key gets logged now; otherwise it is counted. */
    template <typename Say> bool admit(uint64_t key, int64_t now_ms, Say &&say)
    {
        end_due(now_ms, say);
        place *at = nullptr;
        for (place &p : places)
            if (p.used && p.key == key) at = &p;
        if (!at) {
            at = &places[0];
            for (place &p : places) {
                if (!p.used) {
                    at = &p;
                    break;
                }
                if (p.start_ms < at->start_ms) at = &p;
            }
            end(*at, say);
            *at = place{true, key, now_ms, 0, 0};
        }
        if (at->logged < burst) {
            at->logged++;
            return true;
        }
        at->suppressed++;
        return false;
    }
    /* When the next interval that holds lines back ends; INT64_MAX: none. */
    int64_t next_due_ms() const
    {
        int64_t due = INT64_MAX;
        if (interval_ms <= 0) return due;
        for (const place &p : places)
            if (p.used && p.suppressed && p.start_ms + interval_ms < due)
                due = p.start_ms + interval_ms;
        return due;
    }
};
#endif

#endif
