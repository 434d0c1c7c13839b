/*
 * Tests the handler that turns a sign-in callback link into a reply and at most one
 * "oauth-callback" event. One shared table of links drives three entry points: the direct call,
 * the page command, and a second program start that passes its link to the running instance. Each
 * case gets a fresh FakeApp, so events from one case cannot leak into the next. Two further tests
 * check what the handler prints to stderr and how redact_deep_link blanks code values while
 * keeping the rest of the link.
 */
#include <gtest/gtest.h>

#include "command_calls.hpp"
#include "fake_app.hpp"
#include "shell/window_lifecycle.hpp"
#include "sign_in/deep_link.hpp"

namespace tessaline::sign_in {
namespace {

using testing::FakeApp;

// One link and everything the handler is expected to do with it; name only labels the failure
// trace.
struct LinkCase {
    const char* name;
    const char* link;
    Json event;         // null: no oauth-callback
    Json answer;        // the success payload, when `error` is null
    const char* error;  // the answer's error text, or its beginning for parse failures
};

// Payload of a failed callback: code is always null, while app and state echo the link or stay
// null when the link lacks them, e.g. failure("denied", "tessaline", "s").
Json failure(Json error, Json app, Json state) {
    return Json{{"error", std::move(error)}, {"code", nullptr}, {"app", std::move(app)}, {"state", std::move(state)}};
}
// Payload of a successful callback; app is fixed because only links for this app succeed, and
// state is null when the link has none.
Json success(const char* code, Json state) {
    return Json{{"success", true}, {"code", code}, {"app", "tessaline"}, {"state", std::move(state)}};
}

// Every case with a null event expects an "Invalid deep link URL" error, and every other case,
// success or failure, expects exactly one event. The cases also pin down several rules. An error
// parameter decides the outcome even when app and code are present. With two app values the last
// one decides. A pair without "=" yields an empty value. Names are percent-decoded like values.
// Anything after "#" is ignored. Bad UTF-8 becomes U+FFFD, and a malformed escape stays literal.
const LinkCase kCases[] = {
    {"full link", "tessaline://callback?app=tessaline&code=abc&state=s1", success("abc", "s1"), success("abc", "s1"), nullptr},
    {"no state", "tessaline://callback?app=tessaline&code=abc", success("abc", nullptr), success("abc", nullptr), nullptr},
    {"empty code is a success", "tessaline://callback?app=tessaline&code=&state=s", success("", "s"), success("", "s"), nullptr},
    {"error before app, no app", "tessaline://callback?error=access_denied&state=s9", failure("access_denied", nullptr, "s9"), nullptr,
     "OAuth error: access_denied"},
    {"error wins over app and code", "tessaline://callback?app=tessaline&code=abc&error=denied&state=s",
     failure("denied", "tessaline", "s"), nullptr, "OAuth error: denied"},
    {"empty error value", "tessaline://callback?error=&app=tessaline", failure("", "tessaline", nullptr), nullptr, "OAuth error: "},
    {"no query", "tessaline://callback", failure("No app parameter in deep link", nullptr, nullptr), nullptr, "No app parameter in deep link"},
    {"empty query", "tessaline://callback?", failure("No app parameter in deep link", nullptr, nullptr), nullptr, "No app parameter in deep link"},
    {"wrong app", "tessaline://callback?app=other&code=abc&state=s",
     failure("Deep link intended for 'other', not 'tessaline'", "other", "s"), nullptr, "Deep link intended for 'other', not 'tessaline'"},
    {"app in other letter case", "tessaline://callback?app=Tessaline&code=abc",
     failure("Deep link intended for 'Tessaline', not 'tessaline'", "Tessaline", nullptr), nullptr,
     "Deep link intended for 'Tessaline', not 'tessaline'"},
    {"empty app", "tessaline://callback?app=&code=abc", failure("Deep link intended for '', not 'tessaline'", "", nullptr), nullptr,
     "Deep link intended for '', not 'tessaline'"},
    {"last of two apps matches", "tessaline://callback?app=other&app=tessaline&code=c", success("c", nullptr), success("c", nullptr), nullptr},
    {"only the first of two apps matches", "tessaline://callback?app=tessaline&app=other&code=c",
     failure("Deep link intended for 'other', not 'tessaline'", "other", nullptr), nullptr, "Deep link intended for 'other', not 'tessaline'"},
    {"no code", "tessaline://callback?app=tessaline&state=s", failure("No authorization code found in deep link", "tessaline", "s"),
     nullptr, "No authorization code found in deep link"},
    {"plus, %2B and %3A", "tessaline://callback?app=tessaline&code=a+b%2Bc&state=google%3Ax+y", success("a b+c", "google:x y"),
     success("a b+c", "google:x y"), nullptr},
    {"names are decoded too", "tessaline://callback?%61pp=tessaline&c%6Fde=k", success("k", nullptr), success("k", nullptr), nullptr},
    {"bad UTF-8 and a malformed escape", "tessaline://callback?app=tessaline&code=%FF&state=100%zz", success("\xEF\xBF\xBD", "100%zz"),
     success("\xEF\xBF\xBD", "100%zz"), nullptr},
    {"blank and non-ASCII letters as a browser passes them", "tessaline://callback?app=tessaline&code=x y&state=\xC3\xA9t\xC3\xA9",
     success("x y", "\xC3\xA9t\xC3\xA9"), success("x y", "\xC3\xA9t\xC3\xA9"), nullptr},
    {"fragment is not query", "tessaline://callback?app=tessaline&code=abc#code=zzz", success("abc", nullptr), success("abc", nullptr), nullptr},
    {"pair without = has an empty value", "tessaline://callback?app=tessaline&code", success("", nullptr), success("", nullptr), nullptr},
    {"no URL at all", "not a url", nullptr, nullptr, "Invalid deep link URL: "},
    {"bad host", "tessaline://[oops/?app=tessaline&code=abc", nullptr, nullptr, "Invalid deep link URL: "},
    // links a browser refuses are refused here too, and the other way round
    {"port out of range", "tessaline://cb:99999/?app=tessaline&code=1", nullptr, nullptr, "Invalid deep link URL: "},
    {"blank in the host", "tessaline://a b/?app=tessaline&code=1", nullptr, nullptr, "Invalid deep link URL: "},
    {"five-part IPv4 host", "http://1.2.3.4.5/?app=tessaline&code=1", nullptr, nullptr, "Invalid deep link URL: "},
    {"web link without a host", "http://?app=tessaline&code=1", nullptr, nullptr, "Invalid deep link URL: "},
    {"brackets in the path", "tessaline://cb/[x]?app=tessaline&code=1", success("1", nullptr), success("1", nullptr), nullptr},
    {"tab and line break inside", "tessaline://cb/?app=tess\taline&co\nde=1", success("1", nullptr), success("1", nullptr), nullptr},
    {"another scheme with the matching app", "https://example.org/done?app=tessaline&code=abc&state=s", success("abc", "s"),
     success("abc", "s"), nullptr},
    {"prefix in other letter case", "Tessaline://callback?app=tessaline&code=abc", success("abc", nullptr), success("abc", nullptr), nullptr},
};

// rfind starting at position 0 can only match at the start, so this is a plain prefix test; e.g.
// "abc" with "ab" gives 0, and "xab" with "ab" gives npos.
bool has_prefix(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

TEST(DeepLink, DecidesEachLinkByItsParameters) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        FakeApp app;
        // The reply and the event are both checked, because a failed callback is still announced
        // to the page through the event.
        auto answer = handle_oauth_deep_link(app, c.link);
        if (c.error == nullptr) {
            ASSERT_TRUE(answer.ok()) << answer.error();
            EXPECT_EQ(*answer, c.answer);
        } else {
            ASSERT_FALSE(answer.ok());
            // Parse failures append the parser's own detail after this prefix, so only the prefix
            // is fixed, and the next check requires that some detail follows it.
            if (has_prefix(c.error, "Invalid deep link URL: ")) {
                EXPECT_TRUE(has_prefix(answer.error(), c.error)) << answer.error();
                EXPECT_GT(answer.error().size(), std::strlen(c.error));
            } else {
                EXPECT_EQ(answer.error(), c.error);
            }
        }
        // Events are read after the call returns; a parse failure must send none, and any other
        // link exactly one.
        auto events = app.events();
        if (c.event.is_null()) {
            EXPECT_TRUE(events.empty());
        } else {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].name, "oauth-callback");
            EXPECT_EQ(events[0].payload, c.event);
        }
    }
}

