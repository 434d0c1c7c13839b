/*
 * Checks the host's URL parsing (parse_absolute_url, then decode_query on the query) against
 * Node's URL class. Each link is reduced on both sides to an Answer: whether it was accepted, its
 * scheme, host, port and decoded query pairs. nodes runs a single node child per batch, sending
 * the links as a JSON array on stdin and reading back one answer per link in the same order. The
 * first test walks the fixed table, the second walks 3000 links assembled from random pieces, and
 * the third pins the exact reason given for refused links.
 */
#include <gtest/gtest.h>

#include <random>

#include "child_run.hpp"
#include "common/json.hpp"
#include "sign_in/deep_link.hpp"
#include "sign_in/url_standard.hpp"

namespace tessaline::sign_in {
namespace {

// Links of every form that can reach the host. The expected outcome of each is what a browser's
// URL parser makes of it: the test asks Node's URL for it, so the table cannot drift from the
// standard.
const char* const kLinks[] = {
    // the callback as the web page hands it over
    "tessaline://callback?app=tessaline&code=abc&state=0123456789abcdef0123456789abcdef%3Atessaline",
    "tessaline://cb/?app=tessaline&code=1",
    "TESSALINE://CB/?app=tessaline",
    "tessaline:?app=tessaline&code=1",
    "tessaline:",
    "tessaline:/x?app=tessaline",
    "tessaline:///path?app=tessaline",
    "tessaline://cb/[x]?app=tessaline&code=1",
    "tessaline://cb/a b?app=tessaline&code=x y",
    "  tessaline://cb/?app=tess\taline&co\nde=1 \r\n",
    "tessaline://cb/?app=tessaline&code=1#state=zz?x=1",
    "tessaline://cb/#?app=tessaline",
    "tessaline://cb?app=tessaline&code=%zz%41+%2B&state=caf\xC3\xA9",
    "tessaline://user:pw@cb/?app=tessaline",
    "tessaline://a@b@cb/?app=tessaline",
    "tessaline://caf\xC3\xA9/?app=tessaline",
    "tessaline://cb\x01x/?app=tessaline",
    "tessaline://CB%41/?app=tessaline",
    "tessaline://[::1]/?app=tessaline",
    "tessaline://cb:443/?app=tessaline",
    "tessaline://cb:0080/?app=tessaline",
    "tessaline://cb:/?app=tessaline",
    "tessaline://cb\\x/?app=tessaline",
    "tessaline:\\\\cb/?app=tessaline",
    // refused by the standard
    "tessaline://cb:99999/?app=tessaline&code=1",
    "tessaline://cb:65536/?app=tessaline",
    "tessaline://cb:8a/?app=tessaline",
    "tessaline://a b/?app=tessaline&code=1",
    "tessaline://a<b/?app=tessaline",
    "tessaline://a^b/?app=tessaline",
    "tessaline://a|b/?app=tessaline",
    "tessaline://a]b/?app=tessaline",
    "tessaline://[oops/?app=tessaline",
    "tessaline://[::1/?app=tessaline",
    "tessaline://:80/?app=tessaline",
    "tessaline://user@/?app=tessaline",
    "not a url",
    "://cb/?app=tessaline",
    "1tessaline://cb/?app=tessaline",
    "tess aline://cb/?app=tessaline",
    "",
    "?app=tessaline&code=1",
    // special schemes
    "https://example.org/done?app=tessaline&code=abc&state=s",
    "HTTPS://EXAMPLE.ORG:443/?app=tessaline",
    "http://example.org:8080/?app=tessaline",
    "http:example.org/?app=tessaline",
    "http:\\\\example.org\\x?app=tessaline",
    "http:///example.org/?app=tessaline",
    "http://ex%61mple.org/?app=tessaline",
    "http://@example.org/?app=tessaline",
    "http://u:p@example.org/?app=tessaline",
    "http://?app=tessaline&code=1",
    "http://#app=tessaline",
    "http:",
    "http://:80/",
    "http://user@/?app=tessaline",
    "http://a b/?app=tessaline",
    "http://a%20b/?app=tessaline",
    "http://a%zzb/?app=tessaline",
    "http://a%00b/",
    "http://a%2Fb/",
    "http://ex*mple.org/?app=tessaline",
    "http://a_b.example/",
    "http://./",
    "http://../",
    "http://a..b/",
    "http://example.org./",
    // IPv4, in every notation the standard reads
    "http://1.2.3.4/?app=tessaline",
    "http://1.2.3.4.5/?app=tessaline&code=1",
    "http://1.2.3.4./",
    "http://256.1.1.1/",
    "http://1.2.3.256/",
    "http://1.2.65535/",
    "http://1.2.65536/",
    "http://4294967295/",
    "http://4294967296/",
    "http://0x7f.1/",
    "http://0x7F000001/",
    "http://0177.0.0.1/",
    "http://09.0.0.1/",
    "http://0x/",
    "http://0x.0x.0/",
    "http://foo.123/",
    "http://foo.0x1g/",
    "http://123.foo/",
    "http://1.2.3.08/",
    "http://99999999999999999999/",
    // IPv6
    "http://[::1]:8080/",
    "http://[0:0:0:0:0:0:0:1]/",
    "http://[1:0:0:2:0:0:0:3]/",
    "http://[1:0::0:1]/",
    "http://[2001:DB8::]/",
    "http://[::ffff:1.2.3.4]/",
    "http://[::1.2.3.4]/",
    "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[1:2:3:4:5:6:7]/",
    "http://[1::2::3]/",
    "http://[::1.2.3]/",
    "http://[::1.2.3.4.5]/",
    "http://[::01.2.3.4]/",
    "http://[::256.2.3.4]/",
    "http://[12345::]/",
    "http://[:1]/",
    "http://[1:]/",
    "http://[]/",
    "http://[::1]x/",
    "http://[1:2:3:4:5:6:1.2.3.4]/",
    "http://[1:2:3:4:5:6:7:1.2.3.4]/",
    // international names
    "http://b\xC3\xBC" "cher.example/?app=tessaline",
    "http://B\xC3\x9C" "CHER.example/",
    "http://xn--bcher-kva.example/",
    "http://xn--zz.example/",
    "http://stra\xC3\x9F" "e.example/",
    "http://%C3%BC.example/",
    "http://%FF.example/",
    "http://\xE2\x98\x83.net/",
    "http://%C2%AD/",
    "http://a\xE2\x80\x8D" "b.example/",
    "http://\xEF\xBC\xA5\xEF\xBC\xB8.org/",
    "http://example\xE3\x80\x82org/",
    "http://ab--c.b\xC3\xBC" "cher/",
    "http://a_b.b\xC3\xBC" "cher/",
    "http://b\xC3\xBC" "cher..example/",
    "http://b\xC3\xBC" "cher.example./",
    "http://\xD7\x90" "1.example/",
    "http://-x.b\xC3\xBC" "cher/",
    "http://xn--a.example/",
    "http://XN--BCHER-KVA.example/",
    "http://a\xC2\xAD" "b.example/",
    // other special schemes
    "ws://example.org:80/?app=tessaline",
    "wss://example.org/?app=tessaline",
    "ftp://example.org:21/?app=tessaline",
    "ws:/?app=tessaline",
    // files
    "file:///home/me/a.ics?app=tessaline",
    "file://localhost/x?app=tessaline",
    "file://LOCALHOST/x",
    "file://server/share",
    "file://C:/x?app=tessaline",
    "file:C:/x",
    "file:x?app=tessaline",
    "file:/x",
    "file://a b/x",
    "file://1.2.3.4.5/x",
    "file://[::1]/x",
    "file:\\\\server\\share",
    // opaque paths and other schemes
    "mailto:someone@example.org?subject=x&app=tessaline",
    "javascript:alert(1)//?app=tessaline&code=1",
    "a+b.c-d:x?app=tessaline",
    "data:text/plain,?app=tessaline",
};

// The part of a parse that both sides can report. When ok is false every other field stays empty.
// Host and port are strings in which "" means none, matching Node's hostname and port. Node also
// reports "" for a scheme's default port, so an equal result needs our port to be unset there.
struct Answer {
    bool ok = false;
    std::string scheme, host, port;
    // An object, so a name that repeats keeps only its last value on both sides: "?a=1&a=2" gives
    // {"a":"2"}.
    Json pairs = Json::object();
};

// A refused link returns the default Answer, with ok false and every field empty.
Answer ours(const char* link) {
    Answer a;
    auto url = parse_absolute_url(link);
    if (!url) return a;
    a.ok = true;
    a.scheme = url->scheme;
    // A URL with no host, such as a mailto link, compares as "", which is what Node gives as
    // hostname.
    a.host = url->host.value_or("");
    a.port = url->port ? std::to_string(*url->port) : "";
    // A missing query decodes as empty and yields no pairs, as Node's empty search does.
    for (const auto& [name, value] : decode_query(url->query.value_or(""))) a.pairs[name] = value;
    return a;
}

// Node's URL on every link at once: one process for the whole table.
std::vector<Answer> nodes(const std::vector<std::string>& links) {
    // Reads all of stdin before parsing it. A link that makes new URL throw becomes {ok:false}.
    // The protocol loses its trailing colon so it compares with our scheme. All answers go out as
    // one JSON array in input order.
    const char* script = R"(
let text = '';
process.stdin.on('data', (d) => (text += d));
process.stdin.on('end', () => {
  const answers = JSON.parse(text).map((link) => {
    let u;
    try { u = new URL(link); } catch { return { ok: false }; }
    const pairs = {};
    for (const [k, v] of new URLSearchParams(u.search)) pairs[k] = v;
    return { ok: true, scheme: u.protocol.slice(0, -1), host: u.hostname, port: u.port, pairs };
  });
  process.stdout.write(JSON.stringify(answers));
});)";
    testing::ChildOptions options;
    // Sending the links as JSON keeps control characters, spaces and non-ASCII bytes intact on
    // their way to Node.
    options.input = Json(links).dump();
    auto run = testing::run_child({"node", "-e", script}, options);
    EXPECT_EQ(run.exit_code, 0) << "node is needed for this test (scripts/install-deps.sh installs it): " << run.err;
    std::vector<Answer> answers;
    // An empty result makes each caller's ASSERT_EQ on the size stop the test, instead of
    // comparing against nothing.
    if (run.exit_code != 0) return answers;
    // Answers are matched to links purely by position, which relies on the script keeping input
    // order.
    for (const Json& j : Json::parse(run.out)) {
        Answer a;
        a.ok = j.at("ok").get<bool>();
        if (a.ok) {
            a.scheme = j.at("scheme");
            a.host = j.at("host");
            a.port = j.at("port");
            a.pairs = j.at("pairs");
        }
        answers.push_back(std::move(a));
    }
    return answers;
}

TEST(UrlStandard, ReadsEveryLinkAsNodesUrlDoes) {
    std::vector<std::string> links(std::begin(kLinks), std::end(kLinks));
    auto want = nodes(links);
    ASSERT_EQ(want.size(), links.size());
    for (std::size_t i = 0; i < links.size(); ++i) {
        // Printing the link as JSON makes tabs, newlines and raw bytes visible in the failure
        // output.
        SCOPED_TRACE("link: " + Json(links[i]).dump());
        Answer got = ours(links[i].c_str());
        // When we refuse a link that Node accepts, our parser's own reason is shown.
        EXPECT_EQ(got.ok, want[i].ok) << (got.ok ? "accepted, Node refuses it" : parse_absolute_url(links[i]).error());
        // Fields are compared only when both sides accept the link; two refusals already agree.
        if (!got.ok || !want[i].ok) continue;
        EXPECT_EQ(got.scheme, want[i].scheme);
        EXPECT_EQ(got.host, want[i].host);
        EXPECT_EQ(got.port, want[i].port);
        EXPECT_EQ(got.pairs, want[i].pairs);
    }
}

// Links put together at random from the pieces that matter to the parser (scheme forms, slashes,
// credentials, host characters, ports, paths, queries), each read by both parsers: a fixed seed,
// so a failure repeats.
TEST(UrlStandard, AgreesWithNodeOnLinksMadeOfRandomPieces) {
    // "1a" and "" cannot start a scheme, so links built from them must be refused by both parsers
    // as relative.
    const std::vector<std::string> kSchemes = {"tessaline", "TESSALINE", "http", "HTTPS", "file", "ws", "ftp", "mailto", "x-y.z+1", "1a", ""};
    // "//" has no colon at all, and the backslash forms test whether a backslash is read as a
    // slash.
    const std::vector<std::string> kSlashes = {":", "://", ":/", ":///", ":\\\\", ":/\\", "//", ":////"};
    // The repeated "" weights the pick so that three links in nine carry no credentials.
    const std::vector<std::string> kUsers = {"", "", "", "u@", "u:p@", "@", "a@b@", ":@", "u%40v@"};
    // These pieces are joined one to four at a time. Together they form IPv4 numbers,
    // percent-escapes, IDNA labels, brackets and forbidden host characters.
    const std::vector<std::string> kHostPieces = {"cb", "example", ".", ".", "-", "org", "0x", "0", "1", "255", "256", "08", "4294967296",
                                                  "%41", "%2e", "%zz", "%00", "%C3%BC", "\xC3\xBC", "\xC3\x9F", "XN--bcher-kva.",
                                                  "[", "]", "[::1]", "[1:2::3]", "[::1.2.3.4]", ":", " ", "^", "|", "<", "_", "*", "localhost",
                                                  "C:", "c|", "\t", ""};
    // The repeated "" makes a missing port the most likely pick.
    const std::vector<std::string> kPorts = {"", "", "", ":", ":80", ":443", ":0", ":65535", ":65536", ":99999", ":8a", ":00080"};
    const std::vector<std::string> kPaths = {"", "", "/", "/a b", "/[x]", "\\x", "/%zz", "/./../a", "/?", "/#"};
    const std::vector<std::string> kQueries = {"", "?", "?app=tessaline&code=1", "?app=tessaline&code=a+b%2B&state=s%3Ax", "?a=%zz&&=b&c",
                                               "?app=tess\naline", "?\xC3\xA9=\xC3\xA9"};
    const std::vector<std::string> kFragments = {"", "", "#", "#code=2", "#?app=other"};
    // No piece makes an xn-- label whose Punycode decodes to ASCII only ("xn--a-"): Unicode's
    // current IDNA rules refuse it, as ICU does, while Node 20 still keeps it.
    std::mt19937 random(20261217);
    // Every draw comes from the seeded engine in a fixed order, so the same 3000 links come out on
    // every run.
    auto pick = [&](const std::vector<std::string>& pieces) { return pieces[random() % pieces.size()]; };
    std::vector<std::string> links;
    for (int i = 0; i < 3000; ++i) {
        std::string host;
        // k starts between 0 and 3, so a host has between one and four pieces.
        for (int k = static_cast<int>(random() % 4); k >= 0; --k) host += pick(kHostPieces);
        // One link in eight gets a leading space, which the URL standard strips before parsing.
        std::string link = (random() % 8 == 0 ? " " : "") + pick(kSchemes) + pick(kSlashes) + pick(kUsers) + host + pick(kPorts) +
                           pick(kPaths) + pick(kQueries) + pick(kFragments);
        links.push_back(std::move(link));
    }
    auto want = nodes(links);
    ASSERT_EQ(want.size(), links.size());
    int disagreements = 0;
    // Reporting stops after 20 disagreements so that one systematic difference does not flood the
    // output.
    for (std::size_t i = 0; i < links.size() && disagreements < 20; ++i) {
        Answer got = ours(links[i].c_str());
        // The same rule as the table test: two refusals agree, and two acceptances must match in
        // every field.
        bool same = got.ok == want[i].ok &&
                    (!got.ok || (got.scheme == want[i].scheme && got.host == want[i].host && got.port == want[i].port && got.pairs == want[i].pairs));
        if (same) continue;
        ++disagreements;
        ADD_FAILURE() << "link " << Json(links[i]).dump() << ": ours " << (got.ok ? "accepts, host " + Json(got.host).dump() + " port " + got.port
                                                                                 : "refuses: " + parse_absolute_url(links[i]).error())
                      << "; Node " << (want[i].ok ? "accepts, host " + Json(want[i].host).dump() + " port " + want[i].port : "refuses");
    }
}

// What the parser says of a link it refuses is what the user and the diagnostics see.
TEST(UrlStandard, SaysWhyALinkIsNoURL) {
    // Each reason must match word for word, because it is the text the user and the diagnostics
    // see.
    const std::pair<const char*, const char*> kReasons[] = {
        {"cb/?app=tessaline", "a relative URL without a base"},
        {"tessaline://cb:99999/", "a port above 65535"},
        {"tessaline://cb:8a/", "a port that is no number"},
        {"tessaline://a b/", "a character that no host may hold"},
        {"http:///", "an empty host"},
        {"http://user@/", "credentials without a host"},
        {"http://1.2.3.4.5/", "an IPv4 address of more than four parts"},
        {"http://[1::2::3]/", "an invalid IPv6 address"},
    };
    for (const auto& [link, reason] : kReasons) {
        auto url = parse_absolute_url(link);
        // ASSERT ends the test before error() is read from a result that holds a URL.
        ASSERT_FALSE(url) << link;
        EXPECT_EQ(url.error(), reason) << link;
    }
}

}  // namespace
}  // namespace tessaline::sign_in
