/*
 * Checks the wire format shared by the writer and the readers. request_line turns a ServiceRequest
 * into one compact JSON line with its members in declared order, and ping_request builds pings
 * from the wall clock. classify_line, read_service_line and response_outcome sort and decode
 * engine output. It also checks the stats JSON, the seconds formatter used in health warnings and
 * the lossy UTF-8 decoder the readers use.
 */
#include "engine_service/protocol.hpp"

#include <gtest/gtest.h>

#include "common/utf8.hpp"
#include "engine_service/heartbeat.hpp"
#include "engine_service/output_readers.hpp"

namespace tessaline::engine_service {
namespace {
using namespace std::chrono_literals;

TEST(RequestLine, KeepsDeclaredOrderAndWritesPriorityOnlyWhenPresent) {
    // The exit request is fixed: id and command exit, empty params and the top priority 255.
    EXPECT_EQ(*request_line(exit_request()), R"({"id":"exit","command":"exit","params":{},"priority":255})");
    ServiceRequest plain{"r1", "explore", Json{{"zeta", 1}, {"alpha", "a\"b"}}, std::nullopt};
    // Request members keep their declared order while the keys inside params come out sorted.
    // Priority is left out when it is nullopt.
    EXPECT_EQ(*request_line(plain), R"({"id":"r1","command":"explore","params":{"alpha":"a\"b","zeta":1}})");
    ServiceRequest bad{"\xff", "ping", Json::object(), 10};
    // An id that is not valid UTF-8 makes serialisation return an error rather than a line.
    EXPECT_FALSE(request_line(bad).ok());
}

TEST(RequestLine, PingCarriesTheWallClockInNanoseconds) {
    auto ping = ping_request(runtime::WallTime{} + 1700000000123456789ns);
    EXPECT_EQ(ping.id, "ping_1700000000123456789");
    EXPECT_EQ(*request_line(ping), R"({"id":"ping_1700000000123456789","command":"ping","params":{},"priority":10})");
    // The id is the nanosecond count since the epoch. A time before the epoch gives ping_0, so the
    // id never holds a negative count.
    EXPECT_EQ(ping_request(runtime::WallTime{} - 5s).id, "ping_0");
}

struct LineCase {
    const char* name;
    const char* line;
    LineKind kind;
    const char* outcome;  // the data as JSON text, or "!" and the error text
};

// A response needs a string id, a boolean success and a data member, an optional error that is
// null or a string, unique top-level keys and nothing after the object. A four-element array is
// read as id, success, data and error. In any other line the exact text "Status":"OK" marks a
// heartbeat, even without braces or after PROGRESS. A space after the colon or another case makes
// the line plain text.
const LineCase kLines[] = {
    {"data null, no error", R"({"id":"a","success":true,"data":null})", LineKind::Response, "null"},
    {"failure without error", R"({"id":"a","success":false,"data":{}})", LineKind::Response, "!Unknown error"},
    {"failure with error null", R"({"id":"a","success":false,"data":{},"error":null})", LineKind::Response, "!Unknown error"},
    {"failure with its error", R"({"id":"a","success":false,"data":1,"error":"disk full"})", LineKind::Response, "!disk full"},
    {"success ignores error", R"({"id":"a","success":true,"data":[1],"error":"x"})", LineKind::Response, "[1]"},
    {"other members skipped", R"({"id":"a","success":true,"data":2,"took_ms":5})", LineKind::Response, "2"},
    {"blanks around", " \t{\"id\":\"a\",\"success\":true,\"data\":3} \r", LineKind::Response, "3"},
    {"missing data", R"({"id":"a","success":true})", LineKind::Text, nullptr},
    {"missing data but heartbeat", R"({"id":"a","success":true,"Status":"OK"})", LineKind::Heartbeat, nullptr},
    {"success as a string", R"({"id":"a","success":"true","data":1})", LineKind::Text, nullptr},
    {"id as a number", R"({"id":1,"success":true,"data":1})", LineKind::Text, nullptr},
    {"error as a number", R"({"id":"a","success":false,"data":1,"error":5})", LineKind::Text, nullptr},
    {"duplicate id", R"({"id":"a","id":"b","success":true,"data":1})", LineKind::Text, nullptr},
    {"duplicate inside data is fine", R"({"id":"a","success":true,"data":{"id":1,"id":2}})", LineKind::Response, "{\"id\":2}"},
    {"trailing text", R"({"id":"a","success":true,"data":1} x)", LineKind::Text, nullptr},
    {"four-element array", R"(["a",true,{"k":1},null])", LineKind::Response, "{\"k\":1}"},
    {"three-element array", R"(["a",true,{"k":1}])", LineKind::Text, nullptr},
    {"response holding Status OK", R"({"id":"a","success":true,"data":{"Status":"OK"}})", LineKind::Response, "{\"Status\":\"OK\"}"},
    {"bare heartbeat", R"({"Status":"OK"})", LineKind::Heartbeat, nullptr},
    {"heartbeat text alone", R"("Status":"OK")", LineKind::Heartbeat, nullptr},
    {"heartbeat inside longer object", R"({"uptime":5,"Status":"OK","jobs":0})", LineKind::Heartbeat, nullptr},
    {"blank after colon", R"({"Status": "OK"})", LineKind::Text, nullptr},
    {"other case", R"({"status":"ok"})", LineKind::Text, nullptr},
    {"progress", "PROGRESS:1:2:Item", LineKind::Progress, nullptr},
    {"progress with heartbeat", R"(PROGRESS:1:2:"Status":"OK")", LineKind::Heartbeat, nullptr},
    {"free text", "loading model", LineKind::Text, nullptr},
};