// The page command answers the same, and a second start hands over only tessaline:// links.
TEST(DeepLink, PageCommandAndSecondStartAgree) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        FakeApp page_app;
        // The page passes the link under the "url" argument, and settled means the command replied
        // at all.
        auto outcome = testing::call_command(page_app, "handle_oauth_deep_link", {{"url", c.link}});
        ASSERT_TRUE(outcome.settled);
        if (c.error == nullptr) {
            ASSERT_TRUE(outcome.ok) << outcome.text;
            // The reply keeps the payload's sorted keys.
            EXPECT_EQ(outcome.text, c.answer.dump());
        } else {
            EXPECT_FALSE(outcome.ok);
            // Prefix only, since the page's error text may carry parser detail after the prefix.
            EXPECT_TRUE(has_prefix(outcome.text, c.error)) << outcome.text;
        }
        EXPECT_EQ(page_app.events().size(), c.event.is_null() ? 0u : 1u);

        // A separate app with a "main" window stands for the already running instance that
        // receives a second start's arguments.
        FakeApp first;
        first.add_window("main");
        shell::handle_second_instance(first, {"/usr/bin/tessaline", c.link}, "/home/u");
        bool handed_over = has_prefix(c.link, "tessaline://");
        auto events = first.events_named("oauth-callback");
        // Links that fail to parse send no event even when handed over, so both conditions are
        // needed.
        if (handed_over && !c.event.is_null()) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].payload, c.event);
        } else {
            EXPECT_TRUE(events.empty());
        }
    }
}

