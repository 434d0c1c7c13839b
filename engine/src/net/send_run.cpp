#include "net/send_run.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "run/date_range.hpp"
#include "mime/message.hpp"
#include "net/imap_mailbox.hpp"
#include "net/mail_account.hpp"
#include "net/message_keys.hpp"
#include "net/mutf7.hpp"
#include "net/thunderbird.hpp"
#include "run/options.hpp"
#include "run/output.hpp"
#include "run/pause.hpp"
#include "run/problems.hpp"
#include "readers/source.hpp"
#include "run/run_log.hpp"
#include "text/text.hpp"

namespace vanta::net {
namespace {

constexpr int kMaxRefusedInARow = 20;
constexpr auto kKeepAliveEvery = std::chrono::seconds(60);

// SIGTERM asks a send to stop after the message in flight, so that the count it answers with is
// what the server holds.
volatile std::sig_atomic_t stop_asked = 0;
void on_stop_signal(int) { stop_asked = 1; }

void catch_stop_signal() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a wait in poll wakes up and looks again
    sigaction(SIGTERM, &action, nullptr);
}

bool stopping() { return stop_asked != 0; }

// The size of `bytes` once every line ends in CRLF, as to_crlf() makes them.
std::size_t crlf_size(std::string_view bytes) {
    std::size_t size = bytes.size();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) ++size;
        else if (bytes[i] == '\r' && (i + 1 >= bytes.size() || bytes[i + 1] != '\n')) ++size;
    }
    return size;
}

std::string text(const Json& request, const char* key) {
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag(const Json& request, const char* key) {
    auto it = request.find(key);
    return it != request.end() && it->is_boolean() && it->get<bool>();
}

long long integer(const Json& request, const char* key) {
    auto it = request.find(key);
    if (it == request.end()) return 0;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_string()) return std::atoll(it->get<std::string>().c_str());
    return 0;
}

// The days the user chose to send, both inclusive. A missing, null or empty end is open; any other
// value that is not a day is refused, as guessing would send messages the user did not ask for.
struct Days {
    std::optional<CalendarDate> start, end;
    bool bounded() const { return start || end; }
};

Result<std::optional<CalendarDate>> day_of(const Json& request, const char* key, const char* shown) {
    auto it = request.find(key);
    if (it == request.end() || it->is_null()) return std::optional<CalendarDate>();
    if (it->is_string()) {
        const std::string& value = it->get_ref<const std::string&>();
        if (value.empty()) return std::optional<CalendarDate>();
        if (auto day = parse_calendar_date(value)) return std::optional<CalendarDate>(*day);
    }
    return tessaline::fail(std::string("The ") + shown + " of the send is not a date (YYYY-MM-DD): " + it->dump());
}

Result<Days> days_of(const Json& request) {
    auto start = day_of(request, "start_date", "start date");
    if (!start) return tessaline::fail(start.error());
    auto end = day_of(request, "end_date", "end date");
    if (!end) return tessaline::fail(end.error());
    // Reversed days hold no message: sending none and calling that a result would hide the slip.
    if (*start && *end && **start > **end) {
        return tessaline::fail("Start date must be before end date.");
    }
    return Days{*start, *end};
}

std::string shown_day(const std::optional<CalendarDate>& day) {
    if (!day) return "";
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", day->year, day->month, day->day);
    return text;
}

std::string shown_days(const Days& days) {
    if (days.start && days.end) return "from " + shown_day(days.start) + " to " + shown_day(days.end);
    if (days.start) return "from " + shown_day(days.start);
    return "up to " + shown_day(days.end);
}

std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string segment = path.substr(start, end - start);
        while (!segment.empty() && segment.back() == ' ') segment.pop_back();
        while (!segment.empty() && segment.front() == ' ') segment.erase(0, 1);
        if (!segment.empty()) segments.push_back(segment);
        start = end + 1;
    }
    return segments;
}

// The folder path below the file's root, by display names.
void folder_paths(const std::vector<Folder>& folders, std::vector<std::string> above, bool is_root,
                  std::map<std::string, std::vector<std::string>>& out) {
    for (const Folder& folder : folders) {
        std::vector<std::string> path = above;
        if (!is_root) path.push_back(folder.display_name);
        out[folder.id] = path;
        folder_paths(folder.sub_folders, path, false, out);
    }
}

