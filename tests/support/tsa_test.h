// A time-stamping authority for the tests: its own CA and a TSA certificate (extended key usage
// timeStamping, critical), made in a temporary directory when it starts, and a small HTTP/1.1
// server on a loopback port answering POST application/timestamp-query with OpenSSL's
// TS_RESP_CTX. It can be taken down (port closed) and brought back on the same port, answer with
// a clock offset, or misbehave the ways a peer can.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace dax_test {

class test_tsa {
  public:
    enum mode {
        honest,        // a granted reply for the request
        garbage,       // 200 with bytes that are no reply
        huge,          // 200 with a megabyte
        silent,        // reads the request and never answers (until taken down)
        other_nonce,   // a granted, signed reply for the request with another nonce
        other_imprint, // ... with another imprint
        redirect,      // 302 to another path of the same server
        server_error,  // 503
        rejection,     // a signed "rejection" reply (the TSA takes no SHA-256)
    };

    // Makes the certificates under dir (which must exist) and starts serving.
    explicit test_tsa(const std::string &dir);
    ~test_tsa();
    test_tsa(const test_tsa &) = delete;
    test_tsa &operator=(const test_tsa &) = delete;

    // Closes the port (connections in progress are dropped); up() opens the same port again.
    void down();
    void up();
    void set_mode(mode m) { mode_ = m; }
    // Seconds added to the TSA's clock in the tokens it makes.
    void set_clock_offset(long seconds) { offset_ = seconds; }

    std::string url() const;
    int port() const { return port_; }
    const std::string &ca_file() const { return ca_; }     // the CA's certificate (PEM)
    const std::string &cert_file() const { return cert_; } // the TSA's certificate (PEM)
    // Granted replies made so far.
    int stamped() const { return stamped_; }

    // A second CA, unrelated to this TSA: a token checked against it must not verify.
    std::string other_ca_file();

  private:
    void serve();
    void answer(int fd);

    std::string dir_, ca_, cert_, key_;
    int port_ = 0;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<mode> mode_{honest};
    std::atomic<long> offset_{0};
    std::atomic<int> stamped_{0};
    std::atomic<long> serial_{1};
    void *key_pkey_ = nullptr, *cert_x509_ = nullptr;
};

} // namespace dax_test