// Six calls share one capture: a success, a duplicate code under an encoded name, a wrong app, a
// missing app, an error link with a trailing line break, and a link that fails to parse. None of
// them may print the code value anywhere.
TEST(DeepLink, PrintsTheLinesButNeverTheCode) {
    FakeApp app;
    ::testing::internal::CaptureStderr();
    (void)handle_oauth_deep_link(app, "tessaline://callback?app=tessaline&code=S3cr3tC0de&state=s1");
    (void)handle_oauth_deep_link(app, "tessaline://callback?app=tessaline&c%6Fde=S3cr3tC0de&code=S3cr3tC0de");
    (void)handle_oauth_deep_link(app, "tessaline://callback?app=other&code=S3cr3tC0de");
    (void)handle_oauth_deep_link(app, "tessaline://callback?code=S3cr3tC0de");
    (void)handle_oauth_deep_link(app, "tessaline://callback?error=x&code=S3cr3tC0de\n");
    (void)handle_oauth_deep_link(app, "not a url?code=S3cr3tC0de");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("S3cr3tC0de"), std::string::npos) << err;
    // The success log shows the received link with the code value blanked and every other byte
    // intact, followed by the two progress lines in this order.
    EXPECT_NE(err.find("Received deep link: tessaline://callback?app=tessaline&code=&state=s1\n"
                       "Deep link is for this app (tessaline)\n"
                       "Authorization code received successfully\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Deep link intended for 'other', not 'tessaline'\n"), std::string::npos) << err;
    EXPECT_NE(err.find("No app parameter in deep link\n"), std::string::npos) << err;
}

// Each pair maps a raw link to its printed form. Every pair whose decoded name is code loses its
// value, in the query and in the fragment. A name such as "codes", or "code" inside another value,
// is left alone. In the "#x=1&code=frag?code=q" case everything after "#" is fragment, so the
// whole tail after the code name is blanked. A line break inside a name is dropped and the name is
// written out decoded.
TEST(DeepLink, RedactionKeepsTheRestOfTheLink) {
    const std::pair<const char*, const char*> kRedactions[] = {
        {"tessaline://cb?app=tessaline&code=abc&state=s", "tessaline://cb?app=tessaline&code=&state=s"},
        {"tessaline://cb?code=a&code=b", "tessaline://cb?code=&code="},
        {"tessaline://cb?c%6fde=a#code=frag", "tessaline://cb?c%6fde=#code="},
        {"tessaline://cb#x=1&code=frag?code=q", "tessaline://cb#x=1&code="},
        {"tessaline://cb?state=code%3Dx&codes=1", "tessaline://cb?state=code%3Dx&codes=1"},
        {"tessaline://cb?app=t&co\nde=abc", "tessaline://cb?app=t&code="},
        {"tessaline://cb", "tessaline://cb"},
    };
    for (const auto& [link, shown] : kRedactions) EXPECT_EQ(redact_deep_link(link), shown) << link;
}

}  // namespace
}  // namespace tessaline::sign_in