struct Outgoing {
    std::string bytes;
    MessageKeys keys;
    std::size_t wire_size = 0;  // as sent over IMAP, with CRLF line ends
    long long unix_seconds = 0;
    int offset_minutes = 0;
    bool has_date = false;
    std::string subject;
};

enum class Delivery { Delivered, Refused, Broken };

// With a server that takes literals unasked, messages go out this far ahead of their answers: a
// server files a run of appends far faster than appends that each wait for the one before.
constexpr std::size_t kAheadMessages = 32;
constexpr std::size_t kAheadBytes = std::size_t(8) << 20;

struct Delivered {
    Delivery kind = Delivery::Delivered;
    std::string text;
};

// Where the messages go. Folder keys are the destination's own names.
class Target {
public:
    virtual ~Target() = default;
    virtual std::string where(const std::string& folder) const = 0;
    virtual Result<std::string> folder(const std::vector<std::string>& segments) = 0;
    // remove_duplicates: what the folder held before, plus what this run put there.
    virtual Result<bool> in_index(const std::string& folder, const MessageKeys& keys) = 0;
    // After a cut connection: did the message in flight arrive? The server is asked.
    virtual Result<bool> arrived(const std::string& folder, const Outgoing& message) = 0;
    // On a resume: does the folder hold more copies of these bytes than `earlier`, the copies
    // that came before this message in the file and went out in the earlier send?
    virtual Result<bool> holds_more(const std::string& folder, const Outgoing& message, long long earlier) = 0;
    virtual Delivered deliver(const std::string& folder, const Outgoing& message) = 0;
    // How many messages may be on their way before their answers are read; 1: one at a time.
    virtual std::size_t window() const { return 1; }
    // Sends a message without reading its answer (a window above 1); answer() reads the answer
    // to the oldest one sent so.
    virtual Result<void> send_ahead(const std::string&, const Outgoing&) { return tessaline::fail("not supported"); }
    virtual Delivered answer(const std::string&, const Outgoing&) { return {Delivery::Broken, "not supported"}; }
    virtual Result<void> recover() = 0;
    virtual void keep_alive() = 0;
    virtual std::string closing_note() const { return ""; }
};

class ImapTarget final : public Target {
public:
    ImapTarget(MailAccount account, std::unique_ptr<ImapSession> session) : account_(std::move(account)), session_(std::move(session)) {}

    std::string where(const std::string& folder) const override { return shown(folder) + " on " + account_.imap.host; }

    Result<std::string> folder(const std::vector<std::string>& segments) override {
        std::string key;
        for (const std::string& s : segments) key += s + '\x1f';
        if (auto it = names_.find(key); it != names_.end()) return it->second;
        auto name = ensure_folder(*session_, segments);
        if (!name) return name;
        names_[key] = *name;
        return name;
    }

    Result<bool> in_index(const std::string& folder, const MessageKeys& keys) override {
        auto it = indexes_.find(folder);
        if (it == indexes_.end()) {
            auto index = index_folder(*session_, folder);
            if (!index) return tessaline::fail(index.error());
            it = indexes_.emplace(folder, std::move(*index)).first;
        }
        return it->second.holds(keys);
    }

    Result<bool> arrived(const std::string& folder, const Outgoing& message) override {
        auto selected = select(folder);
        if (!selected) return tessaline::fail(selected.error());
        if (auto quiet = wait_until_quiet(folder); !quiet) return tessaline::fail(quiet.error());
        Appended& appended = appended_[folder];
        if (appended.from_uid == 0) return false;  // UIDs changed: ours cannot be told apart, send it again
        auto copies = count_copies(*session_, folder, appended.from_uid, message.wire_size, message.keys.digest);
        if (!copies) return tessaline::fail(copies.error());
        long long& ours = appended.copies[message.keys.digest];
        if (*copies <= ours) return false;
        ++ours;
        return true;
    }

    Result<bool> holds_more(const std::string& folder, const Outgoing& message, long long earlier) override {
        auto selected = select(folder);
        if (!selected) return tessaline::fail(selected.error());
        if (auto quiet = wait_until_quiet(folder); !quiet) return tessaline::fail(quiet.error());
        auto copies = count_copies(*session_, folder, 1, message.wire_size, message.keys.digest);
        if (!copies) return tessaline::fail(copies.error());
        return *copies > earlier;
    }

