// The audit event catalogue as data: one row per event number, read by the task start and end,
// the trecord reader and the record element writer.
#include "dax_audit_catalogue.h"

#include <array>

const char *const audit_group_names[AUDIT_NUM_GROUPS] = {
    "General",        "Operation",      "DriveInfo",     "PartitionInfo", "DriveUnlock",
    "VerifyInfo",     "WipeInfo",       "ErrorInfo",     "SecureWipeInfo", "WipeFormatInfo",
    "CaseInfo",       "SegmentInfo",    "FileInfo",      "Hash",          "PushInfo",
    "DriveTrimInfo",  "ResizeInfo",     "AccessErrors",
};

namespace {

struct catalogue_row {
    const char *name;        // the constant's name
    int group;               // report group, -1 for none
    const char *element;     // record element, null for element mode
    audit_gatherer gatherer; // the table that gathers its lines, if any
    bool continued;          // following unnumbered lines continue it
};

constexpr audit_gatherer NO_TABLE = AUDIT_GATHER_NONE;

constexpr std::array<catalogue_row, 22> catalogue = {{
    {"AUDIT_EVNT_TASK_START", 0, nullptr, NO_TABLE, true},
    {"AUDIT_EVNT_TASK_INFO_OPR", 1, nullptr, NO_TABLE, true},
    {"AUDIT_EVNT_TASK_INFO_DRIVE", 2, "Drive", NO_TABLE, true},
    {"AUDIT_EVNT_TASK_INFO_PARTITION", 3, "Partitions", NO_TABLE, true},
    {"AUDIT_EVNT_TASK_INFO_UNLOCK", 4, "Drive", NO_TABLE, true},
    {"AUDIT_EVNT_TASK_INFO_VERIFY", 5, "Drive", NO_TABLE, true},
    {"AUDIT_EVNT_TASK_INFO_WIPE", 6, "Pass", NO_TABLE, true},
    {"AUDIT_EVNT_TASK_INFO_ERR", 7, nullptr, AUDIT_GATHER_BAYS, true},
    {nullptr, -1, nullptr, NO_TABLE, true},
    {"AUDIT_EVNT_TASK_INFO_SECURE_WIPE", 8, "Drive", NO_TABLE, true},
    {"AUDIT_EVNT_TASK_INFO_WIPE_FORMAT", 9, "Drive", NO_TABLE, true},
    {"AUDIT_EVNT_TASK_INFO_CASE", 10, nullptr, NO_TABLE, true},
    {"AUDIT_EVNT_TASK_INFO_SEGMENT", 11, "Segment", AUDIT_GATHER_DESTINATIONS, true},
    {"AUDIT_EVNT_TASK_DEST", -1, nullptr, NO_TABLE, true},
    {"AUDIT_EVNT_TASK_INFO_FILE", 12, nullptr, NO_TABLE, true},
    {"AUDIT_EVNT_TASK_INFO_HASH", 13, nullptr, NO_TABLE, true},
    {"AUDIT_EVNT_TASK_INFO_PUSH", 14, nullptr, NO_TABLE, true},
    {"AUDIT_EVNT_TASK_INFO_TRIM", 15, "Drive", NO_TABLE, true},
    {"AUDIT_EVNT_TASK_INFO_RESIZE", 16, "Drive", NO_TABLE, true},
    {"AUDIT_EVNT_TASK_END", 0, nullptr, NO_TABLE, true},
    {"AUDIT_EVNT_SIGN_FILE", -1, nullptr, NO_TABLE, false},
    {"AUDIT_EVNT_TASK_INFO_ACCESS_ERR", 17, nullptr, NO_TABLE, false},
}};

const catalogue_row *row(int event)
{
    if (event < 0 || event >= static_cast<int>(catalogue.size())) return nullptr;
    return &catalogue[static_cast<unsigned>(event)];
}

} // namespace

int audit_event_group(int event)
{
    const catalogue_row *r = row(event);
    return r ? r->group : -1;
}

const char *audit_record_element(int event)
{
    const catalogue_row *r = row(event);
    return r ? r->element : nullptr;
}

const char *audit_event_name(int event)
{
    const catalogue_row *r = row(event);
    return r ? r->name : nullptr;
}

audit_gatherer audit_event_gatherer(int event)
{
    const catalogue_row *r = row(event);
    return r ? r->gatherer : AUDIT_GATHER_NONE;
}

bool audit_event_is_continued(int event)
{
    const catalogue_row *r = row(event);
    return r && r->continued;
}
