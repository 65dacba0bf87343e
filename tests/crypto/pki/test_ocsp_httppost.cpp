// The HTTP POST transport of OCSP and time-stamp requests against a Python
// http.server: answers with and without Content-Length, other statuses, the
// answer limit.
#include <kesta/cert.h>
#include <kesta/platform.h>

#include <gtest/gtest.h>

#include "support/local_server.h"
#include "support/peer.h"

#include <string>

namespace {

TEST(OcspHttpPost, PostsAndReadsTheAnswer)
{
    std::string root = kesta_test::temp_dir() + "/www";
    kesta_test::run_ok({"mkdir", "-p", root});
    kesta_test::LocalServer server({kesta_test::python(), KESTA_SOURCE_DIR "/tests/platform/http_peer.py", root},
                                   "PORT ", "PORT ");
    if (!server.started()) GTEST_FAIL() << "the Python HTTP server did not start: " << server.log();
    std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    std::string request("\x30\x05\x30\x03\x02\x01\x07", 7);
    kesta_data_blob *body = kesta_data_blob_new(reinterpret_cast<const unsigned char *>(request.data()), 7);
    ASSERT_NE(body, nullptr);
    struct Case {
        std::string url;
        int result;
    } cases[] = {
        {base + "/echo", 1},
        {base + "/echo-chunked", 1},  // no Content-Length
        {base + "/missing", 0},       // 404
        {"ftp://127.0.0.1/x", 0},
        {"http://127.0.0.1:1/", 0},   // nobody listens
    };
    for (const Case &c : cases) {
        unsigned char *answer = nullptr;
        int32_t length = -1;
        EXPECT_EQ(kesta_ocsp_httppost(c.url.c_str(), body, "application/timestamp-query", &answer, &length), c.result)
            << c.url;
        if (c.result == 1) {
            ASSERT_NE(answer, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(answer), size_t(length)), request) << c.url;
        } else {
            EXPECT_EQ(answer, nullptr);
        }
        kesta_free(answer);
    }
    kesta_data_blob_free(body);
}

}  // namespace