TEST(ServiceLines, AreClassifiedAsTheRulesSay) {
    for (const LineCase& c : kLines) {
        EXPECT_EQ(classify_line(c.line), c.kind) << c.name;
        auto response = read_service_line(c.line).response;  // what the stdout reader acts on
        EXPECT_EQ(response.has_value(), c.kind == LineKind::Response) << c.name;
        // Rows with no expected outcome only check the class.
        if (!response || c.outcome == nullptr) continue;
        auto outcome = response_outcome(*response);
        // A leading ! marks an expected error, and the text after it is compared with the error
        // message.
        if (c.outcome[0] == '!') {
            ASSERT_FALSE(outcome.ok()) << c.name;
            EXPECT_EQ(outcome.error(), c.outcome + 1) << c.name;
        } else {
            ASSERT_TRUE(outcome.ok()) << c.name;
            // Data is compared as a compact dump, so a duplicate key inside data keeps its last
            // value.
            EXPECT_EQ(outcome->dump(), c.outcome) << c.name;
        }
        EXPECT_EQ(response->id, "a") << c.name;
    }
}

TEST(ServiceLines, AResponseNestedTooDeeplyIsNoResponse) {
    // A hundred thousand nested arrays inside data are too deep to parse, so the line yields no
    // response.
    std::string line = R"({"id":"a","success":true,"data":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_FALSE(read_service_line(line).response.has_value());
}

TEST(ServiceStats, JsonHasFiveMembersInSortedOrder) {
    // The constructor order is total, successful, failed, average time and restarts, and the JSON
    // keys come out sorted alphabetically.
    EXPECT_EQ(to_json(ServiceStatsSnapshot{1, 2, 3, 4, 5}).dump(),
              R"({"avg_response_time_ms":4,"failed_requests":3,"restarts":5,"successful_requests":2,"total_requests":1})");
}

TEST(FormatSeconds, WritesWholeSecondsAndTheFractionWithoutTrailingZeros) {
    // Whole seconds print with no decimal point. A fraction prints up to nine digits with trailing
    // zeros removed, so 30 s plus 250 µs gives 30.00025s.
    EXPECT_EQ(format_seconds(45s), "45s");
    EXPECT_EQ(format_seconds(31500ms), "31.5s");
    EXPECT_EQ(format_seconds(30s + 1ns), "30.000000001s");
    EXPECT_EQ(format_seconds(30s + 250us), "30.00025s");
}

TEST(DecodeLossy, ReplacesWhatIsNotUtf8AndKeepsTheRest) {
    // Valid multi-byte sequences pass through unchanged.
    EXPECT_EQ(lossy_utf8("plain \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), "plain \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    EXPECT_EQ(lossy_utf8("a\xff"
                         "b"),
              "a\xef\xbf\xbd"
              "b");
    // A sequence cut short becomes one replacement character. Each byte of an overlong or
    // surrogate encoding is replaced on its own, which gives two and three.
    EXPECT_EQ(lossy_utf8("\xc3"), "\xef\xbf\xbd");                                  // cut short
    EXPECT_EQ(lossy_utf8("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");                  // overlong
    EXPECT_EQ(lossy_utf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
}

}  // namespace
}  // namespace tessaline::engine_service
