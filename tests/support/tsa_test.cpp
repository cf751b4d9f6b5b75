// The tests' time-stamping authority: certificates made with the openssl command, replies made
// with TS_RESP_CTX, one connection at a time on a loopback port.
#include "tsa_test.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include <openssl/pem.h>
#include <openssl/ts.h>

#include "dax_test.h"

namespace dax_test {

namespace {

void openssl(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    run_result r = run(argv);
    if (r.status != 0) throw std::runtime_error("openssl " + args[0] + " failed: " + r.err);
}

// A CA (self-signed, P-256) as dir/NAME.pem with its key dir/NAME.key.
void make_ca(const std::string &dir, const std::string &name, const std::string &cn)
{
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days", "3",
             "-subj", "/CN=" + cn, "-addext", "basicConstraints=critical,CA:true", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
}

std::string read_request(int fd, bool *ok)
{
    std::string in;
    char buf[4096];
    size_t body_at = std::string::npos, length = 0;
    *ok = false;
    while (in.size() < (1u << 20)) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return in;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return in;
        in.append(buf, static_cast<size_t>(n));
        if (body_at == std::string::npos) {
            size_t end = in.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            body_at = end + 4;
            std::string head = in.substr(0, end);
            for (char &c : head) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            size_t cl = head.find("content-length:");
            if (cl != std::string::npos) length = strtoul(head.c_str() + cl + 15, nullptr, 10);
        }
        if (in.size() >= body_at + length) {
            *ok = true;
            return in.substr(body_at, length);
        }
    }
    return in;
}

void send_all(int fd, const std::string &data)
{
    for (size_t at = 0; at < data.size();) {
        ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

void reply(int fd, const std::string &status, const std::string &type, const std::string &body,
           const std::string &extra = "")
{
    send_all(fd, "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                     "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n" + extra + "\r\n" + body);
}

int time_cb(TS_RESP_CTX *, void *data, long *sec, long *usec)
{
    *sec = static_cast<long>(time(nullptr)) + *static_cast<const long *>(data);
    *usec = 0;
    return 1;
}

} // namespace

test_tsa::test_tsa(const std::string &dir) : dir_(dir)
{
    make_ca(dir, "tsa-ca", "Test TSA CA");
    ca_ = dir + "/tsa-ca.pem";
    key_ = dir + "/tsa.key";
    cert_ = dir + "/tsa.pem";
    write_file(dir + "/tsa.ext", "basicConstraints=critical,CA:false\n"
                                 "keyUsage=critical,digitalSignature,nonRepudiation\n"
                                 "extendedKeyUsage=critical,timeStamping\n");
    openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", key_, "-out", dir + "/tsa.csr", "-subj", "/CN=Test TSA"});
    openssl({"x509", "-req", "-in", dir + "/tsa.csr", "-CA", ca_, "-CAkey", dir + "/tsa-ca.key",
             "-CAcreateserial", "-out", cert_, "-days", "2", "-extfile", dir + "/tsa.ext"});
    FILE *k = fopen(key_.c_str(), "r");
    FILE *c = fopen(cert_.c_str(), "r");
    if (k) key_pkey_ = PEM_read_PrivateKey(k, nullptr, nullptr, nullptr);
    if (c) cert_x509_ = PEM_read_X509(c, nullptr, nullptr, nullptr);
    if (k) fclose(k);
    if (c) fclose(c);
    if (!key_pkey_ || !cert_x509_) throw std::runtime_error("test TSA: cannot read its key");
    up();
}

test_tsa::~test_tsa()
{
    down();
    EVP_PKEY_free(static_cast<EVP_PKEY *>(key_pkey_));
    X509_free(static_cast<X509 *>(cert_x509_));
}

std::string test_tsa::other_ca_file()
{
    make_ca(dir_, "other-ca", "Another CA");
    return dir_ + "/other-ca.pem";
}

std::string test_tsa::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/tsa"; }

void test_tsa::up()
{
    if (listen_fd_ >= 0) return;
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listen_fd_, 16) != 0)
        throw std::runtime_error(std::string("test TSA: cannot listen: ") + strerror(errno));
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("test TSA: pipe failed");
    thread_ = std::thread([this] { serve(); });
}

void test_tsa::down()
{
    if (listen_fd_ < 0) return;
    (void)!write(wake_[1], "x", 1);
    thread_.join();
    close(listen_fd_);
    close(wake_[0]);
    close(wake_[1]);
    listen_fd_ = wake_[0] = wake_[1] = -1;
}

void test_tsa::serve()
{
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        answer(fd);
        close(fd);
    }
}

