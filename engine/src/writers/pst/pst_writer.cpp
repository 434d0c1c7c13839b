// PST: the input's folders under "Top of Personal Folders", a new file whenever the next message
// would take the file past the size limit.
#include "common/json_parse.hpp"
#include "run/output.hpp"
#include "writers/pst/pst_writer.hpp"

#include <map>
#include <optional>
#include <system_error>

#include "common/json.hpp"
#include "writers/names.hpp"
#include "writers/msg/properties.hpp"
#include "writers/output_file.hpp"
#include "writers/pst/pst_file.hpp"

namespace vanta {
namespace {
namespace fs = std::filesystem;

std::uint64_t object_bytes(const mapi::MessageObject& m) {
    std::uint64_t n = 0;
    auto count = [&](const mapi::PropertySet& s) {
        for (const mapi::Property& p : s.list()) n += 16 + p.bytes.size();
    };
    count(m.props);
    for (const auto& r : m.recipients) count(r);
    for (const auto& a : m.attachments) count(a);
    return n;
}

class PstWriter final : public Writer {
public:
    ~PstWriter() override {
        // An unfinished file only ever has its temporary name. It stays when a checkpoint can
        // take it up again; otherwise it is of no use and goes.
        if (file_) {
            file_->abandon();
            if (!checkpointed_) {
                std::error_code ec;
                fs::remove(part_, ec);
                fs::remove(part_.string() + ".journal", ec);
            }
        }
    }

    Result<void> begin(const WriteContext& context) override {
        context_ = context;
        if (!context_.space) context_.space = std::make_shared<OutputSpace>();
        if (context_.options && context_.options->split_pst && context_.options->max_pst_size_mb) {
            long long mb = *context_.options->max_pst_size_mb;
            if (mb < 1) return tessaline::fail("The maximum PST size must be at least 1 MB, not " + std::to_string(mb));
            if (mb < (1LL << 40)) limit_ = static_cast<std::uint64_t>(mb) * 1024 * 1024;  // beyond that, no limit
        }
        container_class_ = context_.source_kind == SourceKind::Calendar ? "IPF.Appointment" : "IPF.Note";
        std::error_code ec;
        fs::create_directories(context_.output_root.parent_path(), ec);
        if (!context_.resume_state.empty()) {
            auto state = tessaline::parse_json_or_discarded(context_.resume_state);
            if (!state.is_discarded() && state.is_object() && state.contains("part")) return resume(state);
        }
        return open_next();
    }

    Result<void> begin_folder(const Folder& folder, const std::vector<std::string>&) override {
        std::string parent;
        if (auto dot = folder.id.rfind('.'); dot != std::string::npos && known_.count(folder.id.substr(0, dot)))
            parent = folder.id.substr(0, dot);
        known_[folder.id] = {folder.display_name.empty() ? std::string("Folder") : folder.display_name, parent};
        current_ = folder.id;
        ensure(current_);
        return {};
    }

    // The message's properties are built ahead, on any thread, and its blocks with their
    // checksums; the file gives them their places and ids in order.
    Prepared prepare(const Item& item) const override {
        auto ahead = std::make_shared<Ahead>();
        mapi::MessageObject message = build(item);
        ahead->bytes = object_bytes(message);
        ahead->blocks = pst::PstFile::prepare(message);
        if (!ahead->blocks) ahead->message = std::move(message);
        Prepared prepared;
        prepared.object = std::move(ahead);
        return prepared;
    }

    Result<void> write(const Item& item, std::size_t) override {
        mapi::MessageObject message = build(item);
        const std::uint64_t bytes = object_bytes(message);
        return add(bytes, [&](std::uint32_t folder) { return file_->add_message(folder, std::move(message)); });
    }

    Result<void> write_prepared(const Item& item, std::size_t index, Prepared&& prepared) override {
        if (!prepared.object) return write(item, index);
        Ahead& ahead = *std::static_pointer_cast<Ahead>(prepared.object);
        return add(ahead.bytes, [&](std::uint32_t folder) {
            if (ahead.blocks) return file_->add_prepared(folder, *ahead.blocks);
            return file_->add_message(folder, std::move(*ahead.message));
        });
    }

    // `put` adds the message of about `bytes` to the folder it is given.
    template <class Put>
    Result<void> add(std::uint64_t bytes, Put&& put) {
        if (!file_) return tessaline::fail("The PST file is not open");
        if (limit_ && file_->message_count() > 0 && file_->projected_size(bytes) > *limit_) {
            if (auto rotated = rotate(); !rotated) return rotated;
        }
        return put(ensure(current_));
    }

    Result<void> end_folder() override {
        auto at = in_file_.find(current_);
        if (file_ && at != in_file_.end()) return file_->close_folder(at->second);
        return {};
    }

    Result<void> finish() override { return close_current(); }

    Result<std::string> checkpoint_state() override {
        tessaline::Json files = tessaline::Json::array();
        for (const std::string& f : done_) files.push_back(bytes_json(f));
        tessaline::Json state{{"files", files}};
        if (file_) {
            auto pst = file_->checkpoint();
            if (!pst) return tessaline::fail(pst.error());
            tessaline::Json known = tessaline::Json::object(), in_file = tessaline::Json::object();
            for (const auto& [key, k] : known_) known[key] = {bytes_json(k.name), k.parent};
            for (const auto& [key, nid] : in_file_) in_file[key] = nid;
            state["part"] = bytes_json(part_.native());
            state["final"] = bytes_json(final_.native());
            state["number"] = number_;
            state["pst"] = *pst;
            state["known"] = known;
            state["in_file"] = in_file;
            checkpointed_ = true;
        }
        return state.dump();
    }