    Delivered deliver(const std::string& folder, const Outgoing& message) override {
        auto selected = select(folder);
        if (!selected) return {session_->broken() ? Delivery::Broken : Delivery::Refused, selected.error()};
        return account(folder, message, session_->append(folder, "\\Seen", internal_date(message), to_crlf(message.bytes)));
    }

    std::size_t window() const override { return session_->has_capability("LITERAL+") ? kAheadMessages : 1; }

    Result<void> send_ahead(const std::string& folder, const Outgoing& message) override {
        if (auto selected = select(folder); !selected) return selected;
        auto tag = session_->append_ahead(folder, "\\Seen", internal_date(message), to_crlf(message.bytes));
        if (!tag) return tessaline::fail(tag.error());
        tags_.push_back(std::move(*tag));
        // A later copy of it in the file is a duplicate already, whenever its answer comes.
        if (auto it = indexes_.find(folder); it != indexes_.end()) it->second.add(message.keys);
        return {};
    }

    Delivered answer(const std::string& folder, const Outgoing& message) override {
        if (tags_.empty()) return {Delivery::Broken, "no message is on its way"};
        std::string tag = std::move(tags_.front());
        tags_.pop_front();
        return account(folder, message, session_->append_answer(tag));
    }

    // What an APPEND's answer means, and what it tells of the UIDs of ours.
    Delivered account(const std::string& folder, const Outgoing& message, const Result<ImapReply>& reply) {
        if (!reply) return {Delivery::Broken, reply.error()};
        if (!reply->ok()) return {Delivery::Refused, reply->text.empty() ? "the server refused it" : reply->text};
        Appended& appended = appended_[folder];
        auto uid = append_uid(*reply);
        if (uid && appended.from_uid > 0 && uid->validity == appended.validity && uid->uid >= appended.from_uid) {
            // Everything of ours lies below this UID now: a later look starts above it.
            appended.from_uid = uid->uid + 1;
            appended.copies.clear();
        } else {
            ++appended.copies[message.keys.digest];
        }
        if (auto it = indexes_.find(folder); it != indexes_.end()) it->second.add(message.keys);
        return {};
    }

    Result<void> recover() override {
        std::string last;
        // What the folders hold is the server's to say now: a message whose OK was lost is there.
        indexes_.clear();
        tags_.clear();
        quiet_.clear();
        // A second first: the server may still be filing what the old connection sent (see
        // wait_until_quiet); then after a few seconds more. Asked to stop, the messages in
        // flight are still settled, without the waits.
        constexpr int kWaitTenths[] = {10, 30, 80};
        for (int attempt = 0; attempt < 3; ++attempt) {
            for (int tenth = 0; tenth < kWaitTenths[attempt] && !stopping(); ++tenth) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            session_.reset();
            auto session = connect(account_);
            if (session) {
                session_ = std::move(*session);
                return {};
            }
            last = session.error();
        }
        return tessaline::fail(last);
    }

    void keep_alive() override {
        if (!session_->broken()) (void)session_->command("NOOP");
    }

private:
    // What this run appended to one folder: every message of ours has a UID below `from_uid`,
    // but for `copies` (per digest), appended without a UID in the answer. from_uid 0: unknown.
    struct Appended {
        unsigned long validity = 0;
        unsigned long from_uid = 0;
        std::map<std::string, long long> copies;
        bool known = false;
    };

    static std::string shown(const std::string& name) {
        auto decoded = mutf7_decode(name);
        return decoded ? *decoded : name;
    }

    static std::string internal_date(const Outgoing& message) {
        return message.has_date ? imap_internal_date(message.unix_seconds, message.offset_minutes) : "";
    }

