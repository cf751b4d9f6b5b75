// Test helper for the signing tests: runs a call with standard output, standard error and the
// daemon's log each sent to a file of their own, and hands back what each received.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "dax_test.h"
#include "evmclient.h"

namespace sign_test {

struct captured {
    std::string out, err, log;
};

template <typename F> captured capture(const std::string &dir, F &&f)
{
    const std::string out_path = dir + "/capture.out", err_path = dir + "/capture.err",
                      log_path = dir + "/capture.log";
    for (const std::string &p : {out_path, err_path, log_path})
        unlink(p.c_str());
    fflush(stdout);
    fflush(stderr);
    int saved_out = dup(1), saved_err = dup(2);
    int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(out_fd, 0);
    EXPECT_GE(err_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    close(out_fd);
    close(err_fd);
    evm_set_log_sink(log_path.c_str(), 0);
    std::forward<F>(f)();
    evm_set_log_sink(nullptr, 1);
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    return {dax_test::read_file(out_path), dax_test::read_file(err_path),
            dax_test::read_file(log_path)};
}

// Open descriptors of this process, to tell that a call closed every file it opened.
inline int open_fds()
{
    int n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
        n++;
    return n;
}

// The log line that holds needle, or "" when none does.
inline std::string log_line(const std::string &log, const std::string &needle)
{
    size_t at = log.find(needle);
    if (at == std::string::npos) return "";
    size_t begin = log.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    size_t end = log.find('\n', at);
    return log.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Log lines carry " <level> file:line: " before the message.
inline bool logged_at(const std::string &log, int level, const std::string &message)
{
    std::string line = log_line(log, message);
    return !line.empty() && line.find(" " + std::to_string(level) + " ") != std::string::npos;
}

} // namespace sign_test
