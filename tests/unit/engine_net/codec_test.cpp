// The small encoders the IMAP side depends on: folder names, line ends, dates, LIST lines,
// message keys.
#include <gtest/gtest.h>

#include "net/imap_mailbox.hpp"
#include "net/imap_session.hpp"
#include "net/message_keys.hpp"
#include "net/mutf7.hpp"
#include "net/send_run.hpp"
#include "net/thunderbird.hpp"

using namespace vanta::net;

TEST(ModifiedUtf7, RoundTripsFolderNames) {
    struct Case {
        const char* utf8;
        const char* wire;
    };
    const Case kCases[] = {
        {"INBOX", "INBOX"},
        {"Tom & Jerry", "Tom &- Jerry"},
        {"Über", "&ANw-ber"},
        {"Entwürfe", "Entw&APw-rfe"},
        {"日本語", "&ZeVnLIqe-"},
        {"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
        {"Smile 😀", "Smile &2D3eAA-"},
        {"a\tb", "a&AAk-b"},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(mutf7_encode(c.utf8), c.wire) << c.utf8;
        auto back = mutf7_decode(c.wire);
        ASSERT_TRUE(back.ok()) << c.wire;
        EXPECT_EQ(*back, c.utf8) << c.wire;
    }
}

TEST(ModifiedUtf7, RefusesMalformedNames) {
    // Cut short, raw bytes, a lone high surrogate, and a high one followed by another.
    for (const char* bad : {"&ANw", "&A!w-", "caf\xc3\xa9", "&2D0-", "&2D3YPd4A-"}) {
        EXPECT_FALSE(mutf7_decode(bad).ok()) << bad;
    }
}

TEST(ModifiedUtf7, SendsBytesThatAreNotUtf8AsReplacementCharacters) {
    EXPECT_EQ(mutf7_encode("a\xff"
                           "b"),
              "a&,,0-b");
    EXPECT_EQ(mutf7_encode("\xe2\x82"), "&,,0-");  // one for the whole cut-short character
}

TEST(ImapText, LineEndsDatesAndQuoting) {
    EXPECT_EQ(to_crlf("a\nb\r\nc\rd\n"), "a\r\nb\r\nc\r\nd\r\n");
    EXPECT_EQ(imap_internal_date(1710234000, 60), "12-Mar-2024 10:00:00 +0100");
    EXPECT_EQ(imap_internal_date(1710234000, -330), "12-Mar-2024 03:30:00 -0530");
    EXPECT_EQ(imap_quote("a \"b\" \\c"), "\"a \\\"b\\\" \\\\c\"");
    EXPECT_EQ(from_line_seconds("From sender@example.com Tue Mar 12 09:00:00 2024"), 1710234000);
    EXPECT_EQ(from_line_seconds("From - Tue Mar  5 09:00:00 2024"), 1709629200);
    EXPECT_EQ(from_line_seconds("From nobody"), 0);
}

TEST(ImapList, ParsesTheForms) {
    struct Case {
        const char* line;
        std::vector<std::string> literals;
        const char* name;
        const char* shown;
        char delimiter;
        const char* flags;
    };
    const Case kCases[] = {
        {"LIST (\\HasNoChildren) \".\" INBOX", {}, "INBOX", "INBOX", '.', "\\HasNoChildren"},
        {"LIST (\\HasNoChildren \\Sent) \"/\" \"[Gmail]/Sent Mail\"", {}, "[Gmail]/Sent Mail", "[Gmail]/Sent Mail", '/', "\\HasNoChildren \\Sent"},
        {"LIST () \"\\\\\" \"a\\\\b\"", {}, "a\\b", "a\\b", '\\', ""},
        {"LIST (\\Noselect) NIL \"\"", {}, "", "", 0, "\\Noselect"},
        {"LIST () \"/\" {8}", {"&ANw-ber"}, "&ANw-ber", "Über", '/', ""},
    };
    for (const Case& c : kCases) {
        auto folder = parse_list_response(ImapUntagged{c.line, c.literals});
        ASSERT_TRUE(folder.has_value()) << c.line;
        EXPECT_EQ(folder->name, c.name) << c.line;
        EXPECT_EQ(folder->shown, c.shown) << c.line;
        EXPECT_EQ(folder->delimiter, c.delimiter) << c.line;
        EXPECT_EQ(folder->flags, c.flags) << c.line;
    }
    EXPECT_FALSE(parse_list_response(ImapUntagged{"3 EXISTS", {}}).has_value());
}

TEST(MessageKeys, SameMessageWhateverTheLineEnds) {
    std::string lf = "Message-ID:\n <abc@example.com>\nSubject: x\n\nbody\n";
    std::string crlf = "Message-ID:\r\n <abc@example.com>\r\nSubject: x\r\n\r\nbody\r\n\r\n";
    EXPECT_EQ(header_message_id(lf), "abc@example.com");
    EXPECT_EQ(header_message_id(crlf), "abc@example.com");
    EXPECT_EQ(message_digest(lf), message_digest(crlf));
    EXPECT_NE(message_digest(lf), message_digest(lf + "more"));
    // A Message-ID line in the body is no header.
    EXPECT_EQ(header_message_id("Subject: x\n\nMessage-ID: <no@example.com>\n"), "");
}

// What goes on the wire (every line end made CRLF, a lone CR too) is what the server hands back:
// its digest must be the one of the message as read, or a copy on the server is not found.
TEST(MessageKeys, TheWireCopyHasTheDigestOfTheMessage) {
    for (std::string message : {"Subject: x\n\nbare\rCR\n", "Subject: x\r\n\r\nCR then CRLF\r\r\nLF then CR\n\rend\r",
                                "Subject: x\r\rtwo CRs\r\n\r\nbody", "Subject: x\n\n\r"}) {
        EXPECT_EQ(message_digest(message), message_digest(to_crlf(message))) << message;
    }
    EXPECT_NE(message_digest("Subject: x\n\na\rb\n"), message_digest("Subject: x\n\nab\n"));
}

TEST(MboxQuoting, QuotesOnlyFromLines) {
    EXPECT_EQ(mbox_quoted("Subject: x\n\nFrom here\n>From there\nFromage\n"), "Subject: x\n\n>From here\n>From there\nFromage\n");
}
