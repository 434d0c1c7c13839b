#include "engine_runs/progress_relay.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>

#include "common/atomic_file.hpp"
#include "common/json_parse.hpp"
#include "common/json_text.hpp"
#include "common/utf8.hpp"
#include "engine_runs/item_bodies.hpp"
#include "engine_runs/output_parsing.hpp"
#include "framework/plugins.hpp"

namespace tessaline::engine_runs {

namespace {

constexpr std::string_view kProgress = "PROGRESS:";
constexpr std::string_view kItem = "ITEM:";

std::int32_t read_counter(std::string_view field) {
    std::size_t i = 0;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) {
        negative = field[i] == '-';
        ++i;
    }
    if (i == field.size()) return 0;
    std::int64_t value = 0;
    for (; i < field.size(); ++i) {
        char c = field[i];
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
        if (value > 2147483648LL) return 0;
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<std::int32_t>::max()) return 0;
    return static_cast<std::int32_t>(value);
}

enum class Kind { Convert, Send, Extract };

struct RelaySpec {
    Kind kind;
    const char* event;
    const char* id_key;
    std::chrono::milliseconds page_wait = kPageWait;
};

// Valid JSON text in UTF-8 as ASCII: every character above U+007F (only strings hold them) as
// its \u escape, those above U+FFFF as a pair. The page's web view takes a text of ASCII as it is;
// one other character makes it convert the whole hand-over to UTF-16 twice over, which cost more
// than the relay's own work.
void append_ascii_json(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto unit = [&](char32_t u) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(u >> shift) & 15];
    };
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        out.append(text.data() + plain, i - plain);
        char32_t cp = next_code_point(text, i);
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
        plain = i;
    }
    out.append(text.data() + plain, text.size() - plain);
}

std::uint64_t now_ms() {
    using namespace std::chrono;
    auto since = system_clock::now().time_since_epoch();
    if (since < system_clock::duration::zero()) return 0;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(since).count());
}

void append_number(std::string& out, std::int32_t value) {
    char digits[16];
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    (void)error;
    out.append(digits, end);
}

// A progress event's payload, written straight as text from a template made once per relay: a
// relay sends one per engine line, and building a JSON value for each cost several times the
// reading of the line. The keys stand in byte order, as the host's JSON values keep them.
class PayloadTemplate {
public:
    PayloadTemplate(std::string_view id_key, std::string_view id) {
        struct Field {
            std::string_view key;
            Hole hole;
        };
        Field fields[] = {{id_key, Hole::None}, {"current", Hole::Current}, {"total", Hole::Total}, {"message", Hole::Message}};
        std::sort(std::begin(fields), std::end(fields), [](const Field& a, const Field& b) { return a.key < b.key; });
        std::string literal = "{";
        for (const Field& field : fields) {
            if (literal.size() > 1 || !pieces_.empty()) literal += ',';
            append_json_string(literal, field.key);
            literal += ':';
            if (field.hole == Hole::None) {
                append_json_string(literal, id);  // the run's id never changes: it is part of the text
                continue;
            }
            pieces_.push_back({std::move(literal), field.hole});
            literal.clear();
        }
        tail_ = std::move(literal) + "}";
    }

    std::string render(std::int32_t current, std::int32_t total, std::string_view message) const {
        std::string out;
        out.reserve(96 + message.size());
        for (const Piece& piece : pieces_) {
            out += piece.literal;
            if (piece.hole == Hole::Current) append_number(out, current);
            else if (piece.hole == Hole::Total) append_number(out, total);
            else append_json_string(out, message);
        }
        out += tail_;
        return out;
    }

private:
    enum class Hole { None, Current, Total, Message };
    struct Piece {
        std::string literal;
        Hole hole;
    };
    std::vector<Piece> pieces_;
    std::string tail_;
};

// The fields of a "PROGRESS:" rest, the message still a view into the line.
struct ProgressFields {
    std::int32_t current = 0;
    std::int32_t total = 0;
    std::string_view message;
};

std::optional<ProgressFields> progress_fields(std::string_view rest) {
    std::size_t first = rest.find(':');
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view current = rest.substr(0, first);
    std::string_view after = rest.substr(first + 1);
    std::size_t second = after.find(':');
    std::string_view total = after.substr(0, second);
    std::string_view message;
    if (second != std::string_view::npos) {
        std::string_view tail = after.substr(second + 1);
        message = tail.substr(0, tail.find(':'));
    }
    return ProgressFields{read_counter(current), read_counter(total), message};
}

}  // namespace

std::string progress_payload(const char* id_key, const std::string& id, const ProgressLine& progress) {
    return PayloadTemplate(id_key, id).render(progress.current, progress.total, progress.message);
}

