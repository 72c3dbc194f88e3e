// Which body framings the engine reads (RFC 9112 section 6): Content-Length, or exactly one
// Transfer-Encoding "chunked" without it; and which fields a chunked body's trailer may carry.
// tests/e2e/engine_e2e.py sends the refused forms with a request hidden in the body.
#include "server/http/Framing.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace zel::server {
namespace {

TEST(FramingTest, OnlyContentLengthOrExactlyChunked) {
    struct Row {
        const char* name;
        unsigned version;
        std::vector<std::string_view> codings;
        std::size_t contentLengths;
        bool accepted;
    };
    const Row rows[] = {
        {"no body framing", 11, {}, 0, true},
        {"Content-Length alone", 11, {}, 1, true},
        {"HTTP/1.0 with Content-Length", 10, {}, 1, true},
        {"chunked", 11, {"chunked"}, 0, true},
        {"chunked in capitals, blanks around", 11, {" Chunked\t"}, 0, true},
        {"xchunked", 11, {"xchunked"}, 0, false},
        {"identity", 11, {"identity"}, 0, false},
        {"gzip", 11, {"gzip"}, 0, false},
        {"chunked, gzip", 11, {"chunked, gzip"}, 0, false},
        {"gzip, chunked", 11, {"gzip, chunked"}, 0, false},
        {"chunked;q=1", 11, {"chunked;q=1"}, 0, false},
        {"empty", 11, {""}, 0, false},
        {"two fields, gzip then chunked", 11, {"gzip", "chunked"}, 0, false},
        {"two fields of chunked", 11, {"chunked", "chunked"}, 0, false},
        {"chunked beside Content-Length", 11, {"chunked"}, 1, false},
        {"chunked in HTTP/1.0", 10, {"chunked"}, 0, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(framingAccepted(row.version, row.codings, row.contentLengths), row.accepted)
            << row.name;
    }
}

TEST(FramingTest, ATrailerCannotAuthenticate) {
    for (const char* name : {"Authorization", "authorization", "PROXY-AUTHORIZATION"}) {
        EXPECT_FALSE(trailerFieldAccepted(name)) << name;
    }
    for (const char* name : {"X-Checksum", "Authorization-Info", "Expires"}) {
        EXPECT_TRUE(trailerFieldAccepted(name)) << name;
    }
}

}  // namespace
}  // namespace zel::server
