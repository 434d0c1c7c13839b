#pragma once
// How a message is recognised in a destination: its Message-ID, else a digest of its bytes with
// line ends made uniform (servers hand messages back with CRLF, mbox files hold LF, some a lone CR).
#include <string>
#include <string_view>
#include <unordered_set>

namespace vanta::net {

struct MessageKeys {
    std::string message_id;  // without angle brackets; empty when the message has none
    std::string digest;      // SHA-256 hex of the canonical bytes
};

std::string canonical_message_id(std::string_view raw);
std::string message_digest(std::string_view bytes);
// The Message-ID header of RFC 822 bytes (folded lines joined), canonical; "" when absent.
std::string header_message_id(std::string_view bytes);
MessageKeys keys_of(std::string_view bytes);

// The messages already in one destination folder.
struct DuplicateIndex {
    std::unordered_set<std::string> message_ids;
    std::unordered_set<std::string> digests;  // only of messages without a Message-ID
    bool holds(const MessageKeys& keys) const {
        return keys.message_id.empty() ? digests.count(keys.digest) > 0 : message_ids.count(keys.message_id) > 0;
    }
    void add(const MessageKeys& keys) {
        if (keys.message_id.empty()) digests.insert(keys.digest);
        else message_ids.insert(keys.message_id);
    }
};

}  // namespace vanta::net