    // A connection that broke (or an engine that was killed) may have left appends in the
    // server's input that it still files after we are back. Before we look for what arrived,
    // the folder's count has to hold still (NOOP reports new messages as EXISTS).
    Result<void> wait_until_quiet(const std::string& folder) {
        if (quiet_.count(folder)) return {};
        // Quiet means two looks in a row, 0.4 s apart, without a new message; at most 16 s.
        int quiet = 0;
        for (int look = 0; look < 40 && quiet < 3; ++look) {
            auto noop = session_->command("NOOP");
            if (!noop) return tessaline::fail(noop.error());
            bool grew = std::any_of(noop->untagged.begin(), noop->untagged.end(),
                                    [](const ImapUntagged& response) { return response.line.find(" EXISTS") != std::string::npos; });
            quiet = grew ? 1 : quiet + 1;
            if (quiet < 3) std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
        quiet_.insert(folder);
        return {};
    }

    // Appends go to the selected folder: a server files them far faster than appends to another.
    Result<void> select(const std::string& folder) {
        Appended& appended = appended_[folder];
        if (session_->selected() == folder && appended.known) return {};
        auto opened = select_folder(*session_, folder);
        if (!opened) return tessaline::fail(opened.error());
        if (appended.known && appended.validity == opened->uid_validity) return {};
        if (appended.known) {
            // Other UIDs now: what we appended cannot be told apart by them any more.
            appended.from_uid = 0;
            appended.copies.clear();
            appended.validity = opened->uid_validity;
            return {};
        }
        auto next = next_uid(*session_, *opened);
        if (!next) return tessaline::fail(next.error());
        appended = Appended{opened->uid_validity, *next, {}, true};
        return {};
    }

    MailAccount account_;
    std::unique_ptr<ImapSession> session_;
    std::map<std::string, std::string> names_;
    std::map<std::string, DuplicateIndex> indexes_;
    std::map<std::string, Appended> appended_;
    std::deque<std::string> tags_;  // of the messages sent ahead, oldest first
    std::set<std::string> quiet_;   // folders whose count held still since the last reconnect
};

class ThunderbirdTarget final : public Target {
public:
    explicit ThunderbirdTarget(std::filesystem::path local) : local_(std::move(local)) {}

    std::string where(const std::string& folder) const override { return "Local Folders/" + folder + " in Thunderbird"; }

    Result<std::string> folder(const std::vector<std::string>& segments) override {
        auto opened = ThunderbirdFolder::open(local_, segments);
        if (!opened) return tessaline::fail(opened.error());
        std::string key = opened->shown_name();
        if (!folders_.count(key)) folders_.emplace(key, std::move(*opened));
        return key;
    }

    Result<bool> in_index(const std::string& folder, const MessageKeys& keys) override {
        auto index = folders_.at(folder).index();
        if (!index) return tessaline::fail(index.error());
        return (*index)->holds(keys);
    }

    Result<bool> arrived(const std::string& folder, const Outgoing& message) override { return in_index(folder, message.keys); }
    Result<bool> holds_more(const std::string& folder, const Outgoing& message, long long earlier) override {
        auto copies = folders_.at(folder).copies(message.bytes);
        if (!copies) return tessaline::fail(copies.error());
        return *copies > earlier;
    }

    Delivered deliver(const std::string& folder, const Outgoing& message) override {
        auto written = folders_.at(folder).append(message.bytes, message.has_date ? message.unix_seconds : 0);
        if (!written) return {Delivery::Broken, written.error()};
        return {};
    }

    // A failed write to a local file does not get better by trying again.
    Result<void> recover() override { return tessaline::fail("the profile cannot be written"); }
    void keep_alive() override {}
    std::string closing_note() const override { return " Thunderbird rebuilds its index of the folder the next time it opens it."; }

private:
    std::filesystem::path local_;
    std::map<std::string, ThunderbirdFolder> folders_;
};

Result<std::unique_ptr<Target>> open_target(const MailAccount& account, bool& sign_in_refused) {
    if (account.service == Service::Thunderbird) {
        const char* home = std::getenv("HOME");
        auto profile = account.profile.empty() ? find_default_profile(home != nullptr ? home : "") : check_profile(account.profile);
        if (!profile) return tessaline::fail(profile.error());
        if (profile_in_use(profile->path)) {
            return tessaline::fail("Thunderbird is running with the profile " + profile->name + ". Close Thunderbird and send again.");
        }
        return std::unique_ptr<Target>(new ThunderbirdTarget(local_folders_dir(profile->path)));
    }
    auto session = connect(account, &sign_in_refused);
    if (!session) return tessaline::fail(session.error());
    return std::unique_ptr<Target>(new ImapTarget(account, std::move(*session)));
}

Outgoing outgoing_of(Item& item, bool without_attachments_wanted) {
    Outgoing out;
    if (item.kind == ItemKind::Message) {
        out.bytes = without_attachments_wanted ? without_attachments(item.raw) : std::move(item.raw);
        out.keys = {canonical_message_id(item.message_id), message_digest(out.bytes)};
    } else {
        out.bytes = calendar_message(item, !without_attachments_wanted);
        out.keys = keys_of(out.bytes);
        Item parsed;
        ReadOptions header_only;
        header_only.bodies = false;
        read_message(out.bytes, header_only, parsed);
        item.date = parsed.date;
    }
    if (item.date && !item.date->floating && !item.date->date_only) {
        out.has_date = true;
        out.unix_seconds = item.date->unix_seconds;
        out.offset_minutes = item.date->offset_minutes;
    } else if (long long seconds = from_line_seconds(item.from_line); seconds > 0) {
        out.has_date = true;
        out.unix_seconds = seconds;
    } else if (item.date) {
        out.has_date = true;
        out.unix_seconds = item.date->unix_seconds;
    }
    out.subject = item.subject;
    out.wire_size = crlf_size(out.bytes);
    return out;
}

class SendLoop {
public:
    SendLoop(Target& target, ProgressChannel& progress, const PauseWatch& pause, long long total, long long offset)
        : target_(target), progress_(progress), pause_(pause), total_(total), offset_(offset), checking_resume_(offset > 0) {}

