// The set-up the integration tests of a running daemon share: a temporary root with its report
// and staging areas, tasks replayed through the real CLI, the wait for a task's end, the
// example task under this root, and a report's files in the order a task end delivers them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dax_test.h"

namespace dax_test {

// The suffixes of a report's files at a destination, in the order they are delivered.
const std::vector<std::string> &delivered_suffixes();

class daemon_test : public ::testing::Test {
  protected:
    temp_root root;
    std::string reports = root.path("/var/log/dax_audit");
    std::string staging = root.path("/var/run/dax_audit");

    // `daxaudit replay -` of script; a failure fails the test.
    void replay(const std::string &script);
    // Waits for the task's "Processed task finish" line (with result, unless result is
    // ANY_RESULT); the log is shown when it does not come.
    static constexpr int ANY_RESULT = -1000;
    void wait_finished(int task, int result = ANY_RESULT);
    // The example task (examples/verified-copy.events) with the root in place of @ROOT@ and
    // its destination directories made; without its end when with_end is false.
    std::string example(bool with_end = true);
    // The report area's files of the report name, in delivery order.
    std::vector<std::string> report_files(const std::string &name) const;
};

} // namespace dax_test
