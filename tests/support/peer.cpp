/*
 * Runs external programs for tests and moves bytes between files, hex text and strings. run is the
 * core: it spawns a program with pipes for stdin and stdout, writes the input on a separate thread
 * while reading the output, and returns the exit code. run_ok, printf_text, iconv_text and
 * make_local_tls build on it, and run_ok turns a nonzero exit into a test failure. temp_dir makes
 * one folder per process on its first call and returns the same path afterwards.
 */
#include "support/peer.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace kesta_test {

std::string vectors_dir() { return "/usr/lib/python3/dist-packages/cryptography_vectors"; }

std::string temp_dir()
{
    // The lambda runs only at the first call; mkdtemp rewrites the XXXXXX in place, so it needs a
    // writable NUL-terminated buffer. Aborting stops the whole test binary, since every later
    // temporary path depends on this folder.
    static std::string dir = [] {
        const char *root = std::getenv("KESTA_ROOT");
        std::string base = root ? root : "/tmp";
        std::string tmpl = base + "/test-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) std::abort();
        return std::string(buf.data());
    }();
    return dir;
}

int run(const std::vector<std::string> &argv, std::string *out, const std::string &input)
{
    int in_pipe[2], out_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) {
        ADD_FAILURE() << "pipe failed";
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // In the child, stdin and stdout become the pipe ends, and the parent's ends are closed there
    // so the child sees end of input once the parent closes in_pipe[1].
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_addclose(&fa, in_pipe[1]);
    posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes the child's ends at once; its own copy of out_pipe[1] would otherwise keep
    // the read loop below from ever reaching end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (rc != 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        ADD_FAILURE() << "cannot start " << argv[0];
        return -1;
    }
    // Writing on its own thread keeps both sides moving when input and output are both large:
    // otherwise the child could block writing a full stdout pipe while the parent blocks writing a
    // full stdin pipe. A failed write stops feeding, and closing in_pipe[1] gives the child end of
    // input.
    std::thread feeder([&] {
        size_t off = 0;
        while (off < input.size()) {
            ssize_t n = write(in_pipe[1], input.data() + off, input.size() - off);
            if (n <= 0) break;
            off += size_t(n);
        }
        close(in_pipe[1]);
    });
    std::string collected;
    char buf[65536];
    ssize_t n;
    while ((n = read(out_pipe[0], buf, sizeof buf)) > 0) collected.append(buf, size_t(n));
    close(out_pipe[0]);
    // The feeder is joined only after stdout reaches end of file; its by-reference capture of
    // input stays valid because input outlives this call.
    feeder.join();
    int status = 0;
    waitpid(pid, &status, 0);
    if (out) *out = std::move(collected);
    // A program ended by a signal gives -1, the same value as a failed start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string run_ok(const std::vector<std::string> &argv, const std::string &input)
{
    std::string out;
    int rc = run(argv, &out, input);
    std::string cmd;
    // cmd serves only the failure message.
    for (const auto &a : argv) cmd += a + " ";
    EXPECT_EQ(rc, 0) << "command failed: " << cmd;
    return out;
}

Bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    EXPECT_TRUE(f.good()) << "cannot read " << path;
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string &path)
{
    Bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

void write_file(const std::string &path, const Bytes &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
    EXPECT_TRUE(f.good()) << "cannot write " << path;
}

void write_file(const std::string &path, const std::string &data)
{
    write_file(path, Bytes(data.begin(), data.end()));
}

Bytes from_hex(const std::string &hex)
{
    Bytes out;
    std::string digits;
    // Every character that is not a hex digit is dropped, so spaces, colons and newlines may
    // separate bytes: "0a:ff" gives {0x0a, 0xff}. A lone final digit is ignored, since the loop
    // needs a pair.
    for (char c : hex)
        if (isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string to_hex(const Bytes &data)
{
    static const char *d = "0123456789abcdef";
    std::string s;
    for (unsigned char c : data) {
        // High nibble first: 0x3c gives "3c".
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

std::string printf_text(const std::string &format, const std::vector<std::string> &args)
{
    // The format is printf's first argument, so its escapes are expanded by the tool, not by C++.
    std::vector<std::string> argv{"printf", format};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_ok(argv);
}

std::string iconv_text(const std::string &text, const std::string &from, const std::string &to)
{
    return run_ok({"iconv", "-f", from, "-t", to}, text);
}

}  // namespace kesta_test

void kesta_test::make_local_tls(const std::string &dir)
{
    run_ok({"mkdir", "-p", dir});
    // Both keys are P-256 EC keys without a passphrase (-nodes), and both certificates last two
    // days.
    run_ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            dir + "/ca.key", "-out", dir + "/ca.pem", "-subj", "/CN=Local Test CA", "-days", "2", "-addext",
            "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
    run_ok({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"});
    write_file(dir + "/server.ext", std::string("subjectAltName=IP:127.0.0.1\n"));
    run_ok({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
            "-set_serial", "2", "-days", "2", "-extfile", dir + "/server.ext", "-out", dir + "/server.pem"});
}