    bool remove_duplicates = false;
    bool strip_attachments = false;
    // Messages outside these days are not part of the send: they are not counted, not sent and
    // do not move the resume offset, so a resume with the same days meets the same sequence.
    Days days;
    long long outside_days = 0;

    // One message of the file; false stops the read.
    bool take(Item& item, const std::vector<std::string>& segments) {
        if (stopping()) {
            finish();
            return cancel();
        }
        if (!in_day_range(item, days.start, days.end)) return true;
        if (index_ < offset_) {
            // What went out before: the copies of each message, for the look at what arrived.
            if (checking_resume_) ++earlier_[folder_key(segments)][outgoing_of(item, strip_attachments).keys.digest];
            ++index_;
            return true;
        }
        if (pause_.paused() && !drain()) return false;
        hold_while_paused();
        if (stopping()) return cancel();
        if (!folder_ || segments != segments_) {
            if (!drain()) return false;
            auto name = target_.folder(segments);
            if (!name) return stop("Could not prepare the destination folder: " + name.error());
            folder_ = *name;
            segments_ = segments;
            if (destination_.empty()) destination_ = target_.where(*folder_);
        }
        Outgoing message = outgoing_of(item, strip_attachments);
        std::string label = message.subject.empty() ? "(no subject)" : utf8_prefix(message.subject, 80);

        bool skip = false;
        if (remove_duplicates) {
            auto held = target_.in_index(*folder_, message.keys);
            if (!held) return stop(held.error());
            if (*held) ++duplicates_, skip = true;
        }
        if (!skip && checking_resume_) {
            // The last messages of the earlier run may have arrived without their progress lines:
            // one is there when the folder holds more copies of its bytes than went out before it.
            long long& earlier = earlier_[folder_key(segments)][message.keys.digest];
            auto held = target_.holds_more(*folder_, message, earlier);
            if (!held) return stop(held.error());
            if (*held) ++already_there_, ++earlier, skip = true;
            else checking_resume_ = false;
        }
        if (skip) {
            // Progress lines count in file order: the messages on their way come first.
            if (!drain()) return false;
            ++index_;
            progress_.progress(index_, total_, "Skipped " + std::to_string(index_) + " of " + std::to_string(total_) + " - " + label, true);
            return true;
        }
        Pending pending{std::move(message), std::move(label), ""};
        if (target_.window() > 1) {
            if (auto ahead = target_.send_ahead(*folder_, pending.message); !ahead) pending.send_error = ahead.error();
            ahead_bytes_ += pending.message.wire_size;
            bool failed_to_send = !pending.send_error.empty();
            pending_.push_back(std::move(pending));
            if (failed_to_send || pending_.size() >= target_.window() || ahead_bytes_ >= kAheadBytes) return drain();
            return true;
        }
        Delivered result = target_.deliver(*folder_, pending.message);
        if (result.kind == Delivery::Broken) return settle_lost({std::move(pending)}, result.text);
        count(pending, result);
        return !failed();
    }

    // The end of the file, a stop or a cancel: the messages on their way are settled and counted.
    void finish() {
        if (!failed()) drain();
    }

    void skip_earlier(long long count) { index_ += count; }

    bool stop(const std::string& why) {
        fatal_ = why;
        return false;
    }