namespace {

// How often at most a relay sends the page what it has read: a fast engine writes thousands of
// lines a second, and one event each kept the window's main loop (and a click or a cancel
// queued behind it) waiting for seconds.
constexpr auto kSendEvery = std::chrono::milliseconds(25);
// A hand-over holds at most about this much of items, so the page never spends long on one; a
// hand-over's worth waiting goes as soon as the page has taken the last.
constexpr std::size_t kMostPerHandOver = 256 << 10;
// Hand-overs on their way at once: the page has the next at hand when it has handled one, and a
// click waits behind one at most. (With items whole, four kept the page fed; without their bodies
// two do, and fewer queue up in front of its timers.)
constexpr int kOnItsWay = 2;

// What the relay has read and the page has not heard of yet: one event per line, in line order.
struct Pending {
    enum class Kind { Progress, Item, Head };
    struct Event {
        Kind kind;
        std::string payload;
    };
    std::deque<Event> events;
    std::size_t bytes = 0;                        // of the payloads
    std::optional<ProgressLine> latest_progress;  // of a read, for the send log

    bool empty() const { return events.empty(); }
    void push(Kind kind, std::string payload) {
        bytes += payload.size();
        events.push_back({kind, std::move(payload)});
    }
    Event pop() {
        Event event = std::move(events.front());
        events.pop_front();
        bytes -= event.payload.size();
        return event;
    }
    void add(Pending&& later) {
        bytes += later.bytes;
        events.insert(events.end(), std::make_move_iterator(later.events.begin()), std::make_move_iterator(later.events.end()));
    }
};

// One relay's lines, and what of them goes out when. Each read of the pipe is gathered first;
// the page then gets one hand-over at most every kSendEvery (an event per item and per progress
// line, in the engine's line order), and what waits longer than that is sent by a timer, so a quiet
// engine's last line is never held back. At most kOnItsWay hand-overs are on their way at a
// time: the next goes once the page has handled one. Hand-overs sent while the page was still
// busy queued up in front of its timers and of the user's clicks, which then waited for
// seconds; now what the page has not yet taken waits here.
class Outbox : public std::enable_shared_from_this<Outbox> {
public:
    Outbox(const RelaySpec& spec, framework::AppHandle* app, std::string id, std::string send_log_path, std::shared_ptr<RelayWatch> watch,
           Json send_log_context)
        : spec_(spec),
          app_(app),
          watch_(std::move(watch)),
          event_(spec.event),
          id_(std::move(id)),
          send_log_path_(std::move(send_log_path)),
          send_log_context_(std::move(send_log_context)),
          payload_(spec.id_key, id_),
          item_head_(item_head(id_)) {
        if (spec_.kind == Kind::Extract) {
            head_fields_ = "\"extractionId\":";
            append_json_string(head_fields_, id_);
            head_fields_ += ",\"index\":";
        }
    }

    // Once a read: what the pages take. The page's own list takes heads (an item without its
    // body); whole items go to a listener of them, and to everyone while no page takes heads.
    void listen_check() {
        if (spec_.kind != Kind::Extract) return;
        heads_ = framework::page_listens(kHeadEvent);
        whole_items_ = !heads_ || framework::page_listens(kItemEvent);
    }

    // One line of a read into what that read gathers.
    void take(std::string_view raw, Pending& read) {
        // One bad byte costs only its own replacement, never the rest of the run's progress.
        std::string repaired;
        std::string_view line = raw;
        if (!is_valid_utf8(raw)) {
            repaired = lossy_utf8(raw);
            line = repaired;
        }
        if (line.substr(0, kProgress.size()) == kProgress) {
            if (auto progress = progress_fields(line.substr(kProgress.size()))) {
                read.push(Pending::Kind::Progress, payload_.render(progress->current, progress->total, progress->message));
                if (spec_.kind == Kind::Send) {
                    read.latest_progress = ProgressLine{progress->current, progress->total, std::string(progress->message)};
                }
            }
            return;
        }
        if (spec_.kind == Kind::Extract && line.substr(0, kItem.size()) == kItem) {
            if (auto item = item_text(line.substr(kItem.size()))) {
                std::size_t index = items_++;
                if (heads_) {
                    // The page's list gets the item without its body, which waits here until
                    // the item is opened.
                    ItemParts parts = split_body(*item);
                    if (!shelf_) shelf_ = open_shelf(id_);
                    shelf_->put(index, parts.body);
                    std::string head = parts.body.empty() ? "{\"body\":false," : "{\"body\":true,";
                    head += head_fields_;
                    append_number(head, static_cast<std::int32_t>(std::min<std::size_t>(index, INT32_MAX)));
                    head += ",\"item\":";
                    append_ascii_json(head, parts.head);
                    head += '}';
                    read.push(Pending::Kind::Head, std::move(head));
                }
                if (whole_items_) {
                    std::string payload;
                    payload.reserve(item_head_.size() + item->size() + 1);
                    payload += item_head_;
                    append_ascii_json(payload, *item);
                    payload += '}';
                    read.push(Pending::Kind::Item, std::move(payload));
                }
            }
        }
    }