    // The first file, once it is complete under its name.
    fs::path output_path() const override { return done_.empty() ? fs::path() : fs::path(done_.front()); }
    bool wants_header_text() const override { return true; }
    bool wants_attachment_content() const override { return true; }

private:
    mapi::MessageObject build(const Item& item) const {
        const bool attachments = context_.options == nullptr || context_.options->attachments_wanted();
        return mapi::build_message(item, attachments);
    }

    struct Known {
        std::string name;
        std::string parent;
    };
    // What prepare made of a message.
    struct Ahead {
        std::uint64_t bytes = 0;
        std::optional<pst::PreparedMessage> blocks;
        std::optional<mapi::MessageObject> message;  // when the file must take it at its turn
    };

    std::uint32_t ensure(const std::string& key) {
        if (auto at = in_file_.find(key); at != in_file_.end()) return at->second;
        const Known& k = known_.at(key);
        std::uint32_t parent = k.parent.empty() ? file_->top_folder() : ensure(k.parent);
        std::uint32_t nid = file_->add_folder(parent, k.name, container_class_);
        in_file_[key] = nid;
        return nid;
    }

    Result<void> open_next() {
        ++number_;
        std::string base = context_.output_root.string();
        // The name wanted; the file gets it (or a numbered one beside it) when it is complete. Until
        // then it has a hidden name that no output can have, since no output name begins with a dot.
        final_ = fs::path(base + (number_ == 1 ? std::string() : "_" + std::to_string(number_)) + ".pst");
        std::string name = context_.source_stem.empty() ? std::string("Personal Folders") : context_.source_stem;
        if (number_ > 1) name += " (" + std::to_string(number_) + ")";
        in_file_.clear();
        checkpointed_ = false;
        // Another run into this folder from an input of the same name (paused, say) may hold the
        // first hidden name: the next free one is taken, found by the creation itself.
        for (int n = 1; n <= 1000; ++n) {
            part_ = final_.parent_path() / ("." + final_.filename().string() + (n == 1 ? std::string() : "." + std::to_string(n)) + ".part");
            file_ = std::make_unique<pst::PstFile>();
            bool taken = false;
            auto opened = file_->open(part_, name, &taken);
            if (opened) {
                if (auto noted = context_.space->note_made(part_); !noted) return noted;
                return context_.space->note_made(part_.string() + ".journal");
            }
            if (!taken) {
                file_.reset();
                return opened;
            }
        }
        file_.reset();
        return tessaline::fail("Cannot create a temporary file beside " + final_.string() + ": every name is taken");
    }

    // Takes up the file the checkpoint names; files finished before it are reported again so that
    // the reply lists every file of the conversion.
    Result<void> resume(const tessaline::Json& state) {
        try {
            auto bytes = [](const tessaline::Json& value) {
                auto got = bytes_from_json(value);
                if (!got) throw std::invalid_argument("not bytes");
                return *got;
            };
            part_ = bytes(state.at("part"));
            final_ = bytes(state.at("final"));
            number_ = state.at("number").get<int>();
            done_.clear();
            for (const auto& f : state.at("files")) done_.push_back(bytes(f));
            for (const auto& [key, value] : state.at("known").items()) known_[key] = {bytes(value.at(0)), value.at(1).get<std::string>()};
            for (const auto& [key, value] : state.at("in_file").items()) in_file_[key] = value.get<std::uint32_t>();
            std::error_code ec;
            if (!fs::exists(part_, ec))
                return tessaline::fail("The unfinished file " + part_.string() + " is gone; convert the file again without resuming");
            file_ = std::make_unique<pst::PstFile>();
            if (auto resumed = file_->resume(part_, state.at("pst").get<std::string>()); !resumed) {
                file_.reset();
                return resumed;
            }
        } catch (const std::exception&) {
            return tessaline::fail("The checkpoint of the PST conversion is not readable; convert the file again without resuming");
        }
        checkpointed_ = true;
        if (context_.on_file) {
            for (const std::string& f : done_) context_.on_file(f);
        }
        return {};
    }

    Result<void> close_current() {
        if (!file_) return {};
        if (auto finished = file_->finish(); !finished) return finished;
        file_.reset();
        auto placed = context_.space->place_file(part_, final_);
        if (!placed) return tessaline::fail(placed.error());
        final_ = *placed;
        done_.push_back(final_.string());
        if (context_.on_file) context_.on_file(final_);
        return {};
    }

    Result<void> rotate() {
        if (auto closed = close_current(); !closed) return closed;
        if (auto opened = open_next(); !opened) return opened;
        ensure(current_);
        return {};
    }

    WriteContext context_;
    std::unique_ptr<pst::PstFile> file_;
    fs::path part_, final_;
    int number_ = 0;
    std::optional<std::uint64_t> limit_;
    std::string container_class_;
    std::map<std::string, Known> known_;
    std::map<std::string, std::uint32_t> in_file_;
    std::string current_;
    std::vector<std::string> done_;
    bool checkpointed_ = false;
};

}  // namespace

std::unique_ptr<Writer> make_pst_writer() { return std::make_unique<PstWriter>(); }

}  // namespace vanta
