// The audit event catalogue shared with the task engine: event numbers, report groups, the
// event-to-group mapping, the record element of each event, and which events the trecord
// reader gathers into a table of their own.
#pragma once

enum audit_event : int {
    AUDIT_EVNT_TASK_START = 0,
    AUDIT_EVNT_TASK_INFO_OPR = 1,
    AUDIT_EVNT_TASK_INFO_DRIVE = 2,
    AUDIT_EVNT_TASK_INFO_PARTITION = 3,
    AUDIT_EVNT_TASK_INFO_UNLOCK = 4,
    AUDIT_EVNT_TASK_INFO_VERIFY = 5,
    AUDIT_EVNT_TASK_INFO_WIPE = 6,
    AUDIT_EVNT_TASK_INFO_ERR = 7,
    AUDIT_EVNT_TASK_INFO_SECURE_WIPE = 9,
    AUDIT_EVNT_TASK_INFO_WIPE_FORMAT = 10,
    AUDIT_EVNT_TASK_INFO_CASE = 11,
    AUDIT_EVNT_TASK_INFO_SEGMENT = 12,
    AUDIT_EVNT_TASK_DEST = 13,
    AUDIT_EVNT_TASK_INFO_FILE = 14,
    AUDIT_EVNT_TASK_INFO_HASH = 15,
    AUDIT_EVNT_TASK_INFO_PUSH = 16,
    AUDIT_EVNT_TASK_INFO_TRIM = 17,
    AUDIT_EVNT_TASK_INFO_RESIZE = 18,
    AUDIT_EVNT_TASK_END = 19,
    AUDIT_EVNT_SIGN_FILE = 20,
    AUDIT_EVNT_TASK_INFO_ACCESS_ERR = 21,
};

constexpr int AUDIT_NUM_GROUPS = 18;
enum audit_group : int {
    AUDIT_GROUP_GENERAL = 0,
    AUDIT_GROUP_ERROR_INFO = 7,
    AUDIT_GROUP_SEGMENT_INFO = 11,
    AUDIT_GROUP_FILE_INFO = 12,
    AUDIT_GROUP_PUSH_INFO = 14,
    AUDIT_GROUP_ACCESS_ERRORS = 17,
};

extern const char *const audit_group_names[AUDIT_NUM_GROUPS];

// Where the trecord reader takes a line of an event: its group, or a table that gathers it
// (bad-sector lines per bay, segment lines per destination; a line the table cannot take goes
// to the event's group).
enum audit_gatherer : int {
    AUDIT_GATHER_NONE = 0,
    AUDIT_GATHER_BAYS,
    AUDIT_GATHER_DESTINATIONS,
};

// The group that collects lines of an event, or -1 when it has none (8, 13, 20, and every
// number outside the catalogue).
int audit_event_group(int event);
// The element that wraps one line's fields as attributes, or null when the fields are
// written as elements of their own.
const char *audit_record_element(int event);
// The constant's name of a catalogued event, or null.
const char *audit_event_name(int event);
// The table that gathers lines of an event, if any.
audit_gatherer audit_event_gatherer(int event);
// Whether a line of this number becomes the last event of a trecord, the one that following
// unnumbered lines continue: 0 to 19 (8 and 13 included, though they have no group); 20, 21
// and every number outside the catalogue do not.
bool audit_event_is_continued(int event);