    bool cancel() {
        cancelled_ = true;
        return false;
    }

    Json reply(const std::string& fallback_destination) const {
        std::string destination = destination_.empty() ? fallback_destination : destination_;
        std::string message = "Sent " + std::to_string(sent_) + " of " + std::to_string(total_) + " messages to " + destination + ".";
        if (offset_ > 0) message += " Resumed after " + std::to_string(std::min(offset_, total_)) + " messages of an earlier send.";
        if (duplicates_ > 0) message += " " + std::to_string(duplicates_) + " duplicates skipped.";
        if (already_there_ > 0) message += " " + std::to_string(already_there_) + " already there from the earlier send.";
        if (days.bounded())
            message += " " + std::to_string(outside_days) + " messages outside the dates (" + shown_days(days) + ") left out.";
        if (!errors_.empty()) message += " " + std::to_string(refused_total_) + " messages could not be sent.";
        Json reply{{"Success", fatal_.empty() && errors_.empty()},
                   {"SentCount", sent_},
                   {"TotalCount", total_},
                   {"SkippedCount", duplicates_ + already_there_},
                   {"DuplicateCount", duplicates_},
                   {"ResumedFrom", offset_},
                   {"ProcessedCount", index_},
                   {"Errors", errors_.json()},
                   {"Destination", destination}};
        if (days.bounded()) reply["OutsideDatesCount"] = outside_days;
        if (!fatal_.empty()) {
            std::string error = "Sending stopped after " + std::to_string(index_) + " of " + std::to_string(total_) + " messages (" +
                                std::to_string(sent_) + " sent by this run): " + fatal_ + ". Resume the send to go on from there.";
            reply["Error"] = error;
            reply["error"] = error;
            message = error;
        }
        reply["Message"] = message;
        if (cancelled_ && fatal_.empty()) {
            reply["Success"] = false;
            reply["Cancelled"] = true;
            reply["Message"] = "Send operation cancelled";
        }
        return reply;
    }

    bool failed() const { return !fatal_.empty(); }
    bool cancelled() const { return cancelled_; }
    static std::string folder_key(const std::vector<std::string>& segments) {
        std::string key;
        for (const std::string& s : segments) key += s + '\x1f';
        return key;
    }
    long long index() const { return index_; }
    std::string closing_note() const { return target_.closing_note(); }

private:
    struct Pending {
        Outgoing message;
        std::string label;
        std::string send_error;  // it could not be sent ahead: the connection broke
    };

