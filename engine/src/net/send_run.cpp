#include "net/send_run.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "date_range.hpp"
#include "mime.hpp"
#include "net/imap_mailbox.hpp"
#include "net/mail_account.hpp"
#include "net/message_keys.hpp"
#include "net/mutf7.hpp"
#include "net/thunderbird.hpp"
#include "options.hpp"
#include "output.hpp"
#include "pause.hpp"
#include "problems.hpp"
#include "readers/source.hpp"
#include "run_log.hpp"
#include "text.hpp"

namespace vanta::net {
namespace {

constexpr int kMaxRefusedInARow = 20;
constexpr auto kKeepAliveEvery = std::chrono::seconds(60);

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
    long long unix_seconds = 0;
    int offset_minutes = 0;
    bool has_date = false;
    std::string subject;
};

enum class Delivery { Delivered, Refused, Broken };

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
    // After a resume or a cut connection: is this message there already?
    virtual Result<bool> already_there(const std::string& folder, const MessageKeys& keys) = 0;
    virtual Delivered deliver(const std::string& folder, const Outgoing& message) = 0;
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

    Result<bool> already_there(const std::string& folder, const MessageKeys& keys) override {
        if (auto it = indexes_.find(folder); it != indexes_.end()) return it->second.holds(keys);
        return folder_holds(*session_, folder, keys);
    }

    Delivered deliver(const std::string& folder, const Outgoing& message) override {
        std::string date = message.has_date ? imap_internal_date(message.unix_seconds, message.offset_minutes) : "";
        auto reply = session_->append(folder, "\\Seen", date, to_crlf(message.bytes));
        if (!reply) return {Delivery::Broken, reply.error()};
        if (!reply->ok()) return {Delivery::Refused, reply->text.empty() ? "the server refused it" : reply->text};
        if (auto it = indexes_.find(folder); it != indexes_.end()) it->second.add(message.keys);
        return {};
    }

    Result<void> recover() override {
        std::string last;
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::this_thread::sleep_for(std::chrono::seconds(2 + attempt * 3));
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
    static std::string shown(const std::string& name) {
        auto decoded = mutf7_decode(name);
        return decoded ? *decoded : name;
    }

    MailAccount account_;
    std::unique_ptr<ImapSession> session_;
    std::map<std::string, std::string> names_;
    std::map<std::string, DuplicateIndex> indexes_;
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

    Result<bool> already_there(const std::string& folder, const MessageKeys& keys) override { return in_index(folder, keys); }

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

Result<std::unique_ptr<Target>> open_target(const MailAccount& account) {
    if (account.service == Service::Thunderbird) {
        const char* home = std::getenv("HOME");
        auto profile = account.profile.empty() ? find_default_profile(home != nullptr ? home : "") : check_profile(account.profile);
        if (!profile) return tessaline::fail(profile.error());
        if (profile_in_use(profile->path)) {
            return tessaline::fail("Thunderbird is running with the profile " + profile->name + ". Close Thunderbird and send again.");
        }
        return std::unique_ptr<Target>(new ThunderbirdTarget(local_folders_dir(profile->path)));
    }
    auto session = connect(account);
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
        if (!in_day_range(item, days.start, days.end)) return true;
        if (index_ < offset_) {
            ++index_;
            return true;
        }
        hold_while_paused();
        if (!folder_ || segments != segments_) {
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
            // The last message of the earlier run may have arrived without its progress line.
            auto held = target_.already_there(*folder_, message.keys);
            if (!held) return stop(held.error());
            if (*held) ++already_there_, skip = true;
            else checking_resume_ = false;
        }
        if (!skip && !deliver(message, label)) return false;
        ++index_;
        progress_.progress(index_, total_,
                           (skip ? "Skipped " : "Sent ") + std::to_string(index_) + " of " + std::to_string(total_) + " - " + label, true);
        return true;
    }

    void skip_earlier(long long count) { index_ += count; }

    bool stop(const std::string& why) {
        fatal_ = why;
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
        return reply;
    }

    bool failed() const { return !fatal_.empty(); }
    long long index() const { return index_; }
    std::string closing_note() const { return target_.closing_note(); }

private:
    bool deliver(const Outgoing& message, const std::string& label) {
        Delivered result = target_.deliver(*folder_, message);
        if (result.kind == Delivery::Broken) {
            run_log().line("send: connection lost at message " + std::to_string(index_ + 1) + ": " + result.text);
            progress_.progress(index_, total_, "Connection lost; reconnecting", true);
            if (auto recovered = target_.recover(); !recovered) return stop(result.text);
            // The message may have arrived before the connection broke.
            auto held = target_.already_there(*folder_, message.keys);
            if (!held) return stop(held.error());
            if (*held) {
                ++sent_;
                return true;
            }
            result = target_.deliver(*folder_, message);
            if (result.kind == Delivery::Broken) return stop(result.text);
        }
        if (result.kind == Delivery::Refused) {
            ++refused_total_;
            errors_.add("Message " + std::to_string(index_ + 1) + " (" + label + "): " + result.text);
            if (++refused_in_a_row_ >= kMaxRefusedInARow) {
                return stop("the server refused " + std::to_string(kMaxRefusedInARow) + " messages in a row, the last with: " + result.text);
            }
            return true;
        }
        refused_in_a_row_ = 0;
        ++sent_;
        return true;
    }

    void hold_while_paused() {
        if (!pause_.paused()) return;
        progress_.progress(index_, total_, "Paused", true);
        auto last = std::chrono::steady_clock::now();
        while (pause_.paused()) {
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
                return true;
            });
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

    std::string destination = text(request, "destination_folder");
    std::vector<std::string> base = split_path(destination);
    if (base.empty()) base.push_back("INBOX");
    bool preserve = flag(request, "preserve_structure");

    progress.progress(offset, total, "Connecting", true);
    auto target = open_target(*account);
    if (!target) return failed_before_start(target.error(), total);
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
    for (std::size_t f = 0; f < folders.size() && !loop.failed(); ++f) {
        const Folder& folder = *folders[f];
        if (before + counts[f] <= offset) {  // this whole folder went out in the earlier run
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
        if (!read && !loop.failed()) loop.stop("Could not read " + folder.display_name + ": " + read.error());
    }

    Json reply = loop.reply(destination);
    if (!loop.failed()) reply["Message"] = reply["Message"].get<std::string>() + loop.closing_note();
    run_log().line("send: done, " + reply["Message"].get<std::string>());
    return {reply, loop.failed() ? 1 : 0};
}

}  // namespace vanta::net
