// Shared pieces of the fuzz targets: a temporary root made once per process, and the check
// that a produced report is well-formed XML.
#pragma once

#include <string>

namespace dax_fuzz {

// A root prefix with the unit's working areas, made on first use; DAXAUDIT_ROOT names it.
const std::string &fuzz_root();
// Writes data to path (replacing it).
void write_bytes(const std::string &path, const void *data, size_t size);
// Aborts (a finding) when the file is not well-formed XML.
void require_well_formed(const std::string &path);

} // namespace dax_fuzz
