// Product name and unit serial of a task start, on top of the PIC utility and common platform
// libraries. Owns the process-wide unit serial cache: set once by the first start that obtains
// a serial, never cleared.
#include "platform_defs.h"

#include <cstring>

#include "audit_log.h"

namespace {

char serial_buffer[PLATFORM_SERIAL_LEN];
const char *serial_cache;

} // namespace

const char *get_product_name(void)
{
    char platform[PLATFORM_STR_LEN] = {};
    uint32_t len = PLATFORM_STR_LEN;
    int id = 0;
    if (picUtilGetPlatformString(platform, &len) != 0) {
        AUDIT_LOG(4, "Failed to get platform string from PIC");
    } else {
        platform[PLATFORM_STR_LEN - 1] = '\0';
        AUDIT_LOG(0, "Platform string from PIC: %s", platform);
        // Units shipped with the default board string are the RVQ product.
        if (strstr(platform, "HW=RVQ_DEFAULT")) strcpy(platform, "HW=RVQ");
        id = platform_get_id_from_pic_str(platform);
    }
    const char *name = platform_get_name(id);
    return name ? name : "Unknown";
}

const char *get_unit_serial(void)
{
    if (serial_cache) return serial_cache;
    if (picUtilGetSerialNum(serial_buffer) != 0 || serial_buffer[0] == 0) {
        AUDIT_LOG(4, "Failed to get vorbex Serial Number");
        return nullptr;
    }
    // The length byte may claim more than the buffer holds; the serial is cut to what fits.
    std::size_t n = static_cast<unsigned char>(serial_buffer[0]);
    if (n > PLATFORM_SERIAL_LEN - 2) n = PLATFORM_SERIAL_LEN - 2;
    serial_buffer[1 + n] = '\0';
    serial_cache = serial_buffer + 1;
    AUDIT_LOG(0, "Serial Number: %s", serial_cache);
    return serial_cache;
}