void test_tsa::answer(int fd)
{
    bool ok = false;
    std::string query = read_request(fd, &ok);
    if (!ok) return;
    const mode m = mode_;
    switch (m) {
    case garbage: return reply(fd, "200 OK", "application/timestamp-reply", "not a reply at all");
    case huge:
        return reply(fd, "200 OK", "application/timestamp-reply", std::string(1 << 20, '\x30'));
    case redirect:
        return reply(fd, "302 Found", "text/plain", "",
                     "Location: http://127.0.0.1:" + std::to_string(port_) + "/elsewhere\r\n");
    case server_error: return reply(fd, "503 Service Unavailable", "text/plain", "busy");
    case silent: {
        // Holds the connection until the TSA is taken down or the client gives up.
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        poll(p, 2, -1);
        return;
    }
    default: break;
    }
    const unsigned char *in = reinterpret_cast<const unsigned char *>(query.data());
    TS_REQ *req = d2i_TS_REQ(nullptr, &in, static_cast<long>(query.size()));
    if (!req) return reply(fd, "400 Bad Request", "text/plain", "no time-stamp query");
    if (m == other_nonce) {
        ASN1_INTEGER *n = ASN1_INTEGER_new();
        ASN1_INTEGER_set(n, 12345);
        TS_REQ_set_nonce(req, n);
        ASN1_INTEGER_free(n);
    } else if (m == other_imprint) {
        ASN1_OCTET_STRING *msg = TS_MSG_IMPRINT_get_msg(TS_REQ_get_msg_imprint(req));
        std::string md(reinterpret_cast<const char *>(ASN1_STRING_get0_data(msg)),
                       static_cast<size_t>(ASN1_STRING_length(msg)));
        md[0] ^= 1;
        ASN1_STRING_set(msg, md.data(), static_cast<int>(md.size()));
    }
    unsigned char *der = nullptr;
    int len = i2d_TS_REQ(req, &der);
    TS_REQ_free(req);
    BIO *bio = BIO_new_mem_buf(der, len);

    TS_RESP_CTX *ctx = TS_RESP_CTX_new();
    TS_RESP_CTX_set_signer_cert(ctx, static_cast<X509 *>(cert_x509_));
    TS_RESP_CTX_set_signer_key(ctx, static_cast<EVP_PKEY *>(key_pkey_));
    TS_RESP_CTX_set_signer_digest(ctx, EVP_sha256());
    ASN1_OBJECT *policy = OBJ_txt2obj("1.3.6.1.4.1.4146.2.3", 1);
    TS_RESP_CTX_set_def_policy(ctx, policy);
    ASN1_OBJECT_free(policy);
    TS_RESP_CTX_add_md(ctx, m == rejection ? EVP_sha512() : EVP_sha256());
    long offset = offset_;
    TS_RESP_CTX_set_time_cb(ctx, time_cb, &offset);
    TS_RESP_CTX_set_serial_cb(
        ctx,
        [](TS_RESP_CTX *, void *data) {
            ASN1_INTEGER *s = ASN1_INTEGER_new();
            ASN1_INTEGER_set(s, (*static_cast<std::atomic<long> *>(data))++);
            return s;
        },
        &serial_);
    TS_RESP *resp = TS_RESP_create_response(ctx, bio);
    BIO_free(bio);
    OPENSSL_free(der);
    unsigned char *out = nullptr;
    int out_len = resp ? i2d_TS_RESP(resp, &out) : -1;
    if (resp && m != rejection) stamped_++;
    TS_RESP_free(resp);
    TS_RESP_CTX_free(ctx);
    if (out_len <= 0) return reply(fd, "500 Internal Server Error", "text/plain", "");
    reply(fd, "200 OK", "application/timestamp-reply",
          std::string(reinterpret_cast<char *>(out), static_cast<size_t>(out_len)));
    OPENSSL_free(out);
}

} // namespace dax_test