    // After a read: its lines go out now when the last sending is long enough ago, else soon.
    void offer(Pending&& read, const boost::asio::any_io_executor& executor) {
        if (spec_.kind == Kind::Send && read.latest_progress) {
            // The log is the resume point: it follows every read at once, not the page's pace.
            (void)write_send_log(send_log_path_, send_progress_record(id_, *read.latest_progress, now_ms(), send_log_context_));
        }
        if (read.empty()) return;
        watch_->queued += read.events.size();
        {
            std::lock_guard lock(mutex_);
            executor_ = executor;
            pending_.add(std::move(read));
        }
        send_when_due();
    }

    // The stream ended: the rest goes out, in order and at the page's pace, before the run may
    // answer (its answer must not overtake its items).
    runtime::Task<void> finish() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (pending_.empty()) co_return;
                finishing_ = true;
            }
            send_when_due();
            co_await runtime::sleep_ms(1);
        }
    }

private:
    // {"extractionId":<id>,"item":<item>}: the keys in byte order, as the host's JSON values keep them.
    static std::string item_head(const std::string& id) {
        std::string head = "{\"extractionId\":";
        append_json_string(head, id);
        return head + ",\"item\":";
    }

    // Sends the next hand-over when fewer than kOnItsWay are on their way and the last went long
    // enough ago (at once while finishing or with a full hand-over waiting), else leaves a timer
    // to. It is sent under the lock, so hand-overs leave in the order their lines were read.
    void send_when_due() {
        std::lock_guard lock(mutex_);
        auto now = std::chrono::steady_clock::now();
        if (unpaced_ && on_its_way_.load() < kOnItsWay) unpaced_ = false;  // it caught up: paced again
        if (!unpaced_ && on_its_way_.load() >= kOnItsWay) {
            if (now - sent_at_ < spec_.page_wait) return;  // the page's answer lets the next one go
            unpaced_ = true;                               // a page that takes nothing holds nothing back
        }
        if (pending_.empty()) return;
        if (!finishing_ && pending_.bytes < kMostPerHandOver && now - sent_at_ < kSendEvery) {
            start_timer(now);
            return;
        }
        auto batch = next_batch();
        sent_at_ = now;
        if (app_ == nullptr) return;
        ++on_its_way_;
        // Once the page has handled it (or its window is gone), the next may go; the answer may
        // come at once, on this thread and under this lock, so it takes neither.
        (void)app_->emit_texts(std::move(batch), [self = shared_from_this(), executor = executor_] {
            int now_on_its_way = self->on_its_way_.load();
            while (now_on_its_way > 0 && !self->on_its_way_.compare_exchange_weak(now_on_its_way, now_on_its_way - 1)) {
            }
            if (executor) boost::asio::post(*executor, [self] { self->send_when_due(); });
        });
    }

    // Under the lock: the events of the next hand-over, in line order.
    std::vector<framework::EventText> next_batch() {
        std::vector<framework::EventText> batch;
        std::size_t bytes = 0;
        while (!pending_.events.empty() && (batch.empty() || bytes + pending_.events.front().payload.size() <= kMostPerHandOver)) {
            bytes += pending_.events.front().payload.size();
            Pending::Event event = pending_.pop();
            batch.push_back({event.kind == Pending::Kind::Item   ? kItemEvent
                             : event.kind == Pending::Kind::Head ? kHeadEvent
                                                                 : event_,
                             std::move(event.payload)});
        }
        watch_->handed += batch.size();
        return batch;
    }

    // Under the lock.
    void start_timer(std::chrono::steady_clock::time_point now) {
        if (timer_set_ || !executor_) return;
        timer_set_ = true;
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(sent_at_ + kSendEvery - now).count() + 1;
        runtime::spawn(*executor_, [](std::shared_ptr<Outbox> self, long long ms) -> runtime::Task<void> {
            co_await runtime::sleep_ms(ms);
            {
                std::lock_guard lock(self->mutex_);
                self->timer_set_ = false;
            }
            self->send_when_due();
        }(shared_from_this(), wait));
    }

    static inline const std::string kItemEvent = "extract-item";
    static inline const std::string kHeadEvent = "extract-item-head";

    RelaySpec spec_;
    framework::AppHandle* app_;
    std::shared_ptr<RelayWatch> watch_;
    std::string event_;
    std::string id_;
    std::string send_log_path_;
    Json send_log_context_;
    PayloadTemplate payload_;
    std::string item_head_;
    std::shared_ptr<BodyShelf> shelf_;
    std::string head_fields_;  // "extractionId":<id>,"index":
    std::size_t items_ = 0;
    bool heads_ = false;
    bool whole_items_ = true;
    std::mutex mutex_;
    std::optional<boost::asio::any_io_executor> executor_;
    Pending pending_;
    bool timer_set_ = false;
    std::atomic<int> on_its_way_ = 0;
    bool finishing_ = false;
    bool unpaced_ = false;  // the page stopped answering: it is not waited for until it catches up
    std::chrono::steady_clock::time_point sent_at_{};
};