    // Reads the answers to the messages on their way, oldest first.
    bool drain() {
        while (!pending_.empty()) {
            Pending& oldest = pending_.front();
            Delivered result = oldest.send_error.empty() ? target_.answer(*folder_, oldest.message) : Delivered{Delivery::Broken, oldest.send_error};
            if (result.kind == Delivery::Broken) {
                std::vector<Pending> open(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
                pending_.clear();
                ahead_bytes_ = 0;
                return settle_lost(std::move(open), result.text);
            }
            Pending done = std::move(oldest);
            pending_.pop_front();
            count(done, result);
        }
        ahead_bytes_ = 0;
        return !failed();
    }

    // The connection broke with these messages unanswered. Each may have arrived before it broke,
    // and only the server knows: after a reconnect each is looked for, every one before any is
    // sent again (a message sent again would take a UID above those we look among), then those
    // not there go out one at a time.
    bool settle_lost(std::vector<Pending> open, const std::string& why) {
        run_log().line("send: connection lost at message " + std::to_string(index_ + 1) + " with " + std::to_string(open.size()) +
                       " unanswered: " + why);
        progress_.progress(index_, total_, "Connection lost; reconnecting", true);
        if (auto recovered = target_.recover(); !recovered) return stop(why);
        std::vector<bool> there;
        for (const Pending& p : open) {
            auto held = target_.arrived(*folder_, p.message);
            if (!held) return stop(held.error());
            there.push_back(*held);
        }
        for (std::size_t i = 0; i < open.size(); ++i) {
            Delivered result;
            if (!there[i]) {
                result = target_.deliver(*folder_, open[i].message);
                if (result.kind == Delivery::Broken) return stop(result.text);
            }
            count(open[i], result);
        }
        return !failed();
    }

    // One message settled, in file order: stored or refused.
    void count(const Pending& p, const Delivered& result) {
        if (result.kind == Delivery::Refused) {
            ++refused_total_;
            errors_.add("Message " + std::to_string(index_ + 1) + " (" + p.label + "): " + result.text);
            if (++refused_in_a_row_ >= kMaxRefusedInARow && fatal_.empty()) {
                stop("the server refused " + std::to_string(kMaxRefusedInARow) + " messages in a row, the last with: " + result.text);
            }
        } else {
            refused_in_a_row_ = 0;
            ++sent_;
        }
        ++index_;
        progress_.progress(index_, total_, "Sent " + std::to_string(index_) + " of " + std::to_string(total_) + " - " + p.label, true);
    }

    void hold_while_paused() {
        if (!pause_.paused()) return;
        progress_.progress(index_, total_, "Paused", true);
        auto last = std::chrono::steady_clock::now();
        while (pause_.paused() && !stopping()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (std::chrono::steady_clock::now() - last >= kKeepAliveEvery) {
                target_.keep_alive();  // servers log idle clients out after some minutes
                last = std::chrono::steady_clock::now();
            }
        }
        progress_.progress(index_, total_, "Resuming", true);
    }

    Target& target_;
    ProgressChannel& progress_;
    const PauseWatch& pause_;
    long long total_;
    long long offset_;
    bool checking_resume_;
    long long index_ = 0;
    long long sent_ = 0;
    long long duplicates_ = 0;
    long long already_there_ = 0;
    long long refused_total_ = 0;
    int refused_in_a_row_ = 0;
    // Refusals name the subject, which the run log never holds.
    ProblemList errors_{false};
    std::string fatal_;
    bool cancelled_ = false;
    std::deque<Pending> pending_;  // sent ahead, not yet answered, oldest first
    std::size_t ahead_bytes_ = 0;
    // Per destination (by its path) and digest: the copies that went out before the resume point.
    std::map<std::string, std::map<std::string, long long>> earlier_;
    std::optional<std::string> folder_;
    std::vector<std::string> segments_;
    std::string destination_;
};

SendOutcome failed_before_start(const std::string& why, long long total) {
    return {Json{{"Success", false},
                 {"Error", why},
                 {"error", why},
                 {"Message", why},
                 {"SentCount", 0},
                 {"TotalCount", total},
                 {"Errors", Json::array({why})}},
            1};
}

// Stopped before the first message: nothing of this run is on the server.
SendOutcome cancelled_before_start(long long total) {
    run_log().line("send: cancelled before the first message");
    return {Json{{"Success", false},
                 {"Cancelled", true},
                 {"Message", "Send operation cancelled"},
                 {"SentCount", 0},
                 {"TotalCount", total},
                 {"Errors", Json::array()}},
            0};
}

}  // namespace

long long from_line_seconds(std::string_view line) {
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        std::size_t end = line.find(' ', pos);
        if (end == std::string_view::npos) end = line.size();
        if (end > pos) words.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    for (std::size_t i = 0; i + 3 < words.size(); ++i) {
        int month = -1;
        for (int m = 0; m < 12; ++m) {
            if (words[i] == kMonths[m]) month = m + 1;
        }
        if (month < 0) continue;
        int day = std::atoi(std::string(words[i + 1]).c_str());
        int hour = 0, minute = 0, second = 0;
        if (std::sscanf(std::string(words[i + 2]).c_str(), "%d:%d:%d", &hour, &minute, &second) < 2) continue;
        int year = std::atoi(std::string(words[i + 3]).c_str());
        if (day < 1 || day > 31 || year < 1970 || year > 9999) continue;
        return days_from_civil(year, month, day) * 86400LL + hour * 3600LL + minute * 60LL + second;
    }
    return 0;
}

SendOutcome run_send(const Json& request, ProgressChannel& progress) {
    catch_stop_signal();
    std::string file = text(request, "pst_file_path");
    auto account = read_account(request);
    if (!account) return failed_before_start(account.error(), 0);

    auto days = days_of(request);
    if (!days) return failed_before_start(days.error(), 0);

    auto source = open_source(file);
    if (!source) return failed_before_start(source.error(), 0);
    std::vector<const Folder*> folders = flatten_folders((*source)->folders());
    std::map<std::string, std::vector<std::string>> paths;
    folder_paths((*source)->folders(), {}, true, paths);
    // Per folder, the messages that belong to the send: with dates, only a read of each message's
    // headers tells, so the totals and the resume offset count the same messages the loop sends.
    std::vector<long long> counts;
    long long total = 0;
    long long outside_days = 0;
    if (days->bounded()) {
        progress.progress(std::max(0LL, integer(request, "resume_offset")), 0, "Finding the messages " + shown_days(*days), true);
    }
    for (const Folder* folder : folders) {
        long long in_range = 0;
        if (days->bounded()) {
            ReadOptions headers;
            headers.bodies = false;
            auto read = (*source)->read_items(*folder, headers, [&](Item&& item) {
                if (in_day_range(item, days->start, days->end)) ++in_range;
                else ++outside_days;
                return !stopping();
            });
            if (stopping()) return cancelled_before_start(0);
            if (!read) return failed_before_start("Could not read " + file + ": " + read.error(), 0);
        } else {
            auto count = (*source)->count_items(*folder);
            if (!count) return failed_before_start("Could not read " + file + ": " + count.error(), 0);
            in_range = *count;
        }
        counts.push_back(in_range);
        total += in_range;
    }
    long long offset = std::clamp(integer(request, "resume_offset"), 0LL, total);
    if (days->bounded() && total == 0) {
        // Nothing to send is a result, not a failure; no folder is made for it on the server.
        std::string message = "No messages in the chosen dates";
        run_log().line("send: no messages " + shown_days(*days) + " (" + std::to_string(outside_days) + " outside)");
        return {Json{{"Success", true},
                     {"NothingInRange", true},
                     {"Message", message},
                     {"SentCount", 0},
                     {"TotalCount", 0},
                     {"OutsideDatesCount", outside_days},
                     {"Errors", Json::array()}},
                0};
    }

    std::string destination = text(request, "destination_folder");
    std::vector<std::string> base = split_path(destination);
    if (base.empty()) base.push_back("INBOX");
    bool preserve = flag(request, "preserve_structure");

    if (stopping()) return cancelled_before_start(total);
    progress.progress(offset, total, "Connecting", true);
    bool sign_in_refused = false;
    auto target = open_target(*account, sign_in_refused);
    if (!target) {
        SendOutcome failed = failed_before_start(target.error(), total);
        // The page takes a refused sign-in from this field alone: error texts name messages and
        // subjects, which may hold any word or number.
        if (sign_in_refused) failed.reply["SignInRefused"] = true;
        return failed;
    }
    run_log().line("send: " + std::to_string(total) + " messages" +
                   (days->bounded() ? " " + shown_days(*days) + " (" + std::to_string(outside_days) + " outside)" : std::string()) +
                   ", starting at " + std::to_string(offset));

    PauseWatch pause(text(request, "pause_file"));
    SendLoop loop(**target, progress, pause, total, offset);
    loop.remove_duplicates = flag(request, "remove_duplicates");
    loop.strip_attachments = flag(request, "send_without_attachments");
    loop.days = *days;
    loop.outside_days = outside_days;

    ReadOptions options;
    options.bodies = false;
    options.raw = true;
    long long before = 0;
    for (std::size_t f = 0; f < folders.size() && !loop.failed() && !loop.cancelled(); ++f) {
        const Folder& folder = *folders[f];
        // A whole folder that went out in the earlier run is passed over unread, unless its
        // messages went to the folder the resume goes on with: their copies are counted there.
        if (preserve && before + counts[f] <= offset) {
            before += counts[f];
            loop.skip_earlier(counts[f]);
            continue;
        }
        before += counts[f];
        std::vector<std::string> segments = base;
        if (preserve) {
            const auto& below = paths[folder.id];
            segments.insert(segments.end(), below.begin(), below.end());
        }
        auto read = (*source)->read_items(folder, options, [&](Item&& item) { return loop.take(item, segments); });
        if (!read && !loop.failed() && !loop.cancelled()) loop.stop("Could not read " + folder.display_name + ": " + read.error());
    }

    loop.finish();
    Json reply = loop.reply(destination);
    if (!loop.failed() && !loop.cancelled()) reply["Message"] = reply["Message"].get<std::string>() + loop.closing_note();
    run_log().line("send: " + std::string(loop.cancelled() ? "cancelled, " : "done, ") + reply["Message"].get<std::string>() + " (" +
                   std::to_string(reply["SentCount"].get<long long>()) + " sent)");
    return {reply, loop.failed() ? 1 : 0};
}

}  // namespace vanta::net
