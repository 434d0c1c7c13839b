/*
 * Tests the coroutines that read the engine's stdout and stderr through a pipe. The stdout reader
 * echoes the first line as the startup banner and then classifies each later line. A response is
 * echoed and settles the waiter registered under its id in the shared pending map. Responses and
 * heartbeat lines refresh the shared heartbeat instant, and progress lines are echoed twice. The
 * rig advances the manual clock one second before each feed, so the heartbeat age shows which feed
 * refreshed it last.
 */
#include "engine_service/output_readers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service_test_support.hpp"

namespace tessaline::engine_service {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::CapturedLines;
using ::testing::ElementsAre;
using testing::Pipe;

struct ReaderRig {
    CapturedLines lines;
    asio::io_context io;
    runtime::ManualClock clock;
    Pipe pipe;
    PendingRequestsPtr pending = std::make_shared<PendingRequests>();
    // The heartbeat starts at this instant, so heartbeat_age is the time of the last refresh
    // measured from rig creation.
    runtime::Instant started = clock.now();
    HeartbeatPtr heartbeat = std::make_shared<Heartbeat>(started);

    ReaderRig() {
        asio::co_spawn(
            io, read_service_stdout(platform::LineReader(asio::posix::stream_descriptor(io, pipe.take_read())), heartbeat, pending, clock),
            asio::detached);
    }
    // Registers a oneshot responder under the id the way the request writer does, awaiting the
    // map's lock inside a coroutine, and hands the waiter end to the test.
    runtime::OneshotReceiver<ServiceOutcome> wait_for(const std::string& id) {
        auto [responder, waiter] = runtime::make_oneshot<ServiceOutcome>();
        asio::co_spawn(
            io,
            [](PendingRequestsPtr pending, std::string id, Responder responder) -> runtime::Task<void> {
                auto map = co_await pending->lock();
                map->emplace(id, std::move(responder));
            }(pending, id, std::move(responder)),
            asio::detached);
        io.poll();
        return std::move(waiter);
    }
    // Feeds bytes at a later time, so a heartbeat refresh shows.
    void feed(const std::string& bytes) {
        clock.advance(1s);
        pipe.put(bytes);
        // Polls until no handler runs, since the read, the handling of each line and any awaited
        // lock take several rounds.
        while (io.poll() != 0) {
        }
    }
    std::chrono::nanoseconds heartbeat_age() {
        runtime::Instant at{};
        asio::co_spawn(
            io, [](HeartbeatPtr heartbeat, runtime::Instant& at) -> runtime::Task<void> { at = *co_await heartbeat->lock(); }(heartbeat, at),
            asio::detached);
        io.poll();
        return at - started;
    }
    void end() {
        // Closing the write end gives the reader end of file, so it prints its final line and
        // returns.
        pipe.close_write();
        while (io.poll() != 0) {
        }
    }
};

TEST(StdoutReader, TheBannerIsOnlyEchoedEvenWhenItReadsAsAResponse) {
    ReaderRig rig;
    auto waiter = rig.wait_for("a");
    // The first line is the banner even when it parses as a response for a registered id, so the
    // waiter stays open and the age stays 0.
    rig.feed("{\"id\":\"a\",\"success\":true,\"data\":1}\n");
    EXPECT_THAT(rig.lines.lines(), ElementsAre("Backend service started: {\"id\":\"a\",\"success\":true,\"data\":1}"));
    EXPECT_FALSE(waiter.is_settled());
    EXPECT_EQ(rig.heartbeat_age(), 0s);
}

TEST(StdoutReader, ResponsesReachTheirWaitersAndRefreshTheHeartbeat) {
    ReaderRig rig;
    auto ok = rig.wait_for("ok");
    auto failed = rig.wait_for("failed");
    rig.feed("engine 1.0\n");
    // The banner came at 1 s and this response at 2 s, so an age of 2 s shows that responses
    // refresh the heartbeat. The trailing carriage return is dropped before parsing.
    rig.feed("{\"id\":\"ok\",\"success\":true,\"data\":null}\r\n");
    EXPECT_EQ(rig.heartbeat_age(), 2s);
    // The ping response has no waiter, yet at 3 s it still refreshes the heartbeat.
    rig.feed("{\"id\":\"failed\",\"success\":false,\"data\":{}}\n{\"id\":\"ping_1\",\"success\":true,\"data\":1}\n");
    EXPECT_EQ(rig.heartbeat_age(), 3s);  // an answer nobody waits for still counts as life
    auto got = ok.try_receive();
    ASSERT_TRUE(got && got->ok());
    EXPECT_TRUE(got->value().is_null());
    auto refused = failed.try_receive();
    ASSERT_TRUE(refused);
    // A failed response with no error member settles its waiter with the fixed text Unknown error.
    EXPECT_EQ(refused->error(), "Unknown error");
    EXPECT_THAT(rig.lines.lines(),
                ElementsAre("Backend service started: engine 1.0", "Backend response: {\"id\":\"ok\",\"success\":true,\"data\":null}",
                            "Backend response: {\"id\":\"failed\",\"success\":false,\"data\":{}}",
                            "Backend response: {\"id\":\"ping_1\",\"success\":true,\"data\":1}"));
}

TEST(StdoutReader, HeartbeatsProgressAndTextLines) {
    ReaderRig rig;
    rig.feed("banner\n");
    rig.feed("{\"Status\":\"OK\"}\n");
    EXPECT_EQ(rig.heartbeat_age(), 2s);
    // The compact heartbeat at 2 s refreshes the heartbeat. This feed at 3 s holds a heartbeat
    // with a space after the colon, a progress line and plain text, and none of them refresh it,
    // so the age stays 2 s.
    rig.feed("{\"Status\": \"OK\"}\nPROGRESS:1:3:Item 1\nplain words\n");
    EXPECT_EQ(rig.heartbeat_age(), 2s);
    rig.end();
    // Every line is first echoed as a backend response. Heartbeat and progress lines add a second
    // line after it.
    EXPECT_THAT(rig.lines.lines(), ElementsAre("Backend service started: banner", "Backend response: {\"Status\":\"OK\"}",
                                               "Ping response received, service is healthy", "Backend response: {\"Status\": \"OK\"}",
                                               "Backend response: PROGRESS:1:3:Item 1", "Progress: PROGRESS:1:3:Item 1",
                                               "Backend response: plain words", "Backend service stdout reader ended"));
}

TEST(StdoutReader, ALineThatIsNotUtf8IsDecodedLossilyAndReadingGoesOn) {
    ReaderRig rig;
    // Bytes that are not UTF-8 become replacement characters before echoing. A last line without a
    // line feed is still delivered once the pipe closes.
    rig.feed("banner \xff\n");
    rig.feed("caf\xe9\n{\"Status\":\"OK\"}\nlast line without a feed");
    rig.end();
    EXPECT_THAT(rig.lines.lines(), ElementsAre("Backend service started: banner \xef\xbf\xbd", "Backend response: caf\xef\xbf\xbd",
                                               "Backend response: {\"Status\":\"OK\"}", "Ping response received, service is healthy",
                                               "Backend response: last line without a feed", "Backend service stdout reader ended"));
}

TEST(StderrReader, EchoesEveryLineAndEndsSilently) {
    CapturedLines lines;
    asio::io_context io;
    Pipe pipe;
    // The stderr reader prefixes each line, drops the carriage return and decodes lossily. It
    // prints nothing at end of file, so io.run returns once the coroutine ends.
    asio::co_spawn(io, read_service_stderr(platform::LineReader(asio::posix::stream_descriptor(io, pipe.take_read()))), asio::detached);
    pipe.put("warming up\r\nbad \xc3(\n");
    pipe.close_write();
    io.run();
    EXPECT_THAT(lines.lines(), ElementsAre("Backend stderr: warming up", "Backend stderr: bad \xef\xbf\xbd("));
}

}  // namespace
}  // namespace tessaline::engine_service