runtime::Task<void> relay(RelaySpec spec, framework::AppHandle* app, platform::LineReader reader, std::string id, std::string send_log_path,
                          std::shared_ptr<RelayWatch> watch, Json send_log_context = Json::object()) {
    if (!watch) watch = std::make_shared<RelayWatch>();
    auto outbox = std::make_shared<Outbox>(spec, app, std::move(id), std::move(send_log_path), watch, std::move(send_log_context));
    auto executor = co_await boost::asio::this_coro::executor;
    {
        std::lock_guard lock(watch->mutex);
        watch->reader = &reader;
    }
    for (;;) {
        // Every line already read is handled before the task reads again.
        Pending read;
        outbox->listen_check();
        while (auto line = reader.buffered_line()) outbox->take(*line, read);
        outbox->offer(std::move(read), executor);
        Result<std::optional<bool>> more;
        {
            // Read under the lock, so the run sees either bytes in the pipe or a relay that has
            // handled all it read.
            std::lock_guard lock(watch->mutex);
            more = reader.fill_now();
            watch->parked = more && !*more;
        }
        if (!more || (*more && !**more)) break;
        if (!*more) {
            auto ready = co_await reader.readable();
            if (!ready) break;
        }
    }
    co_await outbox->finish();
    {
        std::lock_guard lock(watch->mutex);
        watch->reader = nullptr;
        watch->ended = true;
    }
    reader.close();
}

}  // namespace

std::optional<ProgressLine> parse_progress_line(std::string_view rest) {
    auto fields = progress_fields(rest);
    if (!fields) return std::nullopt;
    return ProgressLine{fields->current, fields->total, std::string(fields->message)};
}

std::optional<std::string_view> item_text(std::string_view rest) {
    // An item is a flat record; the page's renderer takes at most 127 levels.
    if (!json_text_valid(rest, 127)) return std::nullopt;
    constexpr std::string_view kSpace = " \t\r\n";
    rest.remove_prefix(rest.find_first_not_of(kSpace));
    return rest.substr(0, rest.find_last_not_of(kSpace) + 1);
}

std::string send_progress_record(const std::string& send_id, const ProgressLine& progress, std::uint64_t timestamp_ms,
                                 const Json& context) {
    Json record = context.is_object() ? context : Json::object();
    record["current"] = progress.current;
    record["message"] = progress.message;
    record["sendId"] = send_id;
    record["timestamp"] = timestamp_ms;
    record["total"] = progress.total;
    return record.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<void> write_send_log(const std::string& path, const std::string& record) { return write_file_atomically(path, record); }

runtime::Task<void> relay_caught_up(std::shared_ptr<RelayWatch> watch) {
    std::uint64_t queued = 0;
    for (;;) {
        {
            std::lock_guard lock(watch->mutex);
            if (watch->ended || (watch->parked && watch->reader != nullptr && watch->reader->unread_in_pipe() == 0)) {
                queued = watch->queued.load();
                break;
            }
        }
        co_await runtime::sleep_ms(1);
    }
    while (watch->handed.load() < queued) co_await runtime::sleep_ms(1);
}

runtime::Task<void> relay_convert_progress(framework::AppHandle* app, platform::LineReader reader, std::string conversion_id,
                                           std::shared_ptr<RelayWatch> watch) {
    co_await relay({Kind::Convert, "convert-progress", "conversionId"}, app, std::move(reader), std::move(conversion_id), {},
                   std::move(watch));
}

runtime::Task<void> relay_send_progress(framework::AppHandle* app, platform::LineReader reader, std::string send_id, std::string send_log_path,
                                        std::shared_ptr<RelayWatch> watch, Json send_log_context) {
    co_await relay({Kind::Send, "send-progress", "sendId"}, app, std::move(reader), std::move(send_id), std::move(send_log_path),
                   std::move(watch), std::move(send_log_context));
}

runtime::Task<void> relay_extract_output(framework::AppHandle* app, platform::LineReader reader, std::string extraction_id,
                                         std::chrono::milliseconds page_wait, std::shared_ptr<RelayWatch> watch) {
    co_await relay({Kind::Extract, "extract-progress", "extractionId", page_wait}, app, std::move(reader), std::move(extraction_id), {},
                   std::move(watch));
}

}  // namespace tessaline::engine_runs
